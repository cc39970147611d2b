#pragma once
// The HTTP/1.1 server both programs use: one coroutine per connection, on its own strand, with the
// time-outs and the header limit of the hosting program.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "http/connection.h"
#include "http/http.h"
#include "http/response_head.h"

namespace kv::http {

struct ServerOptions {
  std::chrono::milliseconds readHeaderTimeout{5000};  // from the first byte of a request to its blank line
  std::chrono::milliseconds readTimeout{10000};       // from the start of a request to the end of its body
  std::chrono::milliseconds writeTimeout{20000};      // from the end of the header to the end of the answer
  std::chrono::milliseconds idleTimeout{45000};       // between requests on a kept-alive connection
  std::size_t maxHeaderBytes = 16384;
  // Most connections open at once; 0 means no limit. At the limit, a new connection closes the connection
  // that has been idle between requests the longest; when none is idle, the one that has waited longest for
  // a request's header or body (once it has had a second); otherwise it waits until one of those exists.
  std::size_t maxConnections = 0;
  // Most requests one client may have in flight (from its header to its answer; a long poll counts while it
  // waits); 0 means no limit. Over it, a request is answered 503 at once, without its handler and without
  // waiting for its body. clientOf names the client a request counts against (empty: none).
  std::size_t maxClientRequests = 0;
  std::function<std::string(const Request&)> clientOf;
  // Told once about each request whose handler failed with an exception (the client gets a 500).
  std::function<void(const std::string&)> logError;
  // Told the final status of every request answered (not of those whose client went away unanswered, nor of
  // the server's own answers to malformed requests); runs on the connection's thread before the answer is
  // written, so it must be quick.
  std::function<void(const Request&, unsigned status)> onAnswer;
};

class Server {
 public:
  using Clock = std::chrono::steady_clock;

  Server(asio::io_context& ioc, Handler handler, ServerOptions options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Accepts and serves connections until the acceptor is closed (by close()) or fails; returns the error
  // that ended it.
  asio::awaitable<boost::system::error_code> serve(asio::ip::tcp::acceptor& acceptor);

  // Closes the acceptor being served and every open connection at once; requests in flight are cut off.
  void close();

  // An orderly stop: closes the acceptor and the connections idle between requests, lets the requests in
  // flight be answered (each connection closes after its answer), and completes once none is left or, after
  // `bound`, cuts off the rest as close() does. Run it on the acceptor's executor.
  asio::awaitable<void> shutdown(std::chrono::milliseconds bound);

  // Serves new connections on these contexts in turn, each run by exactly one thread of its own (which
  // avoids the cross-thread hand-offs of one shared queue). Call before serve(). Without it, connections
  // live on the acceptor's context, each on a strand.
  void spread(std::vector<asio::io_context*> workers) { workers_ = std::move(workers); }
  // Sets maxConnections once the caller knows it (before serve runs).
  void limitConnections(std::size_t most) { options_.maxConnections = most; }

  // Connections accepted since start, and those open now.
  std::uint64_t acceptedConnections() const { return accepted_.load(std::memory_order_relaxed); }
  std::uint64_t openConnections() const { return open_.load(std::memory_order_relaxed); }

 private:
  struct Exchange;
  class ClientSlot;
  // A connection's life, one request after another, as the steps below.
  asio::awaitable<void> session(std::shared_ptr<Connection> conn);
  // Waits between requests for the next one to begin; false when the connection ended meanwhile.
  asio::awaitable<bool> awaitRequest(Connection& conn, beast::flat_buffer& buffer);
  // Parses the header from the buffer, reading as far as it needs; false (after the server's own answer to
  // a malformed or oversized header, if any) when the connection ends.
  asio::awaitable<bool> readHeader(Exchange& x);
  // Fills the request from the parsed header; the text of the server's 400 answer when it is unusable.
  std::string_view takeRequest(Exchange& x, Request& req);
  // Runs the handler; a failing one answers 500. False when the handler abandoned the request.
  asio::awaitable<bool> respond(Exchange& x, Request& req, Response& res);
  // Reads and drops a body the handler did not read, so the connection can carry another request.
  asio::awaitable<void> dropUnreadBody(Exchange& x);
  // Completes the head and writes head and body; false when the connection ends after it.
  asio::awaitable<bool> writeAnswer(Exchange& x, const Request& req, Response& res, std::string& headBytes);
  // Half-closes, drops what the client still sends for a few seconds, then closes.
  asio::awaitable<void> lingerClose(Connection& conn, beast::flat_buffer& buffer);
  asio::awaitable<BodyResult> readBody(Exchange& x, std::size_t limit);
  // Reads the rest of the body into the parser, at most limit bytes, within the request's time limit; the
  // connection counts as reading meanwhile.
  asio::awaitable<boost::system::error_code> readRest(Exchange& x, std::size_t limit);
  // Makes room for one more connection under maxConnections (closing one, see there); false when none can be
  // made now, with retry set to when to look again.
  bool admitLocked(Clock::time_point now, Clock::time_point& retry);
  // A connection became idle or ended: a waiting accept may go on.
  void wakeAcceptor();
  // Whether the request's body is all here (parsed, or waiting whole in the buffer).
  static bool bodyArrived(Exchange& x);
  // Counts a request against its client (named in client; empty when not counted); false when the client
  // is at maxClientRequests.
  bool enterClient(const Request& req, std::string& client);
  void leaveClient(const std::string& client);
  // How far ahead a connection's watchdog wakes while its deadline keeps moving: the shortest time-out, so
  // that a deadline set later is never nearer than the watchdog's wake-up.
  std::chrono::steady_clock::duration watchdogStep() const;
  // Keeps a timer due within a second on each worker context (see server.cc); stopped by close().
  void startNearTimers();
  void stopNearTimersLocked();

  asio::io_context& ioc_;
  std::vector<asio::io_context*> workers_;
  std::size_t nextWorker_ = 0;
  Handler handler_;
  ServerOptions options_;
  std::mutex mu_;
  bool closed_ = false;
  std::atomic<bool> stopping_{false};
  std::atomic<std::uint64_t> accepted_{0};
  std::atomic<std::uint64_t> open_{0};
  asio::ip::tcp::acceptor* acceptor_ = nullptr;
  std::unordered_set<std::shared_ptr<Connection>> connections_;
  std::vector<std::shared_ptr<asio::steady_timer>> nearTimers_;  // one per worker context, under mu_
  std::shared_ptr<asio::steady_timer> roomTimer_;  // an accept waiting for a free connection, on the acceptor's executor
  std::atomic<bool> acceptWaiting_{false};          // roomTimer_ is (about to be) set; read without mu_
  std::mutex clientsMu_;
  std::unordered_map<std::string, std::size_t> inFlight_;  // requests in flight by client, under clientsMu_
};

}  // namespace kv::http

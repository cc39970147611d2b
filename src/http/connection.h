#pragma once
// One accepted connection of the HTTP server: its socket, what it is doing (for a server at its connection
// limit), and its one deadline with the watchdog that enforces it.
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>

namespace kv::http {

namespace asio = boost::asio;

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  using Clock = std::chrono::steady_clock;

  // step: no deadline set later comes sooner than this from now (the server's shortest time-out).
  Connection(asio::ip::tcp::socket socket, Clock::duration step);

  asio::ip::tcp::socket socket;
  std::string address;  // the peer's IP address as text; empty when unknown

  // What the connection is doing. Idle: kept alive between requests, nothing in flight, so closing it loses
  // nothing. Reading: waiting for a request's header or body (or for the client to go after the last
  // answer); a client that sends slowly or not at all holds it. Working: a handler runs or an answer is
  // being written.
  enum class Phase : unsigned char { reading, idle, working };
  // Written on the socket's executor; read by the server under its lock when it looks for a connection to
  // close. since: when the current phase began, as a count of Clock ticks.
  std::atomic<Phase> phase{Phase::reading};
  std::atomic<Clock::rep> since{0};
  void enter(Phase p, Clock::time_point now = Clock::now()) {
    since.store(now.time_since_epoch().count(), std::memory_order_relaxed);
    phase.store(p);  // ordered with the server's look for a connection to close (see Server::serve)
  }
  bool timedOut = false;  // the deadline passed and closed the socket

  // The connection's one deadline: past it, the socket is closed and whatever waits on it fails. Moving the
  // deadline is a store; the watchdog timer is due no later than the deadline, wakes at most once a step
  // while the deadline keeps moving ahead, and is re-armed only when a deadline comes before it.
  void expiresAt(Clock::time_point t) {
    deadline_ = t;
    if (t < due_) arm(t);
  }
  void expiresAfter(Clock::duration d) { expiresAt(Clock::now() + d); }
  void expiresNever() { deadline_ = Clock::time_point::max(); }
  // The session is over: the watchdog lets go of the connection.
  void end();
  void closeSocket();

 private:
  void arm(Clock::time_point t);
  void fired(boost::system::error_code ec, Clock::time_point t);

  asio::steady_timer watchdog_;
  Clock::duration step_;
  Clock::time_point deadline_ = Clock::time_point::max();
  Clock::time_point due_ = Clock::time_point::max();  // when the watchdog wakes; max: it does not wait
  bool ended_ = false;
};

}  // namespace kv::http

#include "http/server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <algorithm>
#include <array>
#include <atomic>

#include "http/response_head.h"

namespace kv::http {

namespace bhttp = beast::http;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// How much of a body no handler asked for is read and dropped to keep the connection usable.
constexpr std::size_t kDiscardLimit = 256 * 1024;

Server::Server(asio::io_context& ioc, Handler handler, ServerOptions options)
    : ioc_(ioc), handler_(std::move(handler)), options_(options) {}

Server::~Server() { close(); }

asio::awaitable<boost::system::error_code> Server::serve(tcp::acceptor& acceptor) {
  {
    std::lock_guard lock(mu_);
    if (closed_) co_return asio::error::operation_aborted;
    acceptor_ = &acceptor;
  }
  startNearTimers();
  for (;;) {
    // A worker context is run by one thread, so its connections need no strand; the shared context may be
    // run by several.
    asio::any_io_executor target = workers_.empty()
                                       ? asio::any_io_executor(asio::make_strand(ioc_))
                                       : asio::any_io_executor(workers_[nextWorker_++ % workers_.size()]->get_executor());
    auto [ec, socket] = co_await acceptor.async_accept(target, kTuple);
    if (ec) {
      bool closed;
      {
        std::lock_guard lock(mu_);
        closed = closed_;
        if (closed || ec != asio::error::no_descriptors) acceptor_ = nullptr;
      }
      if (!closed && (ec == asio::error::no_descriptors || ec == asio::error::connection_aborted)) {
        // Out of file descriptors, or a connection reset before it was accepted: wait a moment and go on.
        asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(50));
        co_await pause.async_wait(kTuple);
        continue;
      }
      co_return ec;
    }
    accepted_.fetch_add(1, std::memory_order_relaxed);
    socket.set_option(tcp::no_delay(true), ec);
    auto conn = std::make_shared<Connection>(std::move(socket), watchdogStep());
    bool admitted = false;
    const auto self = co_await asio::this_coro::executor;
    for (;;) {
      std::shared_ptr<asio::steady_timer> room;
      {
        std::lock_guard lock(mu_);
        if (closed_) break;
        // Announced before the look, so that a connection turning idle meanwhile either is seen by it or
        // wakes the wait below.
        acceptWaiting_.store(true);
        Clock::time_point retry;
        if (admitLocked(Clock::now(), retry)) {
          acceptWaiting_.store(false);
          connections_.insert(conn);
          admitted = true;
          break;
        }
        // Woken (cancelled) when a connection becomes idle or ends; looks again at retry.
        room = roomTimer_ = std::make_shared<asio::steady_timer>(self, retry);
      }
      co_await room->async_wait(kTuple);
    }
    if (!admitted) continue;
    open_.fetch_add(1, std::memory_order_relaxed);
    asio::co_spawn(conn->socket.get_executor(), session(conn), asio::detached);
  }
}

std::chrono::steady_clock::duration Server::watchdogStep() const {
  const auto shortest = std::min({options_.readHeaderTimeout, options_.readTimeout, options_.writeTimeout,
                                  options_.idleTimeout, std::chrono::milliseconds(3000)});
  return std::max(shortest, std::chrono::milliseconds(100));
}

// A connection reading a request is closed for a new one only once it has had this long to send it, so that
// a burst of new clients does not cut off each other's requests.
constexpr auto kReadingGrace = std::chrono::seconds(1);

bool Server::admitLocked(Clock::time_point now, Clock::time_point& retry) {
  if (options_.maxConnections == 0 || connections_.size() < options_.maxConnections) return true;
  using Phase = Connection::Phase;
  std::shared_ptr<Connection> idle, reading;
  Clock::rep idleSince = 0, readingSince = 0;
  for (const auto& c : connections_) {
    const Phase phase = c->phase.load();
    const Clock::rep since = c->since.load(std::memory_order_relaxed);
    if (phase == Phase::idle && (!idle || since < idleSince)) {
      idle = c;
      idleSince = since;
    } else if (phase == Phase::reading && (!reading || since < readingSince)) {
      reading = c;
      readingSince = since;
    }
  }
  // Closing an idle connection loses nothing: no request is in flight, and clients retry on a fresh one.
  // Without one, the connection that has waited longest for a request to arrive goes: a client that sends
  // slowly or not at all must not keep a place from one that is ready.
  auto victim = idle;
  Phase phase = Phase::idle;
  Clock::rep since = idleSince;
  if (!victim && reading) {
    const auto eligible = Clock::time_point(Clock::duration(readingSince)) + kReadingGrace;
    if (now < eligible) {
      retry = eligible;
      return false;
    }
    victim = reading;
    phase = Phase::reading;
    since = readingSince;
  }
  if (!victim) {
    // Every connection is at work. One that starts reading a body later does not wake the accept: look again.
    retry = now + kReadingGrace;
    return false;
  }
  connections_.erase(victim);
  asio::dispatch(victim->socket.get_executor(), [victim, phase, since] {
    // It moved on meanwhile (a request arrived, or its handler took over): serve it (uncounted) rather than
    // cut it off.
    if (victim->phase.load() != phase || victim->since.load(std::memory_order_relaxed) != since) return;
    victim->closeSocket();
  });
  return true;
}

// Every request sets deadlines seconds ahead (header, body, write, idle). When a new deadline is the nearest
// of its context, the reactor re-arms its kernel timer: one more system call per request, as many as the
// request's own reads and writes. A timer kept due within a second on each worker is always nearer, so the
// requests' deadlines never are; it costs one wake-up per second and context.
constexpr auto kNearTimerPeriod = std::chrono::seconds(1);

void Server::startNearTimers() {
  std::lock_guard lock(mu_);
  if (closed_ || !nearTimers_.empty()) return;
  for (auto* worker : workers_) {
    auto timer = std::make_shared<asio::steady_timer>(*worker);
    nearTimers_.push_back(timer);
    asio::dispatch(timer->get_executor(), [timer] {
      struct Rearm {
        std::shared_ptr<asio::steady_timer> timer;
        void operator()(boost::system::error_code ec) const {
          if (ec) return;  // stopped
          timer->expires_after(kNearTimerPeriod);
          timer->async_wait(*this);
        }
      };
      Rearm{timer}({});
    });
  }
}

void Server::stopNearTimersLocked() {
  for (auto& timer : nearTimers_) asio::post(timer->get_executor(), [timer] { timer->cancel(); });
  nearTimers_.clear();
}

void Server::wakeAcceptor() {
  if (!acceptWaiting_.load()) return;
  std::lock_guard lock(mu_);
  acceptWaiting_.store(false);
  if (auto room = std::exchange(roomTimer_, nullptr))
    asio::post(room->get_executor(), [room] { room->cancel(); });
}

bool Server::enterClient(const Request& req, std::string& client) {
  if (options_.maxClientRequests == 0 || !options_.clientOf) return true;
  client = options_.clientOf(req);
  if (client.empty()) return true;
  std::lock_guard lock(clientsMu_);
  auto& n = inFlight_[client];
  if (n >= options_.maxClientRequests) {
    if (n == 0) inFlight_.erase(client);
    client.clear();
    return false;
  }
  ++n;
  return true;
}

void Server::leaveClient(const std::string& client) {
  if (client.empty()) return;
  std::lock_guard lock(clientsMu_);
  auto it = inFlight_.find(client);
  if (it != inFlight_.end() && --it->second == 0) inFlight_.erase(it);
}

void Server::close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  stopNearTimersLocked();
  if (auto room = std::exchange(roomTimer_, nullptr))
    asio::post(room->get_executor(), [room] { room->cancel(); });
  if (acceptor_) {
    boost::system::error_code ec;
    acceptor_->close(ec);
    acceptor_ = nullptr;
  }
  for (auto& conn : connections_) {
    asio::dispatch(conn->socket.get_executor(), [conn] { conn->closeSocket(); });
  }
  connections_.clear();
}

asio::awaitable<void> Server::shutdown(std::chrono::milliseconds bound) {
  const auto until = Clock::now() + bound;
  {
    std::lock_guard lock(mu_);
    if (acceptor_) {
      boost::system::error_code ec;
      acceptor_->close(ec);
      acceptor_ = nullptr;
    }
    stopping_ = true;
    // A kept-alive connection between requests has nothing in flight; any other closes after its answer.
    for (auto& conn : connections_) {
      asio::dispatch(conn->socket.get_executor(), [conn] {
        if (conn->phase.load() == Connection::Phase::idle) conn->closeSocket();
      });
    }
  }
  asio::steady_timer pause(co_await asio::this_coro::executor);
  while (Clock::now() < until) {
    {
      std::lock_guard lock(mu_);
      if (connections_.empty()) {
        stopNearTimersLocked();
        co_return;
      }
    }
    pause.expires_after(std::chrono::milliseconds(20));
    co_await pause.async_wait(kTuple);
  }
  close();
}

// One request and its answer on a connection: what the session's steps hand on to each other.
struct Server::Exchange {
  Connection& conn;
  beast::flat_buffer& buffer;
  Clock::time_point start;
  bhttp::request_parser<bhttp::string_body> parser{};
  Clock::time_point headerDone{};
  bool keepAlive = false;
  bool expectContinue = false;
  bool bodyStarted = false;
  bool closeAfter = false;
};

namespace {

// Completes when the client has gone away (closed or reset its connection).
asio::awaitable<void> waitGone(tcp::socket& socket) {
  for (;;) {
    auto [ec] = co_await socket.async_wait(tcp::socket::wait_read, kTuple);
    if (ec) co_return;
    // Readiness can be spurious: peek without blocking the thread.
    char probe;
    boost::system::error_code pec;
    socket.non_blocking(true, pec);
    std::size_t n = socket.receive(asio::buffer(&probe, 1), tcp::socket::message_peek, pec);
    if (pec == asio::error::would_block || pec == asio::error::try_again) continue;
    if (pec || n == 0) co_return;  // closed or reset: the client has gone
    // The client sent more (a pipelined request): it is still there. Nothing more to watch.
    asio::steady_timer forever(socket.get_executor(), asio::steady_timer::time_point::max());
    co_await forever.async_wait(kTuple);
    co_return;
  }
}

// Writes a bare answer the server itself gives (malformed request, oversized header) and ends.
template <class Conn>
asio::awaitable<void> writePlain(Conn& conn, unsigned status, std::string_view text, std::chrono::milliseconds timeout) {
  Response res{static_cast<bhttp::status>(status), 11};
  writeError(res, status, text);
  res.body().pop_back();  // the server's own answers carry no line feed
  res.set(bhttp::field::date, currentDate());
  res.keep_alive(false);
  res.prepare_payload();
  conn.expiresAfter(timeout);
  co_await bhttp::async_write(conn.socket, res, kTuple);
}

bool splitTarget(std::string_view target, Request& req) {
  if (target.starts_with("http://") || target.starts_with("https://")) {
    auto auth = target.find("//") + 2;
    auto slash = target.find_first_of("/?", auth);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    if (target[0] == '?') return false;
  }
  if (target.empty() || target[0] != '/') return false;
  auto q = target.find('?');
  req.escapedPath = std::string(target.substr(0, q));
  if (q != std::string_view::npos) req.rawQuery = std::string(target.substr(q + 1));
  auto path = unescape(req.escapedPath);
  if (!path) return false;
  req.path = std::move(*path);
  return true;
}

}  // namespace

asio::awaitable<boost::system::error_code> Server::readRest(Exchange& x, std::size_t limit) {
  x.parser.body_limit(limit);
  x.conn.expiresAt(x.start + options_.readTimeout);
  x.conn.enter(Connection::Phase::reading);
  auto [ec, n] = co_await bhttp::async_read(x.conn.socket, x.buffer, x.parser, kTuple);
  x.conn.enter(Connection::Phase::working);
  x.conn.expiresNever();
  co_return ec;
}

asio::awaitable<BodyResult> Server::readBody(Exchange& x, std::size_t limit) {
  x.bodyStarted = true;
  // Beast checks a declared Content-Length against the limit only while parsing the header, which is
  // already done here: refuse an announced oversized body before reading it.
  if (auto declared = x.parser.content_length(); declared && *declared > limit) {
    x.closeAfter = true;
    co_return BodyResult{BodyResult::tooLarge, {}};
  }
  if (x.parser.is_done()) co_return BodyResult{BodyResult::ok, std::move(x.parser.get().body())};
  if (x.expectContinue) {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    x.conn.expiresAt(x.start + options_.readTimeout);
    auto [ec, n] = co_await asio::async_write(x.conn.socket, asio::buffer(kContinue), kTuple);
    if (ec) {
      x.closeAfter = true;
      co_return BodyResult{BodyResult::failed, {}};
    }
  }
  auto ec = co_await readRest(x, limit);
  if (ec) {
    x.closeAfter = true;
    co_return BodyResult{ec == bhttp::error::body_limit ? BodyResult::tooLarge : BodyResult::failed, {}};
  }
  co_return BodyResult{BodyResult::ok, std::move(x.parser.get().body())};
}

// A request counted against its client from its header to its answer (ServerOptions::maxClientRequests).
class Server::ClientSlot {
 public:
  ClientSlot(Server& server, const Request& req) : server_(server) { taken_ = server.enterClient(req, client_); }
  ~ClientSlot() { server_.leaveClient(client_); }
  ClientSlot(const ClientSlot&) = delete;
  ClientSlot& operator=(const ClientSlot&) = delete;
  bool taken() const { return taken_; }

 private:
  Server& server_;
  std::string client_;
  bool taken_ = false;
};

asio::awaitable<void> Server::session(std::shared_ptr<Connection> conn) {
  beast::flat_buffer buffer;
  std::string headBytes;  // the answer's head, its capacity kept from one request to the next
  for (bool first = true;; first = false) {
    if (!first && stopping_) break;
    if (!first && buffer.size() == 0) {
      if (!co_await awaitRequest(*conn, buffer)) break;
    } else if (!first) {
      conn->enter(Connection::Phase::reading);  // the next request came with the last one
    }
    Exchange x{*conn, buffer, Clock::now()};
    if (!co_await readHeader(x)) break;
    conn->enter(Connection::Phase::working, x.headerDone);
    Request req;
    if (auto refusal = takeRequest(x, req); !refusal.empty()) {
      co_await writePlain(*conn, 400, refusal, options_.writeTimeout);
      break;
    }
    Response res{bhttp::status::ok, 11};
    ClientSlot slot(*this, req);
    if (!slot.taken()) {
      // The client has its share of requests in flight: refused before its body, which is not waited for.
      res.result(bhttp::status::service_unavailable);
      x.closeAfter = !bodyArrived(x);
    } else if (!co_await respond(x, req, res)) {
      break;
    } else if (req.takeover()) {
      // The upgrade's handshake and everything after it belong to the new protocol. A client sends nothing
      // before the handshake's answer, so bytes already read past the header would be a protocol error.
      if (buffer.size() == 0 && x.parser.is_done()) {
        if (options_.onAnswer) options_.onAnswer(req, 101);
        co_await req.takeover()(conn->socket, req);
      }
      break;
    }
    if (!x.parser.is_done() && !x.closeAfter) {
      if (req.answerBeforeBody && !x.bodyStarted && !bodyArrived(x))
        x.closeAfter = true;  // the answer did not need the body: send it now rather than wait for that
      else
        co_await dropUnreadBody(x);
    }
    if (!co_await writeAnswer(x, req, res, headBytes)) break;
  }
  conn->enter(Connection::Phase::reading);
  co_await lingerClose(*conn, buffer);
  conn->end();
  open_.fetch_sub(1, std::memory_order_relaxed);
  {
    std::lock_guard lock(mu_);
    connections_.erase(conn);
  }
  if (options_.maxConnections != 0) wakeAcceptor();
}

bool Server::bodyArrived(Exchange& x) {
  if (x.parser.is_done()) return true;
  auto left = x.parser.content_length_remaining();
  return left && *left <= x.buffer.size();
}

asio::awaitable<bool> Server::awaitRequest(Connection& conn, beast::flat_buffer& buffer) {
  conn.enter(Connection::Phase::idle);
  if (options_.maxConnections != 0) wakeAcceptor();
  conn.expiresAfter(options_.idleTimeout);
  auto [ec, n] = co_await conn.socket.async_read_some(buffer.prepare(4096), kTuple);
  conn.enter(Connection::Phase::reading);
  if (ec) co_return false;
  buffer.commit(n);
  co_return true;
}

asio::awaitable<bool> Server::readHeader(Exchange& x) {
  auto& parser = x.parser;
  auto& buffer = x.buffer;
  parser.header_limit(static_cast<std::uint32_t>(options_.maxHeaderBytes));
  // Each route sets its own body limit when it reads the body; none applies to the header.
  parser.body_limit(boost::none);
  x.conn.expiresAt(x.start + options_.readHeaderTimeout);
  // The header, parsed from what the buffer holds and read as far as it needs: usually the whole request
  // came with the read that ended the wait between requests.
  boost::system::error_code hec;
  while (!parser.is_header_done()) {
    if (buffer.size() != 0) {
      buffer.consume(parser.put(buffer.data(), hec));
      if (hec == bhttp::error::need_more) hec = {};
      if (hec || parser.is_header_done()) break;
    }
    const std::size_t room = std::min<std::size_t>(std::max<std::size_t>(512, buffer.capacity() - buffer.size()), 65536);
    auto [ec, n] = co_await x.conn.socket.async_read_some(buffer.prepare(room), kTuple);
    if (ec == asio::error::eof) {
      if (parser.got_some())
        parser.put_eof(hec);
      else
        hec = bhttp::error::end_of_stream;
      if (!hec) hec = bhttp::error::partial_message;
      break;
    }
    if (ec) {
      hec = ec;
      break;
    }
    buffer.commit(n);
  }
  if (hec) {
    if (hec == bhttp::error::header_limit)
      co_await writePlain(x.conn, 431, "431 Request Header Fields Too Large", options_.writeTimeout);
    else if (!x.conn.timedOut && hec != bhttp::error::end_of_stream && hec != asio::error::eof &&
             hec != asio::error::operation_aborted && hec != asio::error::connection_reset)
      co_await writePlain(x.conn, 400, "400 Bad Request", options_.writeTimeout);
    co_return false;
  }
  x.headerDone = Clock::now();
  x.conn.expiresNever();
  co_return true;
}

std::string_view Server::takeRequest(Exchange& x, Request& req) {
  auto& head = x.parser.get();
  req.method = std::string(head.method_string());
  req.target = std::string(head.target());
  req.version = head.version();
  x.keepAlive = head.keep_alive();
  // The parser needs the header no more (a body is read by the parser's own state): take the fields rather
  // than copy them, one allocation per field fewer.
  req.headers = std::move(static_cast<Fields&>(head));
  if (!splitTarget(req.target, req)) return "400 Bad Request";
  if (req.version >= 11 && !req.hasHeader("Host")) return "400 Bad Request: missing required Host header";
  if (auto hosts = req.headers.equal_range(bhttp::field::host);
      hosts.first != hosts.second && std::next(hosts.first) != hosts.second) {
    // Two hosts would make the origin rule and the request's target ambiguous.
    return "400 Bad Request: too many Host headers";
  }
  req.remoteAddress = x.conn.address;
  x.expectContinue = req.version >= 11 && beast::iequals(req.header("Expect"), "100-continue");
  // Both hooks capture at most two pointers, so making them allocates nothing.
  req.bodyReader = [this, &x](std::size_t limit) { return readBody(x, limit); };
  req.goneWaiter = [&socket = x.conn.socket] { return waitGone(socket); };
  return {};
}

asio::awaitable<bool> Server::respond(Exchange& x, Request& req, Response& res) {
  std::optional<std::string> failure;
  try {
    co_await handler_(req, res);
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown exception";
  }
  if (failure) {
    // The handler's answer may be half made: replace it, tell the operator once, and end the connection,
    // whose state the failure may have left unknown.
    if (options_.logError) options_.logError("http: handler failed on " + req.method + " " + req.path + ": " + *failure);
    res = Response{bhttp::status::internal_server_error, 11};
    writeError(res, 500, "Internal Server Error");
    x.closeAfter = true;
  } else if (req.abandoned()) {
    co_return false;
  }
  if (options_.onAnswer) options_.onAnswer(req, res.result_int());
  co_return true;
}

asio::awaitable<void> Server::dropUnreadBody(Exchange& x) {
  if (x.expectContinue && !x.bodyStarted) {
    x.closeAfter = true;  // the client is still waiting to send the body; do not read it
  } else if (auto declared = x.parser.content_length(); declared && *declared > kDiscardLimit) {
    x.closeAfter = true;  // too much to skip over
  } else {
    if (co_await readRest(x, kDiscardLimit)) x.closeAfter = true;
  }
}

asio::awaitable<bool> Server::writeAnswer(Exchange& x, const Request& req, Response& res, std::string& headBytes) {
  const bool keep = x.keepAlive && !x.closeAfter && !stopping_;
  finishHead(res, keep, req.version);
  x.conn.expiresAt(x.headerDone + options_.writeTimeout);
  // Head and body in one gather write; a HEAD answer is the head alone.
  headBytes.clear();
  appendResponseHead(res, headBytes);
  if (req.method == "HEAD") res.body().clear();
  const std::array<asio::const_buffer, 2> parts{asio::buffer(headBytes), asio::buffer(res.body())};
  auto [ec, n] = co_await asio::async_write(x.conn.socket, parts, kTuple);
  x.conn.expiresNever();
  co_return !ec && keep;
}

asio::awaitable<void> Server::lingerClose(Connection& conn, beast::flat_buffer& buffer) {
  boost::system::error_code ec;
  conn.socket.shutdown(tcp::socket::shutdown_send, ec);
  if (!ec) {
    // Let the client read the answer before its unread bytes could turn the close into a reset: drop what it
    // still sends (a refused body, say) until it closes, for a few seconds at most.
    conn.expiresAfter(std::chrono::seconds(3));
    for (;;) {
      auto [rec, n] = co_await conn.socket.async_read_some(buffer.prepare(65536), kTuple);
      if (rec) break;
    }
  }
  conn.socket.close(ec);
}

}  // namespace kv::http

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
#include <ctime>

namespace kv::http {

namespace bhttp = beast::http;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// How much of a body no handler asked for is read and dropped to keep the connection usable.
constexpr std::size_t kDiscardLimit = 256 * 1024;

struct Server::Connection : std::enable_shared_from_this<Server::Connection> {
  Connection(tcp::socket s, Clock::duration step) : socket(std::move(s)), watchdog(socket.get_executor()), step(step) {
    boost::system::error_code ec;
    auto peer = socket.remote_endpoint(ec);
    if (!ec) address = peer.address().to_string();
  }
  tcp::socket socket;
  std::string address;
  // Kept alive and waiting for the next request: nothing is in flight, so closing it loses nothing. Written
  // on the socket's executor; under a connection limit also under the server's mutex, with idleSince (which
  // is kept only then).
  std::atomic<bool> idle{false};
  Clock::time_point idleSince{};
  bool timedOut = false;  // the deadline passed and closed the socket

  // The connection's one deadline: past it, the socket is closed and whatever waits on it fails. Moving the
  // deadline is a store; the watchdog timer is due no later than the deadline, wakes at most once a step
  // while the deadline keeps moving ahead, and is re-armed only when a deadline comes before it.
  void expiresAt(Clock::time_point t) {
    deadline = t;
    if (t < due) arm(t);
  }
  void expiresAfter(Clock::duration d) { expiresAt(Clock::now() + d); }
  void expiresNever() { deadline = Clock::time_point::max(); }
  // The session is over: the watchdog lets go of the connection.
  void end() {
    ended = true;
    due = Clock::time_point::min();
    watchdog.cancel();
  }
  void closeSocket() {
    boost::system::error_code ec;
    socket.shutdown(tcp::socket::shutdown_both, ec);
    socket.close(ec);
  }

 private:
  void arm(Clock::time_point t) {
    if (ended) return;
    due = t;
    watchdog.expires_at(t);
    watchdog.async_wait([self = shared_from_this(), t](boost::system::error_code ec) { self->fired(ec, t); });
  }
  void fired(boost::system::error_code ec, Clock::time_point t) {
    // Cancelled, or superseded by a nearer deadline whose own wait is pending.
    if (ec || ended || t != due) return;
    const auto now = Clock::now();
    if (deadline <= now) {
      due = Clock::time_point::min();
      timedOut = true;
      closeSocket();
      return;
    }
    due = Clock::time_point::max();
    if (deadline != Clock::time_point::max()) arm(std::min(deadline, now + step));
  }

  asio::steady_timer watchdog;
  Clock::duration step;  // no deadline set later comes sooner than a step from now
  Clock::time_point deadline = Clock::time_point::max();
  Clock::time_point due = Clock::time_point::max();  // when the watchdog wakes; max: it does not wait
  bool ended = false;
};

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
        if (admitLocked()) {
          connections_.insert(conn);
          admitted = true;
          break;
        }
        // Woken (cancelled) when a connection becomes idle or ends.
        room = roomTimer_ = std::make_shared<asio::steady_timer>(self, asio::steady_timer::time_point::max());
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

bool Server::admitLocked() {
  if (options_.maxConnections == 0 || connections_.size() < options_.maxConnections) return true;
  std::shared_ptr<Connection> oldest;
  for (const auto& c : connections_)
    if (c->idle && (!oldest || c->idleSince < oldest->idleSince)) oldest = c;
  if (!oldest) return false;
  // Closing an idle connection loses nothing: no request is in flight, and clients retry on a fresh one.
  connections_.erase(oldest);
  asio::dispatch(oldest->socket.get_executor(), [oldest] {
    if (!oldest->idle) return;  // a request arrived meanwhile: serve it (uncounted) rather than cut it off
    oldest->closeSocket();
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

void Server::setIdle(Connection& conn, bool idle) {
  if (options_.maxConnections == 0) {
    // Read only on the connection's own executor then (by an orderly stop): no ordering with other threads.
    conn.idle.store(idle, std::memory_order_relaxed);
    return;
  }
  std::lock_guard lock(mu_);
  conn.idle = idle;
  if (idle) conn.idleSince = Clock::now();
}

void Server::wakeAcceptor() {
  std::lock_guard lock(mu_);
  if (auto room = std::exchange(roomTimer_, nullptr))
    asio::post(room->get_executor(), [room] { room->cancel(); });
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
        if (conn->idle) conn->closeSocket();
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

std::string responseHead(const Response& res) {
  std::string head;
  appendResponseHead(res, head);
  return head;
}

void appendResponseHead(const Response& res, std::string& head) {
  const unsigned version = res.version(), code = res.result_int();
  const std::string_view reason = res.reason();
  std::size_t size = 17 + reason.size();
  for (const auto& f : res) size += f.name_string().size() + f.value().size() + 4;
  head.reserve(head.size() + size);
  head += "HTTP/";
  head += static_cast<char>('0' + version / 10);
  head += '.';
  head += static_cast<char>('0' + version % 10);
  head += ' ';
  head += static_cast<char>('0' + code / 100);
  head += static_cast<char>('0' + code / 10 % 10);
  head += static_cast<char>('0' + code % 10);
  head += ' ';
  head += reason;
  head += "\r\n";
  for (const auto& f : res) {
    head += f.name_string();
    head += ": ";
    head += f.value();
    head += "\r\n";
  }
  head += "\r\n";
}

struct Server::Exchange {
  Connection& conn;
  beast::flat_buffer& buffer;
  bhttp::request_parser<bhttp::string_body>& parser;
  Clock::time_point start;
  bool expectContinue = false;
  bool bodyStarted = false;
  bool closeAfter = false;
};

namespace {

// The Date header of this second, formatted once per second and thread.
const std::string& currentDate() {
  thread_local std::time_t second = -1;
  thread_local std::string text;
  auto now = std::chrono::system_clock::now();
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  if (t != second) {
    second = t;
    text = httpDate(now);
  }
  return text;
}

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
  x.parser.body_limit(limit);
  x.conn.expiresAt(x.start + options_.readTimeout);
  auto [ec, n] = co_await bhttp::async_read(x.conn.socket, x.buffer, x.parser, kTuple);
  x.conn.expiresNever();
  if (ec) {
    x.closeAfter = true;
    co_return BodyResult{ec == bhttp::error::body_limit ? BodyResult::tooLarge : BodyResult::failed, {}};
  }
  co_return BodyResult{BodyResult::ok, std::move(x.parser.get().body())};
}

asio::awaitable<void> Server::session(std::shared_ptr<Connection> conn) {
  auto& socket = conn->socket;
  beast::flat_buffer buffer;
  std::string headBytes;  // the answer's head, its capacity kept from one request to the next
  bool first = true;
  const bool limited = options_.maxConnections != 0;
  for (;;) {
    if (!first && stopping_) break;
    if (!first && buffer.size() == 0) {
      setIdle(*conn, true);
      if (limited) wakeAcceptor();
      conn->expiresAfter(options_.idleTimeout);
      auto [ec, n] = co_await socket.async_read_some(buffer.prepare(4096), kTuple);
      setIdle(*conn, false);
      if (ec) break;
      buffer.commit(n);
    }
    first = false;
    const auto start = Clock::now();

    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(options_.maxHeaderBytes));
    // Each route sets its own body limit when it reads the body (below); none applies to the header.
    parser.body_limit(boost::none);
    conn->expiresAt(start + options_.readHeaderTimeout);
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
      auto [ec, n] = co_await socket.async_read_some(buffer.prepare(room), kTuple);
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
        co_await writePlain(*conn, 431, "431 Request Header Fields Too Large", options_.writeTimeout);
      else if (!conn->timedOut && hec != bhttp::error::end_of_stream && hec != asio::error::eof &&
               hec != asio::error::operation_aborted && hec != asio::error::connection_reset)
        co_await writePlain(*conn, 400, "400 Bad Request", options_.writeTimeout);
      break;
    }
    const auto headerDone = Clock::now();
    conn->expiresNever();

    auto& head = parser.get();
    Request req;
    req.method = std::string(head.method_string());
    req.target = std::string(head.target());
    req.version = head.version();
    const bool keepAlive = head.keep_alive();
    // The parser needs the header no more (a body is read by the parser's own state): take the fields
    // rather than copy them, one allocation per field fewer.
    req.headers = std::move(static_cast<Fields&>(head));
    if (!splitTarget(req.target, req)) {
      co_await writePlain(*conn, 400, "400 Bad Request", options_.writeTimeout);
      break;
    }
    if (req.version >= 11 && !req.hasHeader("Host")) {
      co_await writePlain(*conn, 400, "400 Bad Request: missing required Host header", options_.writeTimeout);
      break;
    }
    if (auto hosts = req.headers.equal_range(bhttp::field::host); hosts.first != hosts.second &&
                                                                   std::next(hosts.first) != hosts.second) {
      // Two hosts would make the origin rule and the request's target ambiguous.
      co_await writePlain(*conn, 400, "400 Bad Request: too many Host headers", options_.writeTimeout);
      break;
    }
    req.remoteAddress = conn->address;
    Exchange x{*conn, buffer, parser, start};
    x.expectContinue = req.version >= 11 && beast::iequals(req.header("Expect"), "100-continue");
    // Both hooks capture at most two pointers, so making them allocates nothing.
    req.bodyReader = [this, &x](std::size_t limit) { return readBody(x, limit); };
    req.goneWaiter = [&socket] { return waitGone(socket); };

    Response res{bhttp::status::ok, 11};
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
      break;
    } else if (req.takeover()) {
      // The upgrade's handshake and everything after it belong to the new protocol. A client sends nothing
      // before the handshake's answer, so bytes already read past the header would be a protocol error.
      if (buffer.size() == 0 && parser.is_done()) {
        if (options_.onAnswer) options_.onAnswer(req, 101);
        co_await req.takeover()(socket, req);
      }
      break;
    }
    if (options_.onAnswer) options_.onAnswer(req, res.result_int());

    if (!parser.is_done() && !x.closeAfter) {
      if (x.expectContinue && !x.bodyStarted) {
        x.closeAfter = true;  // the client is still waiting to send the body; do not read it
      } else if (auto declared = parser.content_length(); declared && *declared > kDiscardLimit) {
        x.closeAfter = true;  // too much to skip over
      } else {
        parser.body_limit(kDiscardLimit);
        conn->expiresAt(start + options_.readTimeout);
        auto [ec, n] = co_await bhttp::async_read(socket, buffer, parser, kTuple);
        conn->expiresNever();
        if (ec) x.closeAfter = true;
      }
    }

    const unsigned status = res.result_int();
    if (res.find(bhttp::field::date) == res.end()) res.set(bhttp::field::date, currentDate());
    if (status == 204 || status == 304 || status < 200) {
      res.body().clear();
      res.erase(bhttp::field::content_length);
    } else if (res.find(bhttp::field::content_length) == res.end()) {
      res.content_length(res.body().size());
    }
    const bool keep = keepAlive && !x.closeAfter && !stopping_;
    res.keep_alive(keep);
    if (!keep && req.version < 11) res.set(bhttp::field::connection, "close");

    conn->expiresAt(headerDone + options_.writeTimeout);
    boost::system::error_code wec;
    // Head and body in one gather write; a HEAD answer is the head alone.
    headBytes.clear();
    appendResponseHead(res, headBytes);
    if (req.method == "HEAD") res.body().clear();
    const std::array<asio::const_buffer, 2> parts{asio::buffer(headBytes), asio::buffer(res.body())};
    std::tie(wec, std::ignore) = co_await asio::async_write(socket, parts, kTuple);
    conn->expiresNever();
    if (wec || !keep) break;
  }
  boost::system::error_code ec;
  socket.shutdown(tcp::socket::shutdown_send, ec);
  if (!ec) {
    // Let the client read the answer before its unread bytes could turn the close into a reset: drop what it
    // still sends (a refused body, say) until it closes, for a few seconds at most.
    conn->expiresAfter(std::chrono::seconds(3));
    for (;;) {
      auto [rec, n] = co_await socket.async_read_some(buffer.prepare(65536), kTuple);
      if (rec) break;
    }
  }
  socket.close(ec);
  conn->end();
  open_.fetch_sub(1, std::memory_order_relaxed);
  {
    std::lock_guard lock(mu_);
    connections_.erase(conn);
  }
  if (limited) wakeAcceptor();
}

}  // namespace kv::http

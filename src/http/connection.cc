#include "http/connection.h"

#include <algorithm>

namespace kv::http {

using asio::ip::tcp;

Connection::Connection(tcp::socket s, Clock::duration step)
    : socket(std::move(s)), watchdog_(socket.get_executor()), step_(step) {
  boost::system::error_code ec;
  auto peer = socket.remote_endpoint(ec);
  if (!ec) address = peer.address().to_string();
  enter(Phase::reading);
}

void Connection::end() {
  ended_ = true;
  due_ = Clock::time_point::min();
  watchdog_.cancel();
}

void Connection::closeSocket() {
  boost::system::error_code ec;
  socket.shutdown(tcp::socket::shutdown_both, ec);
  socket.close(ec);
}

void Connection::arm(Clock::time_point t) {
  if (ended_) return;
  due_ = t;
  watchdog_.expires_at(t);
  watchdog_.async_wait([self = shared_from_this(), t](boost::system::error_code ec) { self->fired(ec, t); });
}

void Connection::fired(boost::system::error_code ec, Clock::time_point t) {
  // Cancelled, or superseded by a nearer deadline whose own wait is pending.
  if (ec || ended_ || t != due_) return;
  const auto now = Clock::now();
  if (deadline_ <= now) {
    due_ = Clock::time_point::min();
    timedOut = true;
    closeSocket();
    return;
  }
  due_ = Clock::time_point::max();
  if (deadline_ != Clock::time_point::max()) arm(std::min(deadline_, now + step_));
}

}  // namespace kv::http

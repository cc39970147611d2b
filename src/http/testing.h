#pragma once
// Helpers for tests that call handlers directly, without a socket, and one for tests over a loopback socket.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <memory>
#include <string>

#include "http/http.h"

namespace kv::http::testing {

// A request as the server would hand it over; the body is offered through readBody with its limit.
inline std::unique_ptr<Request> makeRequest(std::string method, std::string target,
                                            std::vector<std::pair<std::string, std::string>> headers = {},
                                            std::string body = {}) {
  auto req = std::make_unique<Request>();
  req->method = std::move(method);
  req->target = target;
  auto q = target.find('?');
  req->escapedPath = target.substr(0, q);
  if (q != std::string::npos) req->rawQuery = target.substr(q + 1);
  req->path = unescape(req->escapedPath).value_or(req->escapedPath);
  for (auto& [k, v] : headers) req->headers.insert(k, v);
  req->bodyReader = [body = std::move(body)](std::size_t limit) -> asio::awaitable<BodyResult> {
    if (body.size() > limit) co_return BodyResult{BodyResult::tooLarge, {}};
    co_return BodyResult{BodyResult::ok, body};
  };
  return req;
}

// Runs one handler call to completion on its own io_context.
inline Response call(const Handler& handler, Request& req) {
  asio::io_context ioc;
  Response res{beast::http::status::ok, 11};
  asio::co_spawn(ioc, handler(req, res), asio::detached);
  ioc.run();
  return res;
}

inline std::string header(const Response& res, std::string_view name) {
  auto it = res.find(name);
  return it == res.end() ? std::string() : std::string(it->value());
}

// Sends raw request bytes on a fresh connection to 127.0.0.1:port and reads until the server closes it. A
// server that never closes fails the test after half a minute rather than hanging it.
inline std::string exchange(unsigned short port, const std::string& request) {
  asio::io_context client;
  asio::ip::tcp::socket s(client);
  s.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  asio::write(s, asio::buffer(request));
  std::string answer;
  boost::system::error_code ec = asio::error::timed_out;
  asio::async_read(s, asio::dynamic_buffer(answer), [&](boost::system::error_code e, std::size_t) { ec = e; });
  client.run_for(std::chrono::seconds(30));
  EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
  return answer;
}

}  // namespace kv::http::testing

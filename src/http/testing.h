#pragma once
// Helpers for tests that call handlers directly, without a socket.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>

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

}  // namespace kv::http::testing

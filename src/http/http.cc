#include "http/http.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/status.hpp>
#include <ctime>

#include "base/hex.h"
#include "base/time_text.h"

namespace kv::http {

std::string_view Request::header(std::string_view name) const {
  auto it = headers.find(name);
  if (it == headers.end()) return {};
  return {it->value().data(), it->value().size()};
}

bool Request::hasHeader(std::string_view name) const { return headers.find(name) != headers.end(); }

std::optional<std::string> Request::query(std::string_view name) const {
  std::string_view rest = rawQuery;
  while (!rest.empty()) {
    std::string_view pair;
    auto amp = rest.find('&');
    if (amp == std::string_view::npos) {
      pair = rest;
      rest = {};
    } else {
      pair = rest.substr(0, amp);
      rest = rest.substr(amp + 1);
    }
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    std::string_view key = pair, value;
    if (auto eq = pair.find('='); eq != std::string_view::npos) {
      key = pair.substr(0, eq);
      value = pair.substr(eq + 1);
    }
    auto k = unescape(key, true);
    if (!k) continue;
    auto v = unescape(value, true);
    if (!v) continue;
    if (*k == name) return v;
  }
  return std::nullopt;
}

std::string_view Request::pathValue(std::string_view name) const {
  for (auto& [k, v] : params_)
    if (k == name) return v;
  return {};
}

void Request::setPathValue(std::string name, std::string value) {
  for (auto& [k, v] : params_)
    if (k == name) {
      v = std::move(value);
      return;
    }
  params_.emplace_back(std::move(name), std::move(value));
}

asio::awaitable<BodyResult> Request::readBody(std::size_t limit) {
  if (!bodyReader) co_return BodyResult{BodyResult::ok, {}};
  auto reader = std::move(bodyReader);
  bodyReader = nullptr;
  co_return co_await reader(limit);
}

asio::awaitable<void> Request::clientGone() {
  if (goneWaiter) {
    co_await goneWaiter();
    co_return;
  }
  asio::steady_timer forever(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  co_await forever.async_wait(asio::use_awaitable);
}

void writeError(Response& res, unsigned status, std::string_view message) {
  res.erase(beast::http::field::content_length);
  res.set(beast::http::field::content_type, "text/plain; charset=utf-8");
  res.set("X-Content-Type-Options", "nosniff");
  res.result(status);
  res.body().assign(message);
  res.body() += '\n';
}

namespace {

std::string htmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '\'': out += "&#39;"; break;
      case '"': out += "&#34;"; break;
      default: out += c;
    }
  }
  return out;
}

bool isUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

}  // namespace

void writeRedirect(const Request& req, Response& res, std::string url, unsigned status) {
  // A path-only target is cleaned, keeping its trailing slash, as browsers would resolve it.
  if (!url.empty() && url[0] == '/' && (url.size() < 2 || url[1] != '/')) {
    std::string query;
    if (auto q = url.find('?'); q != std::string::npos) {
      query = url.substr(q);
      url.resize(q);
    }
    bool trailing = url.back() == '/';
    url = cleanPath(url);
    if (trailing && url.back() != '/') url += '/';
    url += query;
  }
  bool hadType = res.find(beast::http::field::content_type) != res.end();
  res.set(beast::http::field::location, url);
  if (!hadType && (req.method == "GET" || req.method == "HEAD"))
    res.set(beast::http::field::content_type, "text/html; charset=utf-8");
  res.result(status);
  if (!hadType && req.method == "GET")
    res.body() = "<a href=\"" + htmlEscape(url) + "\">" + std::string(statusText(status)) + "</a>.\n\n";
}

std::optional<std::string> unescape(std::string_view text, bool plusIsSpace) {
  std::string out;
  out.reserve(text.size());
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      if (i + 2 >= text.size()) return std::nullopt;
      int h = hex(text[i + 1]), l = hex(text[i + 2]);
      if (h < 0 || l < 0) return std::nullopt;
      out += static_cast<char>(h * 16 + l);
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

std::string escapePath(std::string_view path) {
  std::string out;
  for (unsigned char c : path) {
    if (isUnreserved(c) || c == '/' || c == ':' || c == '@' || c == '!' || c == '$' || c == '&' || c == '\'' ||
        c == '(' || c == ')' || c == '*' || c == '+' || c == ',' || c == ';' || c == '=') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      appendHex(out, c, HexCase::upper);
    }
  }
  return out;
}

bool isCleanPath(std::string_view p) {
  if (p.empty() || p[0] != '/') return false;
  p.remove_prefix(1);
  for (;;) {
    auto slash = p.find('/');
    std::string_view seg = p.substr(0, slash);
    if (seg == "." || seg == "..") return false;
    if (slash == std::string_view::npos) return true;  // the last segment; empty after a trailing "/"
    if (seg.empty()) return false;
    p.remove_prefix(slash + 1);
  }
}

std::string cleanPath(std::string_view p) {
  if (isCleanPath(p)) return std::string(p);  // most paths: nothing to take apart
  if (p.empty()) return "/";
  std::string in(p);
  if (in[0] != '/') in.insert(in.begin(), '/');
  std::vector<std::string_view> parts;
  std::string_view rest = in;
  while (!rest.empty()) {
    auto slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(seg);
  }
  std::string out;
  for (auto seg : parts) {
    out += '/';
    out += seg;
  }
  if (out.empty()) out = "/";
  if (in.back() == '/' && out != "/") out += '/';
  return out;
}

std::string_view statusText(unsigned status) {
  auto s = beast::http::obsolete_reason(static_cast<beast::http::status>(status));
  if (status == 413) return "Request Entity Too Large";
  if (status == 431) return "Request Header Fields Too Large";
  return {s.data(), s.size()};
}

std::string httpDate(std::chrono::system_clock::time_point t) {
  return formatTime(std::chrono::system_clock::to_time_t(t), "%a, %d %b %Y %H:%M:%S GMT", true);
}

}  // namespace kv::http

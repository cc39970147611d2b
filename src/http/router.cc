#include "http/router.h"

#include <algorithm>
#include <stdexcept>

namespace kv::http {
namespace {

// Splits an escaped path "/a/b/" into its unescaped segments {"a", "b", ""}; nullopt on a bad escape.
template <class Segments>
std::optional<Segments> splitPath(std::string_view path) {
  Segments segs;
  if (path.empty() || path[0] != '/') return std::nullopt;
  path.remove_prefix(1);
  for (;;) {
    auto slash = path.find('/');
    auto seg = unescape(path.substr(0, slash));
    if (!seg) return std::nullopt;
    segs.push_back(std::move(*seg));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return segs;
}

}  // namespace

void Router::handle(std::string_view pattern, Handler handler, RouteOptions options) {
  Route r;
  r.pattern = std::string(pattern);
  if (auto sp = pattern.find(' '); sp != std::string_view::npos) {
    r.method = std::string(pattern.substr(0, sp));
    pattern.remove_prefix(sp + 1);
  }
  if (pattern.empty() || pattern[0] != '/') throw std::invalid_argument("bad route pattern");
  r.subtree = pattern.back() == '/';
  std::string_view body = pattern.substr(1, pattern.size() - (r.subtree ? 2 : 1));
  if (!body.empty() || !r.subtree) {
    for (;;) {
      auto slash = body.find('/');
      std::string_view seg = body.substr(0, slash);
      if (seg.size() > 2 && seg.front() == '{' && seg.back() == '}')
        r.segments.push_back({Segment::wildcard, std::string(seg.substr(1, seg.size() - 2))});
      else
        r.segments.push_back({Segment::literal, std::string(seg)});
      if (slash == std::string_view::npos) break;
      body.remove_prefix(slash + 1);
    }
  }
  r.handler = std::move(handler);
  r.options = options;
  routes_.push_back(std::move(r));
}

bool Router::matches(const Route& r, const Segments& segs) {
  if (r.subtree ? segs.size() <= r.segments.size() : segs.size() != r.segments.size()) return false;
  for (std::size_t i = 0; i < r.segments.size(); ++i) {
    const auto& s = r.segments[i];
    if (s.kind == Segment::literal ? segs[i] != s.text : segs[i].empty()) return false;
  }
  return true;
}

const Router::Route* Router::match(std::string_view method, const Segments& segs,
                                   bool anyMethod) const {
  const Route* best = nullptr;
  auto rank = [](const Route& r, std::size_t i) {
    if (i < r.segments.size()) return r.segments[i].kind == Segment::literal ? 2 : 1;
    return 0;
  };
  for (const auto& r : routes_) {
    if (anyMethod ? !r.method.empty() : r.method != method) continue;
    if (!matches(r, segs)) continue;
    if (!best) {
      best = &r;
      continue;
    }
    for (std::size_t i = 0; i < segs.size(); ++i) {
      int a = rank(r, i), b = rank(*best, i);
      if (a != b) {
        if (a > b) best = &r;
        break;
      }
    }
  }
  return best;
}

const Router::Route* Router::find(std::string_view method, const Segments& segs) const {
  if (auto r = match(method, segs, false)) return r;
  if (method == "HEAD")
    if (auto r = match("GET", segs, false)) return r;
  return match({}, segs, true);
}

// Go's notion of an exact match: a subtree pattern matches "exactly" only the directory itself.
bool Router::exact(const Route* r, std::string_view path) {
  if (!r) return false;
  if (!r->subtree) return true;
  if (path.empty() || path.back() != '/') return false;
  return r->segments.size() + 1 == static_cast<std::size_t>(std::count(path.begin(), path.end(), '/'));
}

asio::awaitable<void> Router::serve(Request& req, Response& res) const {
  // A clean path (nearly all) is matched where it lies.
  std::string cleaned;
  std::string_view clean = req.escapedPath;
  if (!isCleanPath(clean)) clean = cleaned = cleanPath(clean);
  auto segs = splitPath<Segments>(clean);
  if (!segs) {
    writeError(res, 400, "400 Bad Request");
    co_return;
  }
  const Route* route = find(req.method, *segs);
  if (!exact(route, clean) && clean.back() != '/') {
    const std::string withSlash = std::string(clean) + "/";
    auto slashed = splitPath<Segments>(withSlash);
    if (exact(find(req.method, *slashed), withSlash)) {
      std::string to = cleanPath(req.path) + "/";
      std::string url = escapePath(to);
      if (!req.rawQuery.empty()) url += "?" + req.rawQuery;
      writeRedirect(req, res, url, 301);
      co_return;
    }
  }
  if (clean != req.escapedPath) {
    std::string url = escapePath(cleanPath(req.path));
    if (!req.rawQuery.empty()) url += "?" + req.rawQuery;
    writeRedirect(req, res, url, 301);
    co_return;
  }
  if (!route) {
    std::vector<std::string> allowed;
    for (const auto& r : routes_)
      if (!r.method.empty() && matches(r, *segs)) {
        allowed.push_back(r.method);
        if (r.method == "GET") allowed.push_back("HEAD");
      }
    if (allowed.empty()) {
      writeError(res, 404, "404 page not found");
    } else {
      std::sort(allowed.begin(), allowed.end());
      allowed.erase(std::unique(allowed.begin(), allowed.end()), allowed.end());
      std::string allow;
      for (auto& m : allowed) allow += (allow.empty() ? "" : ", ") + m;
      res.set(beast::http::field::allow, allow);
      writeError(res, 405, "Method Not Allowed");
    }
    co_return;
  }
  for (std::size_t i = 0; i < route->segments.size(); ++i)
    if (route->segments[i].kind == Segment::wildcard) req.setPathValue(route->segments[i].text, (*segs)[i]);
  req.route = route->pattern;
  req.answerBeforeBody = route->options.answerBeforeBody;
  co_await route->handler(req, res);
}

std::vector<std::string> Router::patterns() const {
  std::vector<std::string> out;
  for (const auto& r : routes_) out.push_back(r.pattern);
  return out;
}

Handler Router::handler() const {
  return [this](Request& req, Response& res) { return serve(req, res); };
}

}  // namespace kv::http

#include "site/site.h"

#include "site/content.h"

#include <map>
#include <string>

#include "base/hex.h"
#include "crypto/crypto.h"

namespace kv {
namespace site {
const std::vector<EmbeddedFile>& embeddedFiles();
}

namespace {

using http::Request;
using http::Response;
namespace bhttp = boost::beast::http;

struct Range {
  std::size_t start;
  std::size_t length;
};

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::optional<long long> parseNonNegative(std::string_view s) {
  if (s.empty() || s.size() > 18) return std::nullopt;
  long long v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

enum class RangeError { none, invalid, noOverlap };

// More ranges than this and the Range header is ignored: the whole file is cheaper to send than a
// multipart answer whose part headers could outgrow the file many times over.
constexpr std::size_t kMaxRanges = 200;

// Parses a Range header against a content size; an empty list means "the whole content".
RangeError parseRanges(std::string_view header, std::size_t size, std::vector<Range>& out) {
  constexpr std::string_view kPrefix = "bytes=";
  if (!header.starts_with(kPrefix)) return RangeError::invalid;
  header.remove_prefix(kPrefix.size());
  std::size_t specs = 0;
  for (std::string_view rest = header;;) {
    auto comma = rest.find(',');
    if (!trimSpace(rest.substr(0, comma)).empty()) ++specs;
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (specs > kMaxRanges) return RangeError::none;
  bool noOverlap = false;
  const long long total = static_cast<long long>(size);
  while (true) {
    auto comma = header.find(',');
    std::string_view spec = trimSpace(header.substr(0, comma));
    if (!spec.empty()) {
      auto dash = spec.find('-');
      if (dash == std::string_view::npos) return RangeError::invalid;
      std::string_view first = trimSpace(spec.substr(0, dash)), last = trimSpace(spec.substr(dash + 1));
      Range r{};
      if (first.empty()) {
        auto n = parseNonNegative(last);
        if (!n) return RangeError::invalid;
        long long suffix = std::min(*n, total);
        if (suffix == 0) {
          noOverlap = true;  // the last 0 bytes (or any suffix of an empty file) select nothing
        } else {
          r.start = static_cast<std::size_t>(total - suffix);
          r.length = static_cast<std::size_t>(suffix);
          out.push_back(r);
        }
      } else {
        auto s = parseNonNegative(first);
        if (!s) return RangeError::invalid;
        if (*s >= total) {
          noOverlap = true;
        } else {
          r.start = static_cast<std::size_t>(*s);
          if (last.empty()) {
            r.length = size - r.start;
          } else {
            auto e = parseNonNegative(last);
            if (!e || *s > *e) return RangeError::invalid;
            long long end = std::min(*e, total - 1);
            r.length = static_cast<std::size_t>(end - *s + 1);
          }
          out.push_back(r);
        }
      }
    }
    if (comma == std::string_view::npos) break;
    header.remove_prefix(comma + 1);
  }
  if (noOverlap && out.empty()) return RangeError::noOverlap;
  return RangeError::none;
}

std::string contentRange(const Range& r, std::size_t size) {
  return "bytes " + std::to_string(r.start) + "-" + std::to_string(r.start + r.length - 1) + "/" +
         std::to_string(size);
}

std::string_view typeByExtension(std::string_view ext) {
  static const std::map<std::string_view, std::string_view> kTypes = {
      {".html", "text/html; charset=utf-8"},   {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},     {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"}, {".svg", "image/svg+xml"},
      {".png", "image/png"},                   {".json", "application/json"},
      {".ico", "image/vnd.microsoft.icon"},    {".txt", "text/plain; charset=utf-8"},
  };
  auto it = kTypes.find(ext);
  return it == kTypes.end() ? std::string_view{} : it->second;
}

std::string_view extensionOf(std::string_view path) {
  auto slash = path.rfind('/');
  std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = last.rfind('.');
  return dot == std::string_view::npos ? std::string_view{} : last.substr(dot);
}

std::string baseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// A redirect relative to the request's own address, as a file server answers it (no body).
void localRedirect(const Request& req, Response& res, std::string to) {
  if (!req.rawQuery.empty()) to += "?" + req.rawQuery;
  res.set(bhttp::field::location, to);
  res.result(301);
}

}  // namespace

namespace site {

void serveContent(const Request& req, Response& res, std::string_view name, std::string_view data) {
  if (res.find(bhttp::field::content_type) == res.end()) {
    auto type = typeByExtension(extensionOf(name));
    if (type.empty()) type = data.find('\0') == std::string_view::npos ? "text/plain; charset=utf-8"
                                                                        : "application/octet-stream";
    res.set(bhttp::field::content_type, type);
  }
  std::vector<Range> ranges;
  std::string_view rangeHeader = req.header("Range");
  // The files carry no modification time or entity tag, so an If-Range condition never holds.
  if (!rangeHeader.empty() && !req.hasHeader("If-Range")) {
    auto err = parseRanges(rangeHeader, data.size(), ranges);
    if (err != RangeError::none) {
      if (err == RangeError::noOverlap) res.set(bhttp::field::content_range, "bytes */" + std::to_string(data.size()));
      http::writeError(res, 416, err == RangeError::noOverlap ? "invalid range: failed to overlap" : "invalid range");
      return;
    }
    std::size_t sum = 0;
    for (auto& r : ranges) sum += r.length;
    if (sum > data.size()) ranges.clear();
  }
  res.set(bhttp::field::accept_ranges, "bytes");
  if (ranges.size() == 1) {
    res.result(206);
    res.set(bhttp::field::content_range, contentRange(ranges[0], data.size()));
    res.body().assign(data.substr(ranges[0].start, ranges[0].length));
  } else if (ranges.size() > 1) {
    std::uint8_t raw[15];
    crypto::randomBytes(raw);
    const std::string boundary = hexText(raw);
    std::string type(res[bhttp::field::content_type]);
    std::string body;
    for (std::size_t i = 0; i < ranges.size(); ++i) {
      body += (i ? "\r\n--" : "--") + boundary + "\r\n";
      body += "Content-Range: " + contentRange(ranges[i], data.size()) + "\r\n";
      body += "Content-Type: " + type + "\r\n\r\n";
      body.append(data.substr(ranges[i].start, ranges[i].length));
    }
    body += "\r\n--" + boundary + "--\r\n";
    res.result(206);
    res.set(bhttp::field::content_type, "multipart/byteranges; boundary=" + boundary);
    res.body() = std::move(body);
  } else {
    res.result(200);
    res.body().assign(data);
  }
}

}  // namespace site

http::Handler Site(const std::vector<EmbeddedFile>& files) {
  auto table = std::make_shared<std::map<std::string, std::string_view, std::less<>>>();
  for (const auto& f : files) (*table)["/" + std::string(f.name)] = f.data;
  return [table](Request& req, Response& res) -> boost::asio::awaitable<void> {
    res.set("X-Content-Type-Options", "nosniff");
    res.set("Referrer-Policy", "no-referrer");
    res.set("X-Frame-Options", "DENY");
    if (extensionOf(req.path) == ".mjs") res.set(bhttp::field::content_type, "text/javascript; charset=utf-8");

    std::string upath = req.path;
    if (upath.empty() || upath[0] != '/') upath.insert(upath.begin(), '/');
    if (upath.ends_with("/index.html")) {
      localRedirect(req, res, "./");
      co_return;
    }
    std::string name = http::cleanPath(upath);
    if (name.size() > 1 && name.back() == '/') name.pop_back();
    if (name == "/") {
      // The folder itself: its index page.
      auto it = table->find(std::string_view("/index.html"));
      if (it == table->end()) {
        http::writeError(res, 404, "404 page not found");
        co_return;
      }
      site::serveContent(req, res, "index.html", it->second);
      co_return;
    }
    auto it = table->find(name);
    if (it == table->end()) {
      http::writeError(res, 404, "404 page not found");
      co_return;
    }
    if (upath.back() == '/') {
      localRedirect(req, res, "../" + baseName(upath));
      co_return;
    }
    site::serveContent(req, res, name, it->second);
  };
}

http::Handler Site() { return Site(site::embeddedFiles()); }

}  // namespace kv

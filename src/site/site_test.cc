#include "site/site.h"

#include <gtest/gtest.h>

#include "http/testing.h"

namespace kv {
namespace {

using http::testing::header;

const std::string kBig(1000, 'x');
const std::vector<EmbeddedFile> kFiles = {
    {"big.txt", kBig},
    {"index.html", "<!doctype html><title>t</title>"},
    {"app.mjs", "export const a = 1;\n"},
    {"style.css", "body{}"},
    {"mark.svg", "<svg/>"},
    {"data.txt", "0123456789"},
};

http::Response get(std::string target, std::string method = "GET", std::vector<std::pair<std::string, std::string>> h = {}) {
  auto req = http::testing::makeRequest(std::move(method), std::move(target), std::move(h));
  return http::testing::call(Site(kFiles), *req);
}

TEST(Site, ServesFilesWithTypesAndSecurityHeaders) {
  struct Case {
    std::string target;
    unsigned status;
    std::string type, body, location;
  } cases[] = {
      {"/", 200, "text/html; charset=utf-8", "<!doctype html><title>t</title>", ""},
      {"/index.html", 301, "", "", "./"},
      {"/index.html?x=1", 301, "", "", "./?x=1"},
      {"/sub/index.html", 301, "", "", "./"},
      {"/app.mjs", 200, "text/javascript; charset=utf-8", "export const a = 1;\n", ""},
      {"/app.mjs?v=media4", 200, "text/javascript; charset=utf-8", "export const a = 1;\n", ""},
      {"/style.css?v=1", 200, "text/css; charset=utf-8", "body{}", ""},
      {"/mark.svg", 200, "image/svg+xml", "<svg/>", ""},
      {"/missing.mjs", 404, "text/plain; charset=utf-8", "404 page not found\n", ""},
      {"/app.mjs/", 301, "", "", "../app.mjs"},
      {"/nested/app.mjs", 404, "text/plain; charset=utf-8", "404 page not found\n", ""},
  };
  for (const auto& c : cases) {
    auto res = get(c.target);
    SCOPED_TRACE(c.target);
    EXPECT_EQ(res.result_int(), c.status);
    EXPECT_EQ(header(res, "Content-Type"), c.type);
    EXPECT_EQ(res.body(), c.body);
    EXPECT_EQ(header(res, "Location"), c.location);
    EXPECT_EQ(header(res, "X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(header(res, "Referrer-Policy"), "no-referrer");
    EXPECT_EQ(header(res, "X-Frame-Options"), "DENY");
    EXPECT_EQ(header(res, "Cache-Control"), "");
    EXPECT_EQ(header(res, "ETag"), "");
    EXPECT_EQ(header(res, "Last-Modified"), "");
  }
}

TEST(Site, ByteRanges) {
  struct Case {
    std::string range;
    unsigned status;
    std::string body, contentRange;
  } cases[] = {
      {"bytes=0-3", 206, "0123", "bytes 0-3/10"},
      {"bytes=7-", 206, "789", "bytes 7-9/10"},
      {"bytes=-2", 206, "89", "bytes 8-9/10"},
      {"bytes=5-100", 206, "56789", "bytes 5-9/10"},
      {"bytes=10-", 416, "invalid range: failed to overlap\n", "bytes */10"},
      {"bytes=3-1", 416, "invalid range\n", ""},
      {"items=0-1", 416, "invalid range\n", ""},
      {"bytes=0-9,0-9", 200, "0123456789", ""},  // more than the whole file: ignored
      {"bytes=-0", 416, "invalid range: failed to overlap\n", "bytes */10"},  // the last 0 bytes are nothing
      {"bytes=-0,2-3", 206, "23", "bytes 2-3/10"},
  };
  for (const auto& c : cases) {
    auto res = get("/data.txt", "GET", {{"Range", c.range}});
    SCOPED_TRACE(c.range);
    EXPECT_EQ(res.result_int(), c.status);
    EXPECT_EQ(res.body(), c.body);
    EXPECT_EQ(header(res, "Content-Range"), c.contentRange);
  }
  auto multi = get("/data.txt", "GET", {{"Range", "bytes=0-1,8-9"}});
  EXPECT_EQ(multi.result_int(), 206u);
  auto type = header(multi, "Content-Type");
  ASSERT_TRUE(type.starts_with("multipart/byteranges; boundary="));
  auto boundary = type.substr(type.find('=') + 1);
  EXPECT_EQ(multi.body(), "--" + boundary + "\r\nContent-Range: bytes 0-1/10\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n01"
                          "\r\n--" + boundary + "\r\nContent-Range: bytes 8-9/10\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n89"
                          "\r\n--" + boundary + "--\r\n");
  auto ifRange = get("/data.txt", "GET", {{"Range", "bytes=0-1"}, {"If-Range", "\"x\""}});
  EXPECT_EQ(ifRange.result_int(), 200u);
}

// Many one-byte ranges would make the multipart answer many times the file: past 200 ranges the header is
// ignored and the file is sent once.
TEST(Site, ManyRangesCannotMultiplyTheAnswer) {
  auto ranges = [](int n) {
    std::string h = "bytes=";
    for (int i = 0; i < n; ++i) h += (i ? "," : "") + std::to_string(i) + "-" + std::to_string(i);
    return h;
  };
  auto capped = get("/big.txt", "GET", {{"Range", ranges(201)}});
  EXPECT_EQ(capped.result_int(), 200u);
  EXPECT_EQ(capped.body(), kBig);
  auto served = get("/big.txt", "GET", {{"Range", ranges(200)}});
  EXPECT_EQ(served.result_int(), 206u);
  EXPECT_TRUE(header(served, "Content-Type").starts_with("multipart/byteranges; boundary="));
}

}  // namespace
}  // namespace kv

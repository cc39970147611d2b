#include "http/router.h"

#include <gtest/gtest.h>

#include "http/testing.h"

namespace kv::http {
namespace {

using testing::call;
using testing::header;
using testing::makeRequest;

// Each route answers with its own name and the {name} values it saw.
Router makeRouter() {
  Router r;
  auto named = [](std::string name) {
    return [name](Request& req, Response& res) -> asio::awaitable<void> {
      std::string body = name;
      for (auto key : {"room", "pair", "operation"})
        if (!req.pathValue(key).empty()) body += " " + std::string(key) + "=" + std::string(req.pathValue(key));
      res.body() = body;
      co_return;
    };
  };
  r.handle("/v1/rooms/{room}", named("rooms"));
  r.handle("/v1/pairs/{pair}", named("pairs"));
  r.handle("GET /healthz", named("health"));
  r.handle("GET /desktop/host.mjs", named("host"));
  r.handle("/desktop/", named("desktop"));
  r.handle("/", named("site"));
  r.handle("POST /native/{operation}", named("native"));
  return r;
}

TEST(Router, PatternTable) {
  Router router = makeRouter();
  struct Case {
    std::string method, target;
    unsigned status;
    std::string body, location;
  } cases[] = {
      {"GET", "/v1/rooms/abc", 200, "rooms room=abc", ""},
      {"PATCH", "/v1/rooms/abc", 200, "rooms room=abc", ""},
      {"GET", "/v1/rooms/a%2Fb", 200, "rooms room=a/b", ""},  // the value is unescaped
      {"GET", "/v1/rooms/a%20b?x=1", 200, "rooms room=a b", ""},
      {"GET", "/v1/rooms/", 200, "site", ""},                  // an empty segment is no {room}
      {"GET", "/v1/rooms/a/b", 200, "site", ""},
      {"DELETE", "/v1/pairs/p1", 200, "pairs pair=p1", ""},
      {"GET", "/healthz", 200, "health", ""},
      {"HEAD", "/healthz", 200, "health", ""},                 // GET serves HEAD
      {"POST", "/healthz", 200, "site", ""},                   // passed over for another method
      {"GET", "/healthz/", 200, "site", ""},
      {"GET", "/desktop/host.mjs", 200, "host", ""},
      {"POST", "/desktop/host.mjs", 200, "desktop", ""},
      {"GET", "/desktop/", 200, "desktop", ""},
      {"GET", "/desktop/app.mjs", 200, "desktop", ""},
      {"GET", "/desktop", 301, "", "/desktop/"},               // subtree redirect
      {"GET", "/desktop?x=1", 301, "", "/desktop/?x=1"},
      {"POST", "/native/info", 200, "native operation=info", ""},
      {"GET", "/native/info", 200, "site", ""},
      {"POST", "/native/", 200, "site", ""},
      {"GET", "/a/../healthz", 301, "", "/healthz"},           // unclean paths go to their clean form
      {"GET", "//healthz", 301, "", "/healthz"},
      {"GET", "/x/./y/?q=1", 301, "", "/x/y/?q=1"},
      {"GET", "/", 200, "site", ""},
  };
  for (const auto& c : cases) {
    auto req = makeRequest(c.method, c.target);
    auto res = call(router.handler(), *req);
    EXPECT_EQ(res.result_int(), c.status) << c.method << " " << c.target;
    if (c.status == 200) {
      EXPECT_EQ(res.body(), c.body) << c.method << " " << c.target;
    }
    EXPECT_EQ(header(res, "Location"), c.location) << c.method << " " << c.target;
  }
}

TEST(Router, RedirectBodyForGetOnly) {
  Router router = makeRouter();
  auto get = makeRequest("GET", "/desktop");
  auto res = call(router.handler(), *get);
  EXPECT_EQ(header(res, "Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(res.body(), "<a href=\"/desktop/\">Moved Permanently</a>.\n\n");
  auto post = makeRequest("POST", "/desktop");
  res = call(router.handler(), *post);
  EXPECT_EQ(res.result_int(), 301u);
  EXPECT_EQ(res.body(), "");
}

TEST(Router, NotFoundAndMethodNotAllowedWithoutCatchAll) {
  Router r;
  r.handle("GET /only", [](Request&, Response& res) -> asio::awaitable<void> { co_return; });
  auto miss = makeRequest("GET", "/other");
  auto res = call(r.handler(), *miss);
  EXPECT_EQ(res.result_int(), 404u);
  EXPECT_EQ(res.body(), "404 page not found\n");
  auto wrong = makeRequest("PUT", "/only");
  res = call(r.handler(), *wrong);
  EXPECT_EQ(res.result_int(), 405u);
  EXPECT_EQ(header(res, "Allow"), "GET, HEAD");
}

TEST(Router, MostSpecificWins) {
  Router r;
  auto name = [](std::string n) {
    return [n](Request&, Response& res) -> asio::awaitable<void> {
      res.body() = n;
      co_return;
    };
  };
  r.handle("/a/", name("subtree"));
  r.handle("/a/{x}", name("wildcard"));
  r.handle("/a/b", name("literal"));
  struct Case {
    std::string target, want;
  } cases[] = {{"/a/b", "literal"}, {"/a/c", "wildcard"}, {"/a/c/d", "subtree"}, {"/a/", "subtree"}};
  for (const auto& c : cases) {
    auto req = makeRequest("GET", c.target);
    EXPECT_EQ(call(r.handler(), *req).body(), c.want) << c.target;
  }
}

TEST(Query, FirstValueWithFormRules) {
  auto req = makeRequest("GET", "/x?role=1&role=0&a=%2B1&b=x+y&bad=%zz&c;d=1&e&after=");
  EXPECT_EQ(req->query("role"), "1");
  EXPECT_EQ(req->query("a"), "+1");
  EXPECT_EQ(req->query("b"), "x y");
  EXPECT_EQ(req->query("bad"), std::nullopt);
  EXPECT_EQ(req->query("c"), std::nullopt);
  EXPECT_EQ(req->query("e"), "");
  EXPECT_EQ(req->query("after"), "");
  EXPECT_EQ(req->query("missing"), std::nullopt);
}

TEST(Paths, Clean) {
  struct Case {
    std::string in, out;
  } cases[] = {{"", "/"},       {"/", "/"},         {"a", "/a"},         {"/a//b", "/a/b"}, {"/a/./b/", "/a/b/"},
               {"/a/../..", "/"}, {"/../x", "/x"}, {"/a/b/..", "/a"}, {"/a/", "/a/"}};
  for (const auto& c : cases) EXPECT_EQ(cleanPath(c.in), c.out) << c.in;
  // The check that lets clean paths through untouched agrees with the full cleaning.
  const char* paths[] = {"",     "/",   "//",   "a",        "/a",      "/a/",  "/a//",   "/a//b", "/.",   "/..",
                         "/./",  "/a/.", "/a/..", "/a/./b", "/a/../b", "/.a",  "/a.",    "/...",  "/a/..b/", "/a/b./c",
                         "/v1/rooms/abc", "/v1/rooms/abc/", "/%2e%2e/x"};
  for (std::string_view p : paths) EXPECT_EQ(isCleanPath(p), cleanPath(p) == p) << p;
}

}  // namespace
}  // namespace kv::http

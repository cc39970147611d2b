#pragma once
// A request router with the pattern rules of Go 1.22's ServeMux, for the subset the programs use:
//   "[METHOD ]/literal/{name}/…"   one non-empty segment per {name}, value unescaped
//   a pattern ending in "/"        the whole subtree below it
// A pattern with a method serves that method (GET also serves HEAD) and is tried before method-less
// patterns; among the patterns that match, the most specific wins. Paths that are not clean are redirected
// to their clean form, and "/x" to "/x/" when only the subtree "/x/" would serve it.
#include <boost/container/small_vector.hpp>
#include <string>
#include <vector>

#include "http/http.h"

namespace kv::http {

// What the server may do with a route's requests beyond calling its handler.
struct RouteOptions {
  // The handler answers without the body whenever it does not read it (it refuses before reading): such an
  // answer need not wait for a body that a client may send slowly or never (Request::answerBeforeBody).
  bool answerBeforeBody = false;
};

class Router {
 public:
  // Registers a handler; a malformed pattern is a programming error and throws.
  void handle(std::string_view pattern, Handler handler, RouteOptions options = {});

  asio::awaitable<void> serve(Request& req, Response& res) const;
  Handler handler() const;
  // The registered patterns, in registration order.
  std::vector<std::string> patterns() const;

 private:
  struct Segment {
    enum Kind { literal, wildcard } kind;
    std::string text;  // the literal, or the wildcard's name
  };
  // A path's unescaped segments; the programs' paths have a few, kept without an allocation of their own.
  using Segments = boost::container::small_vector<std::string, 6>;
  struct Route {
    std::string pattern;  // as registered
    std::string method;  // empty: every method
    std::vector<Segment> segments;
    bool subtree = false;
    Handler handler;
    RouteOptions options;
  };

  // Best route in one method group for the given segments, or nullptr.
  const Route* match(std::string_view method, const Segments& segs, bool anyMethod) const;
  const Route* find(std::string_view method, const Segments& segs) const;
  static bool matches(const Route& r, const Segments& segs);
  static bool exact(const Route* r, std::string_view path);

  std::vector<Route> routes_;
};

}  // namespace kv::http

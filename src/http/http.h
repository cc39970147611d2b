#pragma once
// The request and response types every handler of the programs sees, and the helpers that write the
// standard answers.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kv::http {

namespace asio = boost::asio;
namespace beast = boost::beast;

using Fields = beast::http::fields;
using Response = beast::http::response<beast::http::string_body>;

struct BodyResult {
  enum Status { ok, tooLarge, failed };
  Status status = failed;
  std::string body;
};

class Request {
 public:
  std::string method;       // as sent; methods are case-sensitive
  std::string target;       // the request target as sent
  std::string path;         // the decoded path
  std::string escapedPath;  // the path as sent (percent escapes kept)
  std::string rawQuery;     // the text after "?", without it
  Fields headers;
  unsigned version = 11;
  // The TCP peer's IP address as text (empty when unknown); it points into the connection, which outlives
  // its requests.
  std::string_view remoteAddress;
  // The router pattern that took the request, as registered (e.g. "/v1/rooms/{room}"); empty when the router
  // answered itself. It points into the router, which outlives its requests.
  std::string_view route;
  // Set by the router for a route whose answers never depend on a body they did not read: such an answer
  // goes out at once, and the connection closes after it rather than wait for that body to arrive.
  bool answerBeforeBody = false;

  // First value of a header, or empty.
  std::string_view header(std::string_view name) const;
  bool hasHeader(std::string_view name) const;
  // The Host header as received (port included).
  std::string_view host() const { return header("Host"); }
  // First value of a query parameter, parsed the way browsers and Go servers do ("+" is a space, pairs
  // with a ";" or a bad escape are dropped); nullopt when absent.
  std::optional<std::string> query(std::string_view name) const;

  // The decoded value of a {name} segment of the matched pattern, or empty.
  std::string_view pathValue(std::string_view name) const;
  void setPathValue(std::string name, std::string value);

  // Reads the whole body, refusing more than limit bytes. A body is read at most once.
  asio::awaitable<BodyResult> readBody(std::size_t limit);
  // Completes when the client has gone away (closed or reset its connection). Never completes otherwise;
  // meant to be raced against other waits.
  asio::awaitable<void> clientGone();

  // Nothing is to be written for this request: the connection is closed instead.
  void abandon() { abandoned_ = true; }
  bool abandoned() const { return abandoned_; }

  // Another protocol takes the connection over once the handler returns (a WebSocket upgrade): the server
  // writes no answer and runs it on the connection's socket, with no deadline of its own, until it
  // completes; then the connection closes. Closing the server still closes the socket under it.
  using Takeover = std::function<asio::awaitable<void>(asio::ip::tcp::socket&, const Request&)>;
  void takeOver(Takeover takeover) { takeover_ = std::move(takeover); }
  const Takeover& takeover() const { return takeover_; }

  // Set by the server, or by tests that call handlers directly.
  std::function<asio::awaitable<BodyResult>(std::size_t)> bodyReader;
  std::function<asio::awaitable<void>()> goneWaiter;

 private:
  std::vector<std::pair<std::string, std::string>> params_;
  bool abandoned_ = false;
  Takeover takeover_;
};

using Handler = std::function<asio::awaitable<void>(Request&, Response&)>;

// Sets a header, replacing earlier values.
inline void setHeader(Response& res, std::string_view name, std::string_view value) {
  res.set(name, value);
}

// The plain-text error form: Content-Type text/plain, nosniff, the message and a line feed.
void writeError(Response& res, unsigned status, std::string_view message);

// A redirect as Go's http.Redirect writes it (Location, and a short HTML body for GET).
void writeRedirect(const Request& req, Response& res, std::string url, unsigned status);

// Decodes %XX escapes; nullopt on a malformed escape. With plusIsSpace, "+" decodes to a space.
std::optional<std::string> unescape(std::string_view text, bool plusIsSpace = false);
// Escapes a decoded path for a Location header.
std::string escapePath(std::string_view path);
// Cleans a URL path: one leading "/", no "." or ".." segments, no doubled slashes; a trailing "/" is kept.
std::string cleanPath(std::string_view path);
// Whether cleanPath would return the path unchanged.
bool isCleanPath(std::string_view path);

// The standard reason phrase of a status code.
std::string_view statusText(unsigned status);

// HTTP date of a moment, as the Date header carries it.
std::string httpDate(std::chrono::system_clock::time_point t);

}  // namespace kv::http

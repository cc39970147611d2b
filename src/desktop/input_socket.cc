#include "desktop/input_socket.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>
#include <algorithm>
#include <optional>

#include "base/base64.h"

namespace kv::desktop {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace json = boost::json;
using asio::ip::tcp;

namespace {
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// The page sends its hello as soon as the channel opens.
constexpr auto kHelloTimeout = std::chrono::seconds(3);
// Between batches the channel may rest for as long as nobody touches the viewer; pings keep finding out
// whether the page is still there.
constexpr auto kIdleTimeout = std::chrono::seconds(40);
}  // namespace

struct InputSockets::Channel : std::enable_shared_from_this<InputSockets::Channel> {
  explicit Channel(tcp::socket& socket) : ws(socket), timer(socket.get_executor()), closeDone(socket.get_executor()) {}
  websocket::stream<tcp::socket&> ws;
  asio::steady_timer timer;      // the hello's deadline
  asio::steady_timer closeDone;  // cancelled when the close handshake has ended
  // Touched only on the connection's executor.
  bool hello = false;    // the key and the session have been accepted
  bool busy = false;     // a batch is being injected
  bool closeAfter = false;
  bool closing = false;
  bool closed = false;
  bool ended = false;    // the coroutine is gone, and the socket with it
  std::string id;        // the session served; fixed before the channel is listed

  // Starts the close handshake, once. The coroutine waits for it to end before it lets go of the socket.
  void close(websocket::close_code code) {
    if (ended || closing) return;
    closing = true;
    ws.async_close(code, [self = shared_from_this()](beast::error_code) {
      self->closed = true;
      self->closeDone.cancel();
    });
  }
  // The session ended: a batch in progress still gets its answer first.
  void sessionEnded() {
    if (busy) closeAfter = true;
    else close(websocket::close_code::normal);
  }
};

InputSockets::InputSockets(InputSession& session) : session_(session) {
  session_.onEnd([this](const std::string& id) { sessionEnded(id); });
}

InputSockets::~InputSockets() { session_.onEnd(nullptr); }

bool InputSockets::ownSession(const Channel& channel, std::string_view id) { return !id.empty() && id == channel.id; }

void InputSockets::sessionEnded(const std::string& id) {
  std::lock_guard lock(mu_);
  for (auto& channel : channels_)
    if (channel->id == id) asio::post(channel->ws.get_executor(), [channel] { channel->sessionEnded(); });
}

void InputSockets::add(const std::shared_ptr<Channel>& channel) {
  std::lock_guard lock(mu_);
  channels_.push_back(channel);
}

void InputSockets::remove(const Channel* channel) {
  std::lock_guard lock(mu_);
  std::erase_if(channels_, [channel](const auto& c) { return c.get() == channel; });
}

void InputSockets::clear() {
  std::lock_guard lock(mu_);
  channels_.clear();
}

void InputSockets::sweep() {
  std::vector<std::shared_ptr<Channel>> open;
  {
    std::lock_guard lock(mu_);
    open = channels_;
  }
  if (open.empty()) return;
  const std::string current = session_.currentId();
  for (auto& channel : open) {
    // The id is written before the channel is added and never changes afterwards.
    if (channel->id == current) continue;
    asio::post(channel->ws.get_executor(), [channel] { channel->sessionEnded(); });
  }
}

namespace {

std::string statusMessage(unsigned status) { return "{\"status\":" + std::to_string(status) + "}"; }

// The hello's two members; false when it is not an object of texts.
bool readHello(std::string_view text, std::string& key, std::string& id) {
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec || !v.is_object()) return false;
  for (const auto& [name, member] : v.as_object()) {
    std::string* out = name == "key" ? &key : name == "id" ? &id : nullptr;
    if (!out || member.is_null()) continue;
    if (!member.is_string()) return false;
    *out = std::string(member.as_string());
  }
  return true;
}

struct Shared {
  BridgeContext context;
  std::shared_ptr<InputSockets> sockets;
  std::optional<WorkPool::Lane> lane;  // the channels' batches, one at a time, off the I/O threads
};

// Runs work on the channels' lane, or here when there is no work pool (tests).
template <class Work>
asio::awaitable<void> onLane(const Shared& s, Work work) {
  if (s.lane) co_await WorkPool::run(*s.lane, std::move(work));
  else work();
}

// The hello's answer: 204 when the key is this run's and the id names the current control session.
asio::awaitable<unsigned> admit(const Shared& s, std::string_view text, std::string& id) {
  std::string key;
  if (!readHello(text, key, id)) co_return 400;
  bool keyOk = key.size() == s.context.desktopKey.size() && constantTimeEqual(key, s.context.desktopKey);
  // The key is no longer needed; the hello's text is the caller's to drop.
  std::fill(key.begin(), key.end(), '\0');
  if (!keyOk) co_return 403;
  bool active = false;
  // An empty batch injects nothing and is accepted only within the named control session.
  co_await onLane(s, [&] { active = !id.empty() && s.context.session->apply(id, {}).empty(); });
  co_return active ? 204 : 409;
}

// One batch, answered as "input" answers it; 409 with foreign set when it names another session than the
// channel's own.
asio::awaitable<unsigned> batch(const Shared& s, const InputSockets::Channel& channel, std::string_view text,
                                bool& foreign) {
  NativeRequest request;
  if (!decodeNativeRequest(text, request)) co_return 400;
  foreign = !InputSockets::ownSession(channel, request.id);
  if (foreign) co_return 409;
  http::Response res;
  co_await onLane(s, [&] { runNativeOperation(s.context, "input", request, res); });
  co_return res.result_int();
}

beast::http::request<beast::http::empty_body> upgradeRequest(const http::Request& req) {
  beast::http::request<beast::http::empty_body> up;
  up.method_string(req.method);
  up.target(req.target);
  up.version(req.version);
  for (const auto& field : req.headers) up.insert(field.name_string(), field.value());
  return up;
}

// The channel from the handshake on, until it fails or a close has been started.
asio::awaitable<void> runChannel(const Shared& s, InputSockets::Channel& channel, const http::Request& req) {
  auto& ws = channel.ws;
  ws.set_option(websocket::stream_base::timeout{kHelloTimeout, kIdleTimeout, true});
  ws.set_option(websocket::stream_base::decorator([](websocket::response_type& res) {
    res.set(beast::http::field::server, "Korvelin");  // rather than the library's name and version
    res.set("X-Content-Type-Options", "nosniff");
    res.set("Cache-Control", "no-store");
  }));
  ws.read_message_max(kMaxNativeBody);
  ws.text(true);
  auto [ec] = co_await ws.async_accept(upgradeRequest(req), kTuple);
  if (ec) co_return;

  // A channel that never says hello is cut off, as a request whose header never ends would be.
  channel.timer.expires_after(kHelloTimeout);
  channel.timer.async_wait([weak = channel.weak_from_this()](boost::system::error_code wec) {
    auto c = weak.lock();
    if (wec || !c || c->hello || c->ended) return;
    boost::system::error_code ignored;
    c->ws.next_layer().close(ignored);
  });

  beast::flat_buffer buffer;
  std::tie(ec, std::ignore) = co_await ws.async_read(buffer, kTuple);
  if (ec) co_return;
  channel.hello = true;
  channel.timer.cancel();
  std::string hello = beast::buffers_to_string(buffer.data());
  buffer.consume(buffer.size());
  std::string id;
  const unsigned admitted = co_await admit(s, hello, id);
  std::fill(hello.begin(), hello.end(), '\0');
  if (!ws.next_layer().is_open()) co_return;
  std::tie(ec, std::ignore) = co_await ws.async_write(asio::buffer(statusMessage(admitted)), kTuple);
  if (ec) co_return;
  if (admitted != 204) {
    channel.close(admitted == 403 ? websocket::close_code::policy_error : websocket::close_code::normal);
    co_return;
  }
  channel.id = id;
  s.sockets->add(channel.shared_from_this());
  // The session may have ended between the hello's check and the listing.
  s.sockets->sweep();

  for (;;) {
    std::tie(ec, std::ignore) = co_await ws.async_read(buffer, kTuple);
    if (ec) co_return;  // closed by the page or after the session's end, cut off, or oversized (closed with 1009)
    const std::string text = beast::buffers_to_string(buffer.data());
    buffer.consume(buffer.size());
    channel.busy = true;
    bool foreign = false;
    const unsigned status = co_await batch(s, channel, text, foreign);
    channel.busy = false;
    std::tie(ec, std::ignore) = co_await ws.async_write(asio::buffer(statusMessage(status)), kTuple);
    if (ec) co_return;
    if (foreign) {
      channel.close(websocket::close_code::policy_error);
      co_return;
    }
    if (channel.closeAfter) channel.close(websocket::close_code::normal);
  }
}

asio::awaitable<void> serveChannel(std::shared_ptr<const Shared> s, tcp::socket& socket, const http::Request& req) {
  auto channel = std::make_shared<InputSockets::Channel>(socket);
  co_await runChannel(*s, *channel, req);
  if (channel->closing && !channel->closed) {
    // The close handshake still uses the socket; it ends within the handshake time-out, or at once when
    // the server closes the socket.
    channel->closeDone.expires_at(asio::steady_timer::time_point::max());
    co_await channel->closeDone.async_wait(kTuple);
  }
  channel->ended = true;
  channel->timer.cancel();
  s->sockets->remove(channel.get());
}

}  // namespace

http::Handler InputSocket(BridgeContext context, std::shared_ptr<InputSockets> sockets, http::Handler other) {
  auto s = std::make_shared<Shared>();
  if (context.work) s->lane = context.work->lane();
  s->context = std::move(context);
  s->sockets = std::move(sockets);
  std::shared_ptr<const Shared> shared = s;
  return [shared, other = std::move(other)](http::Request& req, http::Response& res) -> asio::awaitable<void> {
    if (!websocket::is_upgrade(upgradeRequest(req))) {
      co_await other(req, res);
      co_return;
    }
    if (req.header("Origin") != shared->context.windowOrigin) {
      res.result(403);
      res.body().clear();
      co_return;
    }
    req.takeOver([shared](tcp::socket& socket, const http::Request& r) { return serveChannel(shared, socket, r); });
  };
}

void inputChannelOffer(const BridgeContext&, const NativeRequest&, http::Response& res) {
  json::object o;
  o["path"] = kInputSocketPath;
  o["version"] = kInputSocketVersion;
  res.result(200);
  res.set(beast::http::field::content_type, "application/json");
  res.body() = json::serialize(o) + "\n";
}

}  // namespace kv::desktop

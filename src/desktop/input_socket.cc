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
#include <deque>
#include <optional>
#include <thread>

#include "base/base64.h"
#include "desktop/capture.h"
#include "desktop/screen_stream.h"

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

// A screen stream's thread and what it uses. Its messages reach the channel only while `open`.
struct StreamRun {
  std::unique_ptr<ScreenSource> source;
  std::unique_ptr<RectEncoder> encoder;
  std::unique_ptr<ScreenStream> stream;
  std::thread thread;
  int boxWidth = 0, boxHeight = 0;
  ScreenStream::Options options;
  std::mutex mu;
  bool open = true;  // under mu

  // Ends the stream and waits for its thread; nothing is handed to the channel afterwards.
  void stop() {
    {
      std::lock_guard lock(mu);
      open = false;
    }
    if (stream) stream->stop();
    if (thread.joinable()) thread.join();
  }
  ~StreamRun() { stop(); }
};

struct InputSockets::Channel : std::enable_shared_from_this<InputSockets::Channel> {
  explicit Channel(tcp::socket& socket)
      : ws(socket), executor(socket.get_executor()), timer(socket.get_executor()), closeDone(socket.get_executor()) {}
  websocket::stream<tcp::socket&> ws;
  // The socket's, kept here: other threads post to the channel (a sweep, the session's end, the screen
  // stream) also after the connection has let go of its socket, which ws refers to.
  asio::any_io_executor executor;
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
  // The screen channel's messages waiting to go out (the input channel answers in its own loop).
  std::deque<std::pair<std::vector<std::uint8_t>, bool>> outbox;  // bytes, binary
  bool writing = false;
  bool draining = false;  // the stream has stopped: messages it handed over before are dropped
  std::unique_ptr<StreamRun> stream;  // the screen channel's; set before the channel is listed

  // Sends a message after those before it; a close asked for meanwhile waits for the last one.
  void queue(std::vector<std::uint8_t> bytes, bool binary) {
    if (ended || closing || draining) return;
    outbox.emplace_back(std::move(bytes), binary);
    if (!writing) writeNext();
  }
  void writeNext() {
    if (outbox.empty() || ended || closing) {
      writing = false;
      if (closeAfter) close(websocket::close_code::normal);
      return;
    }
    writing = true;
    ws.binary(outbox.front().second);
    ws.async_write(asio::buffer(outbox.front().first), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      self->outbox.pop_front();
      if (ec) {
        self->writing = false;
        self->outbox.clear();
        return;
      }
      self->writeNext();
    });
  }

  // Starts the close handshake, once. The coroutine waits for it to end before it lets go of the socket.
  void close(websocket::close_code code) {
    if (ended || closing) return;
    closing = true;
    ws.async_close(code, [self = shared_from_this()](beast::error_code) {
      self->closed = true;
      self->closeDone.cancel();
    });
  }
  // The session ended: a batch in progress still gets its answer first, queued messages go first.
  void sessionEnded() {
    if (busy || writing) closeAfter = true;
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
    if (channel->id == id) asio::post(channel->executor, [channel] { channel->sessionEnded(); });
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
  std::vector<std::shared_ptr<Channel>> open;
  {
    std::lock_guard lock(mu_);
    open.swap(channels_);
  }
  for (auto& channel : open)
    if (channel->stream) channel->stream->stop();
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
    asio::post(channel->executor, [channel] { channel->sessionEnded(); });
  }
}

namespace {

std::string statusMessage(unsigned status) { return "{\"status\":" + std::to_string(status) + "}"; }

struct Hello {
  std::string key, id;
  std::int64_t width = 0, height = 0;  // the screen channel's box; 0 when absent or not an integer
  bool zlib = false;                    // "encodings" names 5: both pages take the deflate stream
};

// The hello's members; false when it is not an object, or its key or id is not a text.
bool readHello(std::string_view text, Hello& hello) {
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec || !v.is_object()) return false;
  for (const auto& [name, member] : v.as_object()) {
    if (name == "width" || name == "height") {
      if (member.is_int64()) (name == "width" ? hello.width : hello.height) = member.as_int64();
      continue;
    }
    if (name == "encodings") {
      // The encodings beyond the first version's that both pages take; unknown ones are for newer programs.
      if (member.is_array())
        for (const auto& e : member.as_array()) hello.zlib |= e.is_int64() && e.as_int64() == int(RectEncoding::zlib);
      continue;
    }
    std::string* out = name == "key" ? &hello.key : name == "id" ? &hello.id : nullptr;
    if (!out || member.is_null()) continue;
    if (!member.is_string()) return false;
    *out = std::string(member.as_string());
  }
  return true;
}

enum class Route { input, screen };

struct Shared {
  BridgeContext context;
  std::shared_ptr<InputSockets> sockets;
  std::optional<WorkPool::Lane> lane;  // the channels' batches, one at a time, off the I/O threads
  Route route = Route::input;
};

// Runs work on the channels' lane, or here when there is no work pool (tests).
template <class Work>
asio::awaitable<void> onLane(const Shared& s, Work work) {
  if (s.lane) co_await WorkPool::run(*s.lane, std::move(work));
  else work();
}

// The screen channel's admission after the key: the session of any kind, the box, then whether the screen
// can be captured now. Leaves the stream's parts in `run` when it answers 204.
unsigned admitScreen(const Shared& s, const Hello& hello, StreamRun& run, std::uint64_t& generation) {
  generation = s.context.session->activeGeneration(hello.id);
  if (generation == 0) return 409;
  if (!captureBoxValid(hello.width, hello.height)) return 400;
  run.boxWidth = int(hello.width), run.boxHeight = int(hello.height);
  if (s.context.screenSource) run.source = s.context.screenSource();
  if (s.context.rectEncoder) run.encoder = s.context.rectEncoder();
  int sw = 0, sh = 0;
  if (!run.source || !run.encoder || !run.source->available(sw, sh) ||
      !fitCapture(int(hello.width), int(hello.height), sw, sh).ok())
    return 410;
  if (hello.zlib && run.encoder->deflates()) run.options.lossless = RectEncoding::zlib;
  return 204;
}

// The hello's answer: 204 when the key is this run's and the id names the session the route serves (the
// current control session for input, any current session for the screen).
asio::awaitable<unsigned> admit(const Shared& s, std::string_view text, std::string& id, StreamRun& run,
                                std::uint64_t& generation) {
  Hello hello;
  if (!readHello(text, hello)) co_return 400;
  id = hello.id;
  bool keyOk = hello.key.size() == s.context.desktopKey.size() && constantTimeEqual(hello.key, s.context.desktopKey);
  // The key is no longer needed; the hello's text is the caller's to drop.
  std::fill(hello.key.begin(), hello.key.end(), '\0');
  if (!keyOk) co_return 403;
  unsigned status = 409;
  if (s.route == Route::screen) {
    co_await onLane(s, [&] { status = admitScreen(s, hello, run, generation); });
    co_return status;
  }
  // An empty batch injects nothing and is accepted only within the named control session.
  co_await onLane(s, [&] { status = !id.empty() && s.context.session->apply(id, {}).empty() ? 204 : 409; });
  co_return status;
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

// What the page may send on the screen channel; false when the message is not an object.
struct ScreenNote {
  std::optional<std::uint32_t> ack;
  bool refresh = false;
  std::optional<std::string> id;
};
bool readScreenNote(std::string_view text, ScreenNote& note) {
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec || !v.is_object()) return false;
  for (const auto& [name, member] : v.as_object()) {
    if (name == "ack" && member.is_int64() && member.as_int64() > 0 && member.as_int64() <= std::int64_t{UINT32_MAX})
      note.ack = std::uint32_t(member.as_int64());
    else if (name == "refresh") note.refresh = member.is_bool() && member.as_bool();
    else if (name == "id" && member.is_string()) note.id = std::string(member.as_string());
  }
  return true;
}

// The screen channel after its 204: the stream's thread pushes, this loop reads acknowledgements, until
// the page closes, the session ends or the stream fails.
asio::awaitable<void> serveScreen(const Shared& s, InputSockets::Channel& channel, std::unique_ptr<StreamRun> run,
                                  std::uint64_t generation, beast::flat_buffer& buffer) {
  auto& ws = channel.ws;
  ws.auto_fragment(false);  // one frame per update: the page's reader need not join pieces
  ws.read_message_max(4096);
  StreamRun* r = run.get();
  std::weak_ptr<InputSockets::Channel> weak = channel.weak_from_this();
  auto executor = channel.executor;
  // From the stream's thread: each message is handed to the channel's executor, in order.
  auto send = [r, weak, executor](std::vector<std::uint8_t> bytes) {
    std::lock_guard lock(r->mu);
    if (!r->open) return;
    asio::post(executor, [weak, bytes = std::move(bytes)]() mutable {
      if (auto c = weak.lock()) c->queue(std::move(bytes), true);
    });
  };
  r->stream = std::make_unique<ScreenStream>(*r->source, *r->encoder, r->boxWidth, r->boxHeight, send, r->options);
  // Large updates are encoded in bands side by side, on up to three more threads.
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  for (unsigned i = 1; i < std::min(cores, 4u); ++i)
    if (auto more = s.context.rectEncoder()) r->stream->addEncoder(std::move(more));
  channel.stream = std::move(run);
  s.sockets->add(channel.shared_from_this());
  InputSession* session = s.context.session;
  // The stream ends by itself when the session does (its generation moves on) or its source fails; the
  // channel then closes once what was queued has gone.
  r->thread = std::thread([r, session, generation, weak, executor] {
    r->stream->run([session, generation] { return session->generation() == generation; });
    std::lock_guard lock(r->mu);
    if (!r->open) return;
    asio::post(executor, [weak] {
      if (auto c = weak.lock()) c->sessionEnded();
    });
  });
  s.sockets->sweep();  // the session may have ended between the hello's check and the listing

  unsigned refused = 0;
  for (;;) {
    auto [ec, n] = co_await ws.async_read(buffer, kTuple);
    if (ec) break;
    const std::string text = beast::buffers_to_string(buffer.data());
    buffer.consume(buffer.size());
    ScreenNote note;
    const bool read = ws.got_text() && readScreenNote(text, note);
    refused = !read ? 400 : note.id && !InputSockets::ownSession(channel, *note.id) ? 409 : 0;
    if (refused) break;
    if (note.ack) r->stream->ack(*note.ack);
    if (note.refresh) r->stream->refresh();
  }
  // The thread's last round may be an encoding: it is waited for on the lane, not on an I/O thread.
  co_await onLane(s, [r] { r->stop(); });
  channel.draining = true;
  channel.outbox.erase(channel.outbox.begin() + (channel.writing ? 1 : 0), channel.outbox.end());
  // Nothing is queued any more; the write under way ends (the socket is still ours until it has).
  asio::steady_timer pause(channel.executor);
  while (channel.writing) {
    pause.expires_after(std::chrono::milliseconds(5));
    co_await pause.async_wait(kTuple);
  }
  if (refused && !channel.closing && !channel.ended) {
    ws.text(true);
    auto [ec, n] = co_await ws.async_write(asio::buffer(statusMessage(refused)), kTuple);
    if (!ec) channel.close(refused == 409 ? websocket::close_code::policy_error : websocket::close_code::normal);
  }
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
  auto run = std::make_unique<StreamRun>();
  std::uint64_t generation = 0;
  const unsigned admitted = co_await admit(s, hello, id, *run, generation);
  std::fill(hello.begin(), hello.end(), '\0');
  if (!ws.next_layer().is_open()) co_return;
  std::tie(ec, std::ignore) = co_await ws.async_write(asio::buffer(statusMessage(admitted)), kTuple);
  if (ec) co_return;
  if (admitted != 204) {
    channel.close(admitted == 403 ? websocket::close_code::policy_error : websocket::close_code::normal);
    co_return;
  }
  channel.id = id;
  if (s.route == Route::screen) {
    co_await serveScreen(s, channel, std::move(run), generation, buffer);
    co_return;
  }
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

http::Handler socketRoute(Route route, BridgeContext context, std::shared_ptr<InputSockets> sockets, http::Handler other) {
  auto s = std::make_shared<Shared>();
  if (context.work) s->lane = context.work->lane();
  s->context = std::move(context);
  s->sockets = std::move(sockets);
  s->route = route;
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

}  // namespace

http::Handler InputSocket(BridgeContext context, std::shared_ptr<InputSockets> sockets, http::Handler other) {
  return socketRoute(Route::input, std::move(context), std::move(sockets), std::move(other));
}

http::Handler ScreenSocket(BridgeContext context, std::shared_ptr<InputSockets> sockets, http::Handler other) {
  return socketRoute(Route::screen, std::move(context), std::move(sockets), std::move(other));
}

}  // namespace kv::desktop

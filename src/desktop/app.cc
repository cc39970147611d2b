#include "desktop/app.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/strand.hpp>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>

#include "desktop/input_socket.h"
#include "desktop/screen_stream.h"
#include "http/service.h"
#include "http/router.h"
#include "relay/relay.h"
#include "site/site.h"

namespace kv::desktop {
namespace desktop_assets {
const std::vector<EmbeddedFile>& embeddedFiles();
}

namespace asio = boost::asio;

std::string_view hostModule(std::string_view name) {
  for (const auto& f : desktop_assets::embeddedFiles())
    if (f.name == name) return f.data;
  return {};
}

std::vector<std::string_view> hostModuleNames() {
  std::vector<std::string_view> names;
  for (const auto& f : desktop_assets::embeddedFiles()) names.push_back(f.name);
  return names;
}

http::Handler HostGuard(std::string localAddress, http::Handler next) {
  return [localAddress = std::move(localAddress), next = std::move(next)](
             http::Request& req, http::Response& res) -> asio::awaitable<void> {
    if (req.header("Host") != localAddress || req.headers.count(boost::beast::http::field::host) != 1) {
      res.result(403);
      res.body().clear();
      co_return;
    }
    res.set("X-Content-Type-Options", "nosniff");
    res.set("Cache-Control", "no-store");
    co_await next(req, res);
  };
}

http::ServerOptions localServerOptions() {
  http::ServerOptions o;
  o.readHeaderTimeout = std::chrono::seconds(3);
  o.readTimeout = std::chrono::seconds(8);
  o.writeTimeout = std::chrono::seconds(20);
  o.idleTimeout = std::chrono::seconds(40);
  o.maxHeaderBytes = 16384;
  return o;
}

namespace {

// Serves the site with "/desktop" taken off the front of the path.
http::Handler stripDesktop(http::Handler site) {
  return [site = std::move(site)](http::Request& req, http::Response& res) -> asio::awaitable<void> {
    constexpr std::string_view prefix = "/desktop";
    if (!req.path.starts_with(prefix) ||
        (!req.escapedPath.empty() && !req.escapedPath.starts_with(prefix))) {
      http::writeError(res, 404, "404 page not found");
      co_return;
    }
    req.path.erase(0, prefix.size());
    if (!req.escapedPath.empty()) req.escapedPath.erase(0, prefix.size());
    co_await site(req, res);
  };
}

http::Handler serveHostModule(std::string_view source) {
  return [source](http::Request&, http::Response& res) -> asio::awaitable<void> {
    res.result(200);
    res.set(boost::beast::http::field::content_type, "text/javascript; charset=utf-8");
    res.body() = std::string(source);
    co_return;
  };
}

// Runs registered clean-ups in the reverse order of registration when it goes out of scope.
class Cleanups {
 public:
  void add(std::function<void()> f) { steps_.push_back(std::move(f)); }
  ~Cleanups() {
    for (auto it = steps_.rbegin(); it != steps_.rend(); ++it) (*it)();
  }

 private:
  std::vector<std::function<void()>> steps_;
};

// Calls tick every period until stopped.
class TickLoop {
 public:
  TickLoop(std::function<void()> tick, std::chrono::milliseconds period)
      : thread_([this, tick = std::move(tick), period] {
          std::unique_lock lock(mu_);
          while (!cv_.wait_for(lock, period, [this] { return stopped_; })) {
            lock.unlock();
            tick();
            lock.lock();
          }
        }) {}
  void stop() {
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  ~TickLoop() { stop(); }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
  std::thread thread_;
};

std::filesystem::path utf8Path(const std::string& s) {
  return std::filesystem::path(std::u8string(s.begin(), s.end()));
}

}  // namespace

// One context run by two threads.
LocalServer::LocalServer() : service_(1, 2) {}

LocalServer::~LocalServer() {
  closeServer();
  closeListener();
}

bool LocalServer::listen() {
  std::string error;
  listener_ = service_.listen("127.0.0.1:0", error);
  if (!listener_ || !listener_->port()) return false;
  localAddress_ = "127.0.0.1:" + std::to_string(listener_->port());
  return true;
}

void LocalServer::start(BridgeContext context) {
  context.windowOrigin = windowOrigin();
  work_ = std::make_unique<WorkPool>(6);  // one thread for each lane of the bridge and of the two channels
  context.work = work_.get();
  router_ = std::make_unique<http::Router>();
  http::Router& router = *router_;
  if (context.session) inputSockets_ = std::make_shared<InputSockets>(*context.session);
  relay_ = relay::Relay::New({}, "", relay::systemClock(service_.context().get_executor()));
  relay_->Register(router);
  // The relay's health answer, as the signal program gives it: the pages' relay check asks for it, and the
  // host page offers this very relay for tests on one machine.
  router.handle("GET /healthz", [](http::Request&, http::Response& res) -> asio::awaitable<void> {
    res.result(204);
    co_return;
  });
  for (const auto& f : desktop_assets::embeddedFiles())
    router.handle("GET /desktop/" + std::string(f.name), serveHostModule(f.data));
  router.handle("/desktop/", stripDesktop(Site()));
  router.handle("/", Site());
  if (inputSockets_) {
    router.handle("GET " + std::string(kInputSocketPath), InputSocket(context, inputSockets_, Site()));
    if (context.screenSource && context.rectEncoder)
      router.handle("GET " + std::string(kScreenSocketPath), ScreenSocket(context, inputSockets_, Site()));
  }
  router.handle("POST /native/{operation}", NativeBridge(std::move(context)));
  listener_->serve(HostGuard(localAddress_, router.handler()), localServerOptions());
  service_.start();
}

void LocalServer::closeServer() {
  // Once nothing runs any more, the relay lets go of its timers and rooms; then the listener and the context
  // go, and with the context every coroutine still on it (a parked long poll, a cut-off native call): they
  // refer to the router, the relay and the bridge's objects, which all still exist.
  service_.close([this] {
    if (work_) work_->stop();  // a capture or write under way finishes; nothing new starts
    if (relay_) relay_->close();
    if (inputSockets_) inputSockets_->clear();
  });
}

void LocalServer::sweepInputSockets() {
  if (inputSockets_) inputSockets_->sweep();
}

void LocalServer::closeListener() {
  if (listener_) listener_->close();
}

int runDesktop(const Platform& platform) {
  Cleanups cleanups;
  auto server = std::make_shared<LocalServer>();
  if (!server->listen()) {
    platform.errors.show(kListenFailed);
    return platform.errors.failureStatus();
  }
  cleanups.add([server] { server->closeListener(); });

  Folders folders = platform.folders.folders();
  if (folders.roaming.empty()) {
    platform.errors.show(kDataFolderFailed);
    return platform.errors.failureStatus();
  }

  std::array<std::uint8_t, 32> keyBytes{};
  if (!crypto::randomBytes(keyBytes)) {
    platform.errors.show(kKeyFailed);
    return platform.errors.failureStatus();
  }
  std::string desktopKey = base64Encode(keyBytes);
  wipe(keyBytes);

  // The session outlives this function: the hotkey watcher keeps a reference until the process ends.
  auto session = std::make_shared<InputSession>(platform.machine, platform.input);
  auto gate = std::make_shared<CaptureGate>();
  cleanups.add([session] { session->stop(); });

  std::string local = folders.local.empty() ? folders.roaming : folders.local;
  auto profiles = std::make_shared<ProfileStore>(platform.secrets, platform.folders, utf8Path(local) / "Korvelin" / "pairing.dat");

  auto registered = std::make_shared<std::promise<bool>>();
  std::future<bool> hotkeyResult = registered->get_future();
  platform.hotkey.watch([registered](bool ok) { registered->set_value(ok); }, [session] { session->stop(); });
  bool hotkey = hotkeyResult.get();

  BridgeContext context;
  context.desktopKey = desktopKey;
  context.profiles = profiles.get();
  context.hotkey = hotkey;
  context.session = session.get();
  context.gate = gate.get();
  context.machine = &platform.machine;
  context.capture = &platform.capture;
  context.clipboard = platform.clipboard;
  context.screenSource = platform.screenSource;
  context.rectEncoder = platform.rectEncoder;
  context.window = &platform.window;
  server->start(std::move(context));
  // The bridge refers to the store and the gate: they must outlive the server's threads. Closing the server
  // cuts off the requests in flight, an input batch among them: ending the session first makes a running
  // batch stop between two records rather than hold a serving thread until its last one.
  cleanups.add([server, profiles, gate, session] {
    session->stop();
    server->closeServer();
  });

  // The notice's 停止 acts as the hotkey does. It lives, like the hotkey watcher, until the process ends.
  ControlNotice* notice = platform.notice;
  if (notice) notice->start([session] { session->stop(); });
  auto ticks = std::make_shared<TickLoop>([session, server, notice] {
    session->tick();
    server->sweepInputSockets();
    if (notice) notice->show(session->controlling());
  }, std::chrono::milliseconds(400));
  cleanups.add([ticks, notice] {
    ticks->stop();
    if (notice) notice->close();
  });

  std::string address = server->windowOrigin() + "/desktop/#" + desktopKey;
  auto userData8 = (utf8Path(folders.roaming) / "Korvelin" / "WebView2").u8string();
  std::string userData(userData8.begin(), userData8.end());
  // Every kind of window failure gets the same advice: install or update the browser runtime.
  bool shown = platform.window.run(address, userData) == WindowFailure::none;
  if (!shown) platform.errors.show(kWindowFailed);
  wipe(address);
  wipe(desktopKey);
  return shown ? 0 : platform.errors.failureStatus();
}

}  // namespace kv::desktop

#pragma once
// The desktop program's start-up, local server and shutdown, over the platform seam.
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "desktop/native_bridge.h"
#include "desktop/platform/platform.h"
#include "http/router.h"
#include "http/service.h"

namespace kv::relay {
class Relay;
}

namespace kv::desktop {

class InputSockets;

// Texts of the start-up failures, shown once in the error box.
inline constexpr const char* kDllSearchFailed = "无法启用安全的 DLL 加载设置。";
inline constexpr const char* kListenFailed = "无法启动本机服务。";
inline constexpr const char* kDataFolderFailed = "无法打开本机应用数据目录。";
inline constexpr const char* kKeyFailed = "无法生成本机验证密钥。";
inline constexpr const char* kWindowFailed = "无法打开窗口。请安装或更新 Microsoft Edge WebView2 Runtime 后重试。";

// The host page module compiled into the program.
// The compiled-in host page module `name` ("host.mjs", "host-share.mjs", …); empty when there is none.
std::string_view hostModule(std::string_view name = "host.mjs");
// Names of every compiled-in host page module.
std::vector<std::string_view> hostModuleNames();

// Answers 403 with an empty body unless the Host header is exactly localAddress; otherwise adds the
// no-sniff and no-store headers and passes the request on.
http::Handler HostGuard(std::string localAddress, http::Handler next);

// The server time-outs of the local server.
http::ServerOptions localServerOptions();

// The loopback server: listener, router (relay, host page module, site, native bridge) and HTTP server,
// served by a small pool of threads.
class LocalServer {
 public:
  LocalServer();
  ~LocalServer();
  LocalServer(const LocalServer&) = delete;
  LocalServer& operator=(const LocalServer&) = delete;

  // Opens the listener on 127.0.0.1 with a system-chosen port.
  bool listen();
  // "127.0.0.1:port".
  const std::string& localAddress() const { return localAddress_; }
  std::string windowOrigin() const { return "http://" + localAddress_; }

  // Builds the routes and starts serving. context.windowOrigin is filled in here.
  void start(BridgeContext context);
  // Closes the server, the listener and every open connection, waits for the serving threads, and destroys
  // what was left on the io_context (the coroutines of cut-off requests, parked long polls, timers) while
  // everything those refer to still exists. Afterwards nothing of the server runs or refers to the bridge's
  // objects.
  void closeServer();
  void closeListener();

  // Closes the input channels whose session has ended (after each expiry check).
  void sweepInputSockets();

  // The relay behind the room and pair routes (for tests); null before start().
  std::shared_ptr<relay::Relay> relay() const { return relay_; }

 private:
  // Declared first so it goes last: handlers still queued on the server's context refer to its lanes.
  std::unique_ptr<WorkPool> work_;
  // The coroutines on the context refer to the router, the server and the relay: closeServer() destroys the
  // context (and the listener on it) first, they go afterwards.
  std::unique_ptr<http::Router> router_;  // the server's handler refers to it
  std::shared_ptr<relay::Relay> relay_;
  std::shared_ptr<InputSockets> inputSockets_;
  http::Service service_;
  http::Listener* listener_ = nullptr;  // the service's
  std::string localAddress_;
};

// Runs the whole program from the listener on: start-up, the window until it is closed, shutdown. Returns
// the exit status. The platform's own start-up calls (the Windows DLL search restriction and DPI awareness)
// come before it, in the platform's entry point. The platform must stay alive until the process ends: the
// hotkey watcher's thread uses it.
int runDesktop(const Platform& platform);

}  // namespace kv::desktop

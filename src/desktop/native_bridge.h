#pragma once
// The native bridge: POST /native/{operation}, through which the host page of this run (its origin and
// the desktop key of the window address) reaches the machine.
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/input_session.h"
#include "desktop/platform/clipboard.h"
#include "desktop/platform/machine_state.h"
#include "desktop/platform/screen_capturer.h"
#include "desktop/platform/screen_source.h"
#include "desktop/platform/window_host.h"
#include "desktop/profile_store.h"
#include "desktop/work_pool.h"
#include "http/http.h"

namespace kv::desktop {

inline constexpr std::size_t kMaxNativeBody = 98304;
inline constexpr std::size_t kMaxInputEvents = 48;
// "clipboard-write" carries up to kMaxClipboardText bytes of text, which JSON escaping can make six times
// as long (a control character becomes \u0000); every other operation keeps the 98304-byte limit.
inline constexpr std::size_t kMaxClipboardBody = 6 * kMaxClipboardText + 4096;

// The WebSocket channels the bridge offers ("input-channel", "screen-channel"), served beside it
// (input_socket.h).
inline constexpr std::string_view kInputSocketPath = "/native/input-v1";
inline constexpr int kInputSocketVersion = 1;
inline constexpr std::string_view kScreenSocketPath = "/native/screen-v1";
inline constexpr int kScreenSocketVersion = 1;

// The request record of every operation. Every member is optional.
struct NativeRequest {
  std::string key, address, phrase;  // profile operations
  DeviceChallenge challenge;         // invitation, nonce, phase, sdp, proof
  std::string id;
  bool control = false;
  bool on = false;  // "attention"
  std::vector<Action> events;
  std::int64_t width = 0, height = 0;
  std::uint32_t since = 0;  // "frame-changes": the frame the page drew last; read leniently (else 0)
  std::uint32_t wait = 0;   // "frame-changes": ms an unchanged answer may wait for a change; leniently, capped
  std::optional<std::string> text;  // "clipboard-write"; anything but a string reads as absent
};

// Decodes the first JSON value of body; anything after it is ignored. False for an empty body, malformed
// JSON, a member of the wrong type, or an integer member written with a fraction or exponent.
bool decodeNativeRequest(std::string_view body, NativeRequest& out);

// Admits one frame capture at a time; a second is turned away instead of queued.
class CaptureGate {
 public:
  bool tryEnter() { return !busy_.exchange(true); }
  void leave() { busy_.store(false); }

 private:
  std::atomic<bool> busy_{false};
};

struct BridgeContext {
  std::string windowOrigin;  // "http://127.0.0.1:port"
  std::string desktopKey;    // 43 characters
  ProfileStore* profiles = nullptr;
  bool hotkey = false;
  InputSession* session = nullptr;
  CaptureGate* gate = nullptr;
  MachineState* machine = nullptr;
  ScreenCapturer* capture = nullptr;
  // The system clipboard; without one "clipboard-read" and "clipboard-write" are not offered (404).
  Clipboard* clipboard = nullptr;
  // The screen stream's source and encoder, made for each stream; unset where the platform has none, and
  // then "screen-channel" answers 404.
  std::function<std::unique_ptr<ScreenSource>()> screenSource;
  std::function<std::unique_ptr<RectEncoder>()> rectEncoder;
  // The program's window; without one "attention" is not offered (404).
  WindowHost* window = nullptr;
  // Where blocking operations run (frames, input, profile and device operations), off the server's I/O
  // threads. Without one (tests that call the bridge directly) every operation runs in the handler.
  WorkPool* work = nullptr;
};

// Runs one operation (the last path segment of POST /native/{operation}) and writes its whole answer:
// the status, and for operations that answer with data, the JSON or JPEG body. 404 for an unknown one.
void runNativeOperation(const BridgeContext& context, std::string_view operation, const NativeRequest& request,
                        http::Response& res);

http::Handler NativeBridge(BridgeContext context);

}  // namespace kv::desktop

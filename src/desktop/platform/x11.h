#pragma once
// Private helpers of the Linux/X11 platform. Every user of Xlib opens its own Display connection, so no
// connection is shared between threads; Xlib is still put into thread-safe mode once per process.
#include <X11/Xlib.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/platform/platform.h"  // every concern the X11 files implement

namespace kv::desktop::x11 {

// Puts Xlib into thread-safe mode and installs error handlers that record errors, and report a lost X
// server, instead of ending the process. Safe to call many times; every function below calls it.
void initXlib();

struct DisplayCloser {
  void operator()(Display* d) const;
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

// A new connection to $DISPLAY, or null. When the X server goes away, Xlib does not end the process:
// displayLost() turns true, displayLostFd() becomes readable, and every call on the connection fails.
DisplayPtr openDisplay();

// True once a connection has found the X server gone.
bool displayLost();
// A descriptor that becomes readable once the X server is gone (for poll); -1 if none could be made.
int displayLostFd();

// Errors recorded for one connection since the last call (the X protocol error code of the first one, or
// 0). Call after XSync so every earlier request has been answered.
int takeError(Display* d);

// --- Input ---

// Translates input events into XTest calls on its own connection. Not thread-safe by itself: the input
// session's lock serialises its callers.
class Injector {
 public:
  Injector();
  ~Injector();
  Injector(const Injector&) = delete;
  Injector& operator=(const Injector&) = delete;

  bool inject(std::span<const InputEvent> events);
  // inject that gives way when `pause` says so (InputInjector::injectUntil). It is asked before an event
  // only where nothing of this call is held down (never inside a key's or character's press and release),
  // and while waiting for a spare keycode to settle.
  InputInjector::Progress injectUntil(std::span<const InputEvent> events, const std::function<bool()>& pause);
  // Puts back the keyboard map of every borrowed spare keycode that is not held down.
  void restoreKeymap();

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// The X keysym of a browser key code in keyCode's spelling (0 when none).
unsigned long keysymForKeyCode(std::string_view code);

// --- Screen ---

int monitorCount(Display* d);
// True while the screen is reachable, the screen saver is off and no locker holds the screen (a
// full-screen override-redirect window while another client holds the keyboard grabbed).
bool unlockedDesktop(Display* d);
// True while another client holds the keyboard grabbed. Asking grabs nothing.
bool keyboardHeldByAnother(Display* d);
// Whether a window at (x, y) of that size covers a root window of that size: how lockers show themselves
// (with override-redirect set, and the keyboard grabbed).
inline bool coversScreen(int x, int y, int width, int height, int rootWidth, int rootHeight) {
  return x <= 0 && y <= 0 && x + width >= rootWidth && y + height >= rootHeight;
}

// Scales a 32-bit pixel image (any byte order, all four bytes treated alike) by area averaging.
// With progress, rows are made in order and progress holds (and is notified of) the number done.
void scaleArea(const std::uint8_t* src, int sw, int sh, int srcStride, std::uint8_t* dst, int dw, int dh,
               int dstStride, std::atomic<int>* progress = nullptr);

// A JPEG encoder kept from frame to frame: its TurboJPEG handle, an output buffer of the worst-case size
// and the scaled frame, so that a warm encoder takes no fresh memory. The bytes are copied out once, into
// the caller's buffer. Fast integer DCT, 4:2:0 chroma. One encoding at a time.
class JpegEncoder {
 public:
  JpegEncoder() = default;
  ~JpegEncoder();
  JpegEncoder(const JpegEncoder&) = delete;
  JpegEncoder& operator=(const JpegEncoder&) = delete;
  // 32-bit pixels whose byte order the X visual's red mask gives (0xff0000: B,G,R,X in memory, bgrx).
  // Quality 1..100.
  bool encode(const std::uint8_t* pixels, int width, int height, int stride, bool bgrx, int quality,
              std::vector<std::uint8_t>& out, std::string& error);
  // Scales (area averaging, on a second thread a few rows ahead) and encodes at once.
  bool encodeScaled(const std::uint8_t* src, int sw, int sh, int srcStride, int dw, int dh, bool bgrx,
                    int quality, std::vector<std::uint8_t>& out, std::string& error);

 private:
  bool reserve(int width, int height, std::string& error);
  void* tj_ = nullptr;
  unsigned char* buf_ = nullptr;
  unsigned long cap_ = 0;
  std::vector<std::uint8_t> frame_;
};

// Grabs the whole root window through shared memory and encodes it, fitted into the box, as JPEG. Keeps
// its shared memory between calls; one capture at a time.
class Capturer {
 public:
  Capturer();
  ~Capturer();
  Capturer(const Capturer&) = delete;
  Capturer& operator=(const Capturer&) = delete;
  // The box check, the monitor and desktop checks, the grab, the scaling and the encoding.
  CaptureResult capture(int width, int height, bool checkDesktop = true);
  // The same checks, answered by change (ScreenCapturer::captureChanges). While the X server reports no
  // damage on the root window since the last answer, an unchanged screen is answered without a grab.
  // An unchanged screen is answered after `wait`, or as soon as the server reports damage within it.
  ChangesResult captureChanges(int width, int height, std::uint32_t since, const ChangeWait& wait = {},
                               bool checkDesktop = true);

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// --- Hotkey ---

// Grabs Ctrl+Alt+Shift+F12 (whatever other modifiers are held or locked besides) on its own connection and
// thread. registered() is called once with the outcome; pressed() once per press (held keys do not repeat).
void watchHotkey(std::function<void(bool)> registered, std::function<void()> pressed);

// --- Files ---

// The per-user folders: $XDG_DATA_HOME (else ~/.local/share) and $XDG_CONFIG_HOME (else ~/.config).
// Relative XDG values are ignored, as the XDG rules ask. Empty when HOME is needed and unset.
Folders dataFolders();

// Creates dir (and parents) and makes sure it is a folder owned by this user with mode 0700.
bool makePrivateDir(const std::string& dir, std::string& error);

// AES-256-GCM under the key in keyFile (32 random bytes, created 0600 in a 0700 folder on first use).
// Output of encryption: 12-byte nonce, ciphertext, 16-byte tag.
bool protectWithKeyFile(const std::string& keyFile, std::span<const std::uint8_t> data, bool encrypt,
                        std::vector<std::uint8_t>& out, std::string& error);

// --- Window ---

// The browser command: $KORVELIN_BROWSER split into words, else the first of the known Chromium-family
// browsers found on PATH. Empty when none.
std::vector<std::string> browserCommand();

// Runs the browser in app mode on address through a private launch page, waits until it ends.
WindowFailure runBrowserWindow(const std::string& address, const std::string& profileDir);

// Asks the running browser window for attention, or stops asking (any thread; the window's loop does it).
void requestAttention(bool on);
// Sets or clears the ICCCM urgency hint of the top-level windows that processes of the process group
// (by their _NET_WM_PID) have mapped, and asks a window manager for _NET_WM_STATE_DEMANDS_ATTENTION.
// Answers how many windows it marked.
int markUrgent(Display* d, int group, bool on);

}  // namespace kv::desktop::x11

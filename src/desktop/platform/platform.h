#pragma once
// The one seam between the desktop program's portable core and the operating system. Each platform
// implements Platform in its own files beside this header (platform_win.cc, platform_x11.cc, ...);
// Platform::Create() returns the implementation of the platform the program was built for.
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace kv::desktop {

// One synthetic input record, shaped like the Windows INPUT structure that SendInput takes. Every record
// starts as all zeros; mouse records set dx, dy, mouseData and flags, keyboard records set vk, scan and
// flags. Other platforms translate these records into their own input calls.
struct WinInput {
  enum Kind : std::uint32_t { mouse = 0, keyboard = 1 };
  std::uint32_t kind = mouse;
  std::int32_t dx = 0;           // mouse: absolute position 0..65535 across the virtual desktop
  std::int32_t dy = 0;
  std::int32_t mouseData = 0;    // mouse: signed wheel amount (120 per notch)
  std::uint16_t vk = 0;          // keyboard: virtual-key code
  std::uint16_t scan = 0;        // keyboard: scan code, or the UTF-16 unit for a Unicode record
  std::uint32_t flags = 0;       // keyboard or mouse flags, below

  friend bool operator==(const WinInput&, const WinInput&) = default;
};

// Keyboard record flags.
inline constexpr std::uint32_t kKeyExtended = 0x0001;
inline constexpr std::uint32_t kKeyUp = 0x0002;
inline constexpr std::uint32_t kKeyUnicode = 0x0004;
// Mouse record flags.
inline constexpr std::uint32_t kMouseMove = 0x0001;
inline constexpr std::uint32_t kMouseLeftDown = 0x0002;
inline constexpr std::uint32_t kMouseLeftUp = 0x0004;
inline constexpr std::uint32_t kMouseRightDown = 0x0008;
inline constexpr std::uint32_t kMouseRightUp = 0x0010;
inline constexpr std::uint32_t kMouseMiddleDown = 0x0020;
inline constexpr std::uint32_t kMouseMiddleUp = 0x0040;
inline constexpr std::uint32_t kMouseWheel = 0x0800;
inline constexpr std::uint32_t kMouseHWheel = 0x1000;
inline constexpr std::uint32_t kMouseVirtualDesk = 0x4000;
inline constexpr std::uint32_t kMouseAbsolute = 0x8000;

// Result of one screen capture: the JPEG bytes, or a fixed English error text.
struct CaptureResult {
  std::vector<std::uint8_t> jpeg;
  std::string error;  // empty on success
  bool ok() const { return error.empty(); }
};

// The per-user data folders the program keeps its files in. Empty when the platform has none.
struct DataFolders {
  std::string local;    // Windows: %LOCALAPPDATA%; Linux: $XDG_DATA_HOME or ~/.local/share
  std::string roaming;  // Windows: %AppData%;      Linux: $XDG_CONFIG_HOME or ~/.config
};

class Platform {
 public:
  virtual ~Platform() = default;

  // The platform the program was built for. Defined in the platform's own file.
  static std::unique_ptr<Platform> Create();

  // --- Start-up (Windows only; the other platforms return true / do nothing) ---
  // Restricts every later DLL load to the system folder. False when the system refuses.
  virtual bool restrictDllSearch() = 0;
  // Sets per-monitor DPI awareness (v2). Its result is ignored by design.
  virtual void setDpiAware() = 0;

  // --- Machine state ---
  // Number of display monitors attached (GetSystemMetrics(SM_CMONITORS) on Windows). 0 when unknown.
  virtual int monitorCount() = 0;
  // True only when the desktop that receives input is the user's ordinary, unlocked desktop.
  virtual bool unlockedDesktop() = 0;

  // --- Input ---
  // Sends the records in one uninterrupted call. True when the system took all of them. An empty list
  // returns true without calling the system. Called with the input session's lock held.
  virtual bool inject(std::span<const WinInput> records) = 0;

  // --- Screen capture ---
  // Copies the primary screen, scaled to fit inside width x height (see fitCapture), as JPEG quality 80.
  // Performs the full capture algorithm including the box check, the monitor and desktop checks; the
  // portable helpers in capture.h (checkCaptureBox, fitCapture) are meant for use here.
  virtual CaptureResult captureJPEG(int width, int height) = 0;

  // --- Profile protection (DPAPI on Windows; a per-user key elsewhere) ---
  // Encrypts (encrypt true) or decrypts data for the current user. Returns false and sets error on failure.
  // The size check of 1..8192 bytes is done by the caller.
  virtual bool protect(std::span<const std::uint8_t> data, bool encrypt, std::vector<std::uint8_t>& out,
                       std::string& error) = 0;

  // --- Emergency-stop hotkey (Ctrl+Alt+Shift+F12) ---
  // Starts the watcher on its own OS thread. The watcher registers the hotkey, calls registered(true or
  // false) exactly once from its thread, and when registration succeeded calls pressed() on every press
  // until the process ends. Both callbacks must stay valid for the life of the process.
  virtual void watchHotkey(std::function<void(bool registered)> registered,
                           std::function<void()> pressed) = 0;

  // --- Window host ---
  // Opens the program's window on address and runs its message loop on the calling thread until the user
  // closes it. userDataFolder is where the embedded browser keeps its profile. Returns false when the
  // window or its browser cannot be created (nothing was shown); true after a normal close.
  virtual bool runWindow(const std::string& address, const std::string& userDataFolder) = 0;

  // Shows a modal error box (caption "沃岚") with the message and returns once it is dismissed.
  virtual void errorDialog(const std::string& message) = 0;

  // --- Data folders ---
  virtual DataFolders dataFolders() = 0;

  // Replaces the file at `to` by the file at `from` in one step, so a reader sees the old file or the new
  // one, never a mix. Windows overrides it with MoveFileExW(REPLACE_EXISTING | WRITE_THROUGH); the default
  // renames within the folder. Returns false and sets error on failure.
  virtual bool replaceFile(const std::filesystem::path& from, const std::filesystem::path& to,
                           std::string& error) {
    std::error_code ec;
    std::filesystem::rename(from, to, ec);
    if (ec) error = ec.message();
    return !ec;
  }
};

}  // namespace kv::desktop

// The Linux/X11 platform: XTEST input, XShm capture, RandR monitors, a grabbed hotkey, a key-file profile
// protection and a Chromium-family browser as the window.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>

#include "desktop/platform/x11.h"

namespace kv::desktop {
namespace {

class PlatformX11 final : public Platform {
 public:
  bool restrictDllSearch() override { return true; }
  void setDpiAware() override {}

  int monitorCount() override {
    std::lock_guard lock(stateMu_);
    Display* d = stateDisplay();
    return d ? x11::monitorCount(d) : 0;
  }

  bool unlockedDesktop() override {
    std::lock_guard lock(stateMu_);
    Display* d = stateDisplay();
    return d && x11::unlockedDesktop(d);
  }

  bool inject(std::span<const WinInput> records) override {
    std::lock_guard lock(injectMu_);
    return injector_.inject(records);
  }

  CaptureResult captureJPEG(int width, int height) override {
    std::lock_guard lock(captureMu_);
    return capturer_.capture(width, height);
  }

  bool protect(std::span<const std::uint8_t> data, bool encrypt, std::vector<std::uint8_t>& out,
               std::string& error) override {
    DataFolders f = x11::dataFolders();
    if (f.roaming.empty()) {
      error = "no configuration folder";
      return false;
    }
    return x11::protectWithKeyFile(f.roaming + "/Korvelin/profile.key", data, encrypt, out, error);
  }

  void watchHotkey(std::function<void(bool)> registered, std::function<void()> pressed) override {
    x11::watchHotkey(std::move(registered), std::move(pressed));
  }

  bool runWindow(const std::string& address, const std::string& userDataFolder) override {
    // The browser keeps its profile in "browser" beside where WebView2 would keep its data.
    std::filesystem::path folder = std::filesystem::path(userDataFolder).parent_path();
    std::string error;
    if (!x11::makePrivateDir(folder.string(), error)) return false;
    return x11::runBrowserWindow(address, (folder / "browser").string());
  }

  // No dialog tool is assumed on Linux: start-up failures go to standard error.
  void errorDialog(const std::string& message) override {
    std::fprintf(stderr, "\u6c83\u5c9a: %s\n", message.c_str());
    if (message.starts_with("\u65e0\u6cd5\u6253\u5f00\u7a97\u53e3"))  // the window could not be opened
      std::fprintf(stderr, "korvelin-desktop: no browser window could be started; set KORVELIN_BROWSER or "
                           "install chromium\n");
    std::fflush(stderr);
  }

  DataFolders dataFolders() override { return x11::dataFolders(); }

  // The new file's bytes and the rename both reach the disk before the call returns.
  bool replaceFile(const std::filesystem::path& from, const std::filesystem::path& to,
                   std::string& error) override {
    int fd = open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      fsync(fd);
      close(fd);
    }
    if (!Platform::replaceFile(from, to, error)) return false;
    int dir = open(to.parent_path().empty() ? "." : to.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
      fsync(dir);
      close(dir);
    }
    return true;
  }

 private:
  Display* stateDisplay() {
    if (!state_) state_ = x11::openDisplay();
    return state_.get();
  }

  std::mutex stateMu_, injectMu_, captureMu_;
  x11::DisplayPtr state_;
  x11::Injector injector_;
  x11::Capturer capturer_;
};

}  // namespace

std::unique_ptr<Platform> Platform::Create() {
  x11::initXlib();
  return std::make_unique<PlatformX11>();
}

}  // namespace kv::desktop

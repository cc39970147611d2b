#pragma once
// A scripted platform for the core's tests: it records every injection call, answers the machine checks
// from fields the test sets, hands out scripted capture results, and "protects" data with a reversible
// transform so a test can tell protected bytes from plain ones.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "crypto/crypto.h"
#include "desktop/platform/platform.h"

namespace kv::desktop::testing {

// A fresh folder name under the system's temporary folder, unique across concurrent test runs.
inline std::filesystem::path uniqueTempFolder(std::string_view prefix) {
  std::array<std::uint8_t, 9> raw{};
  crypto::randomBytes(raw);
  return std::filesystem::temp_directory_path() / (std::string(prefix) + base64Encode(raw));
}

class TestPlatform : public Platform {
 public:
  // Scripted machine state.
  std::atomic<int> monitors{1};
  std::atomic<bool> unlocked{true};
  std::atomic<int> monitorQueries{0};
  std::atomic<int> desktopQueries{0};
  // When set, inject accepts only this many records of the next call (partial insertion), then resets.
  std::atomic<int> acceptLimit{-1};
  std::atomic<bool> protectFails{false};
  std::atomic<bool> replaceFails{false};

  // Capture: each call takes the next scripted result (or fails when none is left). While holdCapture is
  // set, a capture waits inside the call until released, so a test can overlap two frame requests.
  std::deque<CaptureResult> frames;
  std::vector<std::pair<int, int>> captureBoxes;
  bool holdCapture = false;
  bool captureEntered = false;

  std::vector<std::vector<WinInput>> calls;  // every non-empty inject call, in order

  std::vector<WinInput> allRecords() {
    std::lock_guard lock(mu_);
    std::vector<WinInput> out;
    for (auto& c : calls) out.insert(out.end(), c.begin(), c.end());
    return out;
  }
  std::vector<std::vector<WinInput>> injected() {
    std::lock_guard lock(mu_);
    return calls;
  }
  void clearCalls() {
    std::lock_guard lock(mu_);
    calls.clear();
  }

  void releaseCapture() {
    std::lock_guard lock(mu_);
    holdCapture = false;
    cv_.notify_all();
  }
  bool waitCaptureEntered() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(5), [this] { return captureEntered; });
  }

  bool restrictDllSearch() override { return dllSearchWorks; }
  void setDpiAware() override {}
  int monitorCount() override {
    ++monitorQueries;
    return monitors;
  }
  bool unlockedDesktop() override {
    ++desktopQueries;
    return unlocked;
  }
  bool inject(std::span<const WinInput> records) override {
    if (records.empty()) return true;
    std::lock_guard lock(mu_);
    calls.emplace_back(records.begin(), records.end());
    int limit = acceptLimit.exchange(-1);
    return limit < 0 || static_cast<std::size_t>(limit) >= records.size();
  }
  CaptureResult captureJPEG(int width, int height) override {
    std::unique_lock lock(mu_);
    captureBoxes.emplace_back(width, height);
    captureEntered = true;
    cv_.notify_all();
    cv_.wait(lock, [this] { return !holdCapture; });
    if (frames.empty()) return {{}, "desktop unavailable"};
    CaptureResult r = frames.front();
    frames.pop_front();
    return r;
  }
  // Reversible: every byte is XORed with 0x5A, then a 4-byte tag is added; unprotect checks the tag.
  bool protect(std::span<const std::uint8_t> data, bool encrypt, std::vector<std::uint8_t>& out,
               std::string& error) override {
    if (protectFails) {
      error = "protection refused";
      return false;
    }
    static constexpr std::uint8_t tag[4] = {'T', 'P', 'R', '1'};
    out.clear();
    if (encrypt) {
      out.assign(tag, tag + 4);
      for (auto b : data) out.push_back(b ^ 0x5A);
      return true;
    }
    if (data.size() < 4 || !std::equal(tag, tag + 4, data.begin())) {
      error = "not protected for this user";
      return false;
    }
    for (auto b : data.subspan(4)) out.push_back(b ^ 0x5A);
    return true;
  }
  void watchHotkey(std::function<void(bool)> registered, std::function<void()> pressed) override {
    hotkeyPressed = std::move(pressed);
    registered(hotkeyAvailable);
  }
  bool runWindow(const std::string& address, const std::string& userDataFolder) override {
    windowAddress = address;
    windowFolder = userDataFolder;
    if (!windowWorks) return false;
    if (onWindow) onWindow(address);
    return true;
  }
  void errorDialog(const std::string& message) override { dialogs.push_back(message); }
  DataFolders dataFolders() override { return folders; }
  bool replaceFile(const std::filesystem::path& from, const std::filesystem::path& to, std::string& error) override {
    if (replaceFails) {
      error = "replace refused";
      return false;
    }
    return Platform::replaceFile(from, to, error);
  }

  bool hotkeyAvailable = true;
  std::function<void()> hotkeyPressed;
  bool windowWorks = true;
  bool dllSearchWorks = true;
  std::function<void(const std::string& address)> onWindow;  // runs while the "window" is open
  std::string windowAddress, windowFolder;
  std::vector<std::string> dialogs;
  DataFolders folders;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
};

}  // namespace kv::desktop::testing

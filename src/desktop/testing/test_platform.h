#pragma once
// Scripted fakes of the platform concerns for the core's tests; a test builds only the fakes it uses.
// TestPlatform bundles one of each for the tests of the whole program.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "crypto/crypto.h"
#include "desktop/platform/platform.h"

namespace kv::desktop::testing {

// A fresh folder name under the system's temporary folder, unique across concurrent test runs.
inline std::filesystem::path uniqueTempFolder(std::string_view prefix) {
  std::array<std::uint8_t, 9> raw{};
  crypto::randomBytes(raw);
  return std::filesystem::temp_directory_path() / (std::string(prefix) + base64Encode(raw));
}

// Machine checks answered from fields the test sets, counting the queries.
class FakeMachine : public MachineState {
 public:
  std::atomic<int> monitors{1};
  std::atomic<bool> unlocked{true};
  std::atomic<int> monitorQueries{0};
  std::atomic<int> desktopQueries{0};
  const char* name = "";  // the platform name "info" passes on; none, as on Windows, unless a test sets one

  const char* platformName() const override { return name; }
  int monitorCount() override {
    ++monitorQueries;
    return monitors;
  }
  bool unlockedDesktop() override {
    ++desktopQueries;
    return unlocked;
  }
};

// Records every non-empty injection call.
class FakeInput : public InputInjector {
 public:
  // When set, inject accepts only this many events of the next call (partial insertion), then resets.
  std::atomic<int> acceptLimit{-1};

  bool inject(std::span<const InputEvent> events) override {
    if (events.empty()) return true;
    std::lock_guard lock(mu_);
    calls_.emplace_back(events.begin(), events.end());
    int limit = acceptLimit.exchange(-1);
    return limit < 0 || static_cast<std::size_t>(limit) >= events.size();
  }
  std::vector<std::vector<InputEvent>> injected() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::vector<InputEvent> allEvents() {
    std::lock_guard lock(mu_);
    std::vector<InputEvent> out;
    for (auto& c : calls_) out.insert(out.end(), c.begin(), c.end());
    return out;
  }
  void clearCalls() {
    std::lock_guard lock(mu_);
    calls_.clear();
  }

 private:
  std::mutex mu_;
  std::vector<std::vector<InputEvent>> calls_;
};

// Takes events one at a time, as an injector that remaps a keycode for each character does, and gives way
// between them when asked. Once it has taken holdAfter events it waits (up to 10 s) until it is asked to
// give way, so a test can put another operation into the middle of a long batch at a known event.
class SlowInput : public InputInjector {
 public:
  std::size_t holdAfter = SIZE_MAX;

  bool inject(std::span<const InputEvent> records) override {
    return injectUntil(records, [] { return false; }).ok;
  }
  Progress injectUntil(std::span<const InputEvent> records, const std::function<bool()>& pause) override {
    for (std::size_t i = 0; i < records.size(); ++i) {
      if (taken() == holdAfter) {
        holdAfter = SIZE_MAX;
        // Held until told to give way; the limit only ends a test that never tells it.
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!pause() && std::chrono::steady_clock::now() < until)
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      if (pause()) return {i, true};
      std::lock_guard lock(mu_);
      records_.push_back(records[i]);
      cv_.notify_all();
    }
    return {records.size(), true};
  }
  std::size_t taken() {
    std::lock_guard lock(mu_);
    return records_.size();
  }
  std::vector<InputEvent> records() {
    std::lock_guard lock(mu_);
    return records_;
  }
  // A generous limit: a loaded machine (a parallel ctest, Wine) can take seconds to carry a call this far.
  bool waitForRecords(std::size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return records_.size() >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<InputEvent> records_;
};

// Each capture takes the next scripted result (or fails when none is left). While holdCapture is set, a
// capture waits inside the call until released, so a test can overlap two frame requests.
class FakeCapture : public ScreenCapturer {
 public:
  std::deque<CaptureResult> frames;
  std::vector<std::pair<int, int>> captureBoxes;
  bool holdCapture = false;
  bool captureEntered = false;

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
  // Answers by change come from their own script; each call records the page's sequence.
  std::deque<ChangesResult> changes;
  std::vector<std::uint32_t> sinces;
  std::vector<std::chrono::milliseconds> waits;
  ChangesResult captureChanges(int width, int height, std::uint32_t since, const ChangeWait& wait) override {
    std::lock_guard lock(mu_);
    captureBoxes.emplace_back(width, height);
    sinces.push_back(since);
    waits.push_back(wait.limit);
    if (changes.empty()) return {{}, "desktop unavailable"};
    ChangesResult r = changes.front();
    changes.pop_front();
    return r;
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

 private:
  std::mutex mu_;
  std::condition_variable cv_;
};

// Reversible: every byte is XORed with 0x5A, then a 4-byte tag is added; unprotect checks the tag. So a
// test can tell protected bytes from plain ones.
class FakeSecrets : public SecretProtector {
 public:
  std::atomic<bool> protectFails{false};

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
};

class FakeHotkey : public HotkeyWatcher {
 public:
  bool available = true;
  std::function<void()> pressed;
  void watch(std::function<void(bool)> registered, std::function<void()> onPress) override {
    pressed = std::move(onPress);
    registered(available);
  }
};

class FakeWindow : public WindowHost {
 public:
  WindowFailure failure = WindowFailure::none;
  std::function<void(const std::string& address)> onWindow;  // runs while the "window" is open
  std::string address, folder;
  WindowFailure run(const std::string& a, const std::string& userDataFolder) override {
    address = a;
    folder = userDataFolder;
    if (failure != WindowFailure::none) return failure;
    if (onWindow) onWindow(a);
    return WindowFailure::none;
  }
};

class FakeErrors : public ErrorBox {
 public:
  std::vector<std::string> shown;
  void show(const std::string& message) override { shown.push_back(message); }
};

// Folders set by the test; the replace renames, or is refused while replaceFails is set.
class FakeFolders : public DataFolders {
 public:
  Folders value;
  std::atomic<bool> replaceFails{false};
  Folders folders() override { return value; }
  bool replaceFile(const std::filesystem::path& from, const std::filesystem::path& to, std::string& error) override {
    if (replaceFails) {
      error = "replace refused";
      return false;
    }
    std::error_code ec;
    std::filesystem::rename(from, to, ec);
    if (ec) error = ec.message();
    return !ec;
  }
};

// A clipboard held in memory, read as the platforms read theirs; while `fail` is set every call fails.
class FakeClipboard : public Clipboard {
 public:
  std::atomic<bool> fail{false};
  std::string text() {
    std::lock_guard lock(mu_);
    return text_;
  }
  ClipboardText read() override {
    std::lock_guard lock(mu_);
    if (fail) return {};
    if (text_.empty()) return {ClipboardText::none, {}};
    if (text_.size() > kMaxClipboardText) return {ClipboardText::tooLong, {}};
    return {ClipboardText::text, text_};
  }
  bool write(const std::string& text) override {
    std::lock_guard lock(mu_);
    if (fail) return false;
    text_ = text;
    return true;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

// One fake of every concern, for tests of the whole program.
struct TestPlatform {
  FakeMachine machine;
  FakeInput input;
  FakeCapture capture;
  FakeSecrets secrets;
  FakeHotkey hotkey;
  FakeWindow window;
  FakeErrors errors;
  FakeFolders folders;
  Platform platform() { return {machine, input, capture, secrets, hotkey, window, errors, folders}; }
};

}  // namespace kv::desktop::testing

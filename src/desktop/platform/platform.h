#pragma once
// The desktop program's seam to the operating system: one small interface per concern, each in its own
// header with a static Create() defined by the platform's *_x11.cc / *_win.cc sibling. Start-up calls
// that only one platform has (the Windows DLL search restriction and DPI awareness) are not part of it:
// they belong to that platform's entry point.
#include <functional>
#include <memory>

#include "desktop/platform/clipboard.h"
#include "desktop/platform/control_notice.h"
#include "desktop/platform/data_folders.h"
#include "desktop/platform/error_box.h"
#include "desktop/platform/hotkey_watcher.h"
#include "desktop/platform/input_injector.h"
#include "desktop/platform/machine_state.h"
#include "desktop/platform/screen_capturer.h"
#include "desktop/platform/screen_source.h"
#include "desktop/platform/secret_protector.h"
#include "desktop/platform/window_host.h"

namespace kv::desktop {

// The concerns the program's start-up hands to the parts that use them.
struct Platform {
  MachineState& machine;
  InputInjector& input;
  ScreenCapturer& capture;
  SecretProtector& secrets;
  HotkeyWatcher& hotkey;
  WindowHost& window;
  ErrorBox& errors;
  DataFolders& folders;
  // Where the clipboard is shared from; none leaves the clipboard operations unoffered.
  Clipboard* clipboard = nullptr;
  // The screen stream's source and encoder, one of each per stream; unset where the platform has none, and
  // the stream is then not offered.
  std::function<std::unique_ptr<ScreenSource>()> screenSource = {};
  std::function<std::unique_ptr<RectEncoder>()> rectEncoder = {};
  // The on-screen notice during remote control, where the platform has one.
  ControlNotice* notice = nullptr;
};

// The platform the program was built for, one object per concern, created by their Create().
class SystemPlatform {
 public:
  SystemPlatform()
      : machine_(MachineState::Create()),
        input_(InputInjector::Create()),
        capture_(ScreenCapturer::Create()),
        secrets_(SecretProtector::Create()),
        hotkey_(HotkeyWatcher::Create()),
        window_(WindowHost::Create()),
        errors_(ErrorBox::Create()),
        folders_(DataFolders::Create()),
        clipboard_(Clipboard::Create()),
        notice_(ControlNotice::Create()) {}

  Platform platform() {
    Platform p{*machine_, *input_, *capture_, *secrets_, *hotkey_, *window_, *errors_, *folders_, clipboard_.get()};
    p.notice = notice_.get();
    if (ScreenSource::Create() && RectEncoder::Create()) {
      p.screenSource = [] { return ScreenSource::Create(); };
      p.rectEncoder = [] { return RectEncoder::Create(); };
    }
    return p;
  }

 private:
  std::unique_ptr<MachineState> machine_;
  std::unique_ptr<InputInjector> input_;
  std::unique_ptr<ScreenCapturer> capture_;
  std::unique_ptr<SecretProtector> secrets_;
  std::unique_ptr<HotkeyWatcher> hotkey_;
  std::unique_ptr<WindowHost> window_;
  std::unique_ptr<ErrorBox> errors_;
  std::unique_ptr<DataFolders> folders_;
  std::unique_ptr<Clipboard> clipboard_;
  std::unique_ptr<ControlNotice> notice_;
};

}  // namespace kv::desktop

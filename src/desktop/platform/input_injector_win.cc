// Synthetic input through one SendInput call: the events' records, each as the INPUT it mirrors.
#include <memory>
#include <vector>

#include "desktop/platform/input_injector.h"
#include "desktop/platform/win_input.h"
#include "desktop/platform/win.h"

namespace kv::desktop {
namespace {

static_assert(sizeof(INPUT) == 40, "the record size SendInput is given");

INPUT toInput(const WinInput& r) {
  INPUT in;
  ZeroMemory(&in, sizeof in);
  if (r.kind == WinInput::keyboard) {
    in.type = INPUT_KEYBOARD;
    in.ki.wVk = r.vk;
    in.ki.wScan = r.scan;
    in.ki.dwFlags = r.flags;
  } else {
    in.type = INPUT_MOUSE;
    in.mi.dx = r.dx;
    in.mi.dy = r.dy;
    in.mi.mouseData = static_cast<DWORD>(r.mouseData);
    in.mi.dwFlags = r.flags;
  }
  return in;
}

class InputInjectorWin final : public InputInjector {
 public:
  bool inject(std::span<const InputEvent> events) override {
    const std::vector<WinInput> records = winRecords(events);
    if (records.empty()) return true;
    std::vector<INPUT> inputs;
    inputs.reserve(records.size());
    for (const WinInput& r : records) inputs.push_back(toInput(r));
    UINT sent = SendInput(static_cast<UINT>(inputs.size()), inputs.data(), sizeof(INPUT));
    return sent == inputs.size();
  }
};

}  // namespace

std::unique_ptr<InputInjector> InputInjector::Create() { return std::make_unique<InputInjectorWin>(); }

}  // namespace kv::desktop

// Start-up failures in a modal message box.
#include <memory>

#include "desktop/platform/error_box.h"
#include "desktop/platform/win.h"

namespace kv::desktop {
namespace {

constexpr const char* kCaption = "沃岚";

class ErrorBoxWin final : public ErrorBox {
 public:
  void show(const std::string& message) override {
    MessageBoxW(nullptr, win::wide(message).c_str(), win::wide(kCaption).c_str(), MB_OK | MB_ICONERROR);
  }
};

}  // namespace

std::unique_ptr<ErrorBox> ErrorBox::Create() { return std::make_unique<ErrorBoxWin>(); }

}  // namespace kv::desktop

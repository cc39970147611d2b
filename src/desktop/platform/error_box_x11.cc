// No dialog tool is assumed on Linux: start-up failures go to standard error.
#include <cstdio>
#include <string>

#include "desktop/platform/error_box.h"

namespace kv::desktop {
namespace {

class ErrorBoxX11 final : public ErrorBox {
 public:
  void show(const std::string& message) override {
    // The window failure's advice names the Windows browser runtime; here the window is a Chromium.
    static const std::string window = "\u65e0\u6cd5\u6253\u5f00\u7a97\u53e3\u3002";  // 无法打开窗口。
    std::string text = message.starts_with(window)
                           ? window + "\u8bf7\u5b89\u88c5 Chromium \u6216\u8bbe\u7f6e KORVELIN_BROWSER \u540e\u91cd\u8bd5\u3002"
                           : message;
    std::fprintf(stderr, "\u6c83\u5c9a: %s\n", text.c_str());
    std::fflush(stderr);
  }
  int failureStatus() const override { return 1; }
};

}  // namespace

std::unique_ptr<ErrorBox> ErrorBox::Create() { return std::make_unique<ErrorBoxX11>(); }

}  // namespace kv::desktop

// No dialog tool is assumed on Linux: start-up failures go to standard error.
#include <cstdio>

#include "desktop/platform/error_box.h"

namespace kv::desktop {
namespace {

class ErrorBoxX11 final : public ErrorBox {
 public:
  void show(const std::string& message) override {
    std::fprintf(stderr, "\u6c83\u5c9a: %s\n", message.c_str());
    std::fflush(stderr);
  }
  int failureStatus() const override { return 1; }
};

}  // namespace

std::unique_ptr<ErrorBox> ErrorBox::Create() { return std::make_unique<ErrorBoxX11>(); }

}  // namespace kv::desktop

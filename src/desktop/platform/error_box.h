#pragma once
// The one place start-up failures reach the user: a modal box captioned "沃岚" on Windows.
#include <memory>
#include <string>

namespace kv::desktop {

class ErrorBox {
 public:
  virtual ~ErrorBox() = default;
  static std::unique_ptr<ErrorBox> Create();

  // Shows message (UTF-8) and returns once it is dismissed.
  virtual void show(const std::string& message) = 0;
};

}  // namespace kv::desktop

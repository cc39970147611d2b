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

  // The exit status of a run that ended in a start-up failure. The Windows program ends with 0 once its box
  // is dismissed; where the failure goes to standard error, the shell that started the program is told.
  virtual int failureStatus() const { return 0; }
};

}  // namespace kv::desktop

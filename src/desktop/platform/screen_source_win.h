#pragma once
// The screen stream's source on Windows, made with the duplication it is to try first (a test stands in for
// the system's).
#include <memory>
#include <string>

#include "desktop/platform/desktop_duplication_win.h"
#include "desktop/platform/screen_source.h"

namespace kv::desktop::win {

class ScreenSourceWin : public ScreenSource {
 public:
  // Which way the source reads the screen: not yet decided (before its first use), through the duplication,
  // or through GDI (from the start, or since the duplication failed).
  enum class Path { undecided, duplication, gdi };
  virtual Path path() const = 0;
  // Why the duplication is not used; empty while it is.
  virtual std::string fallbackReason() const = 0;
};

std::unique_ptr<ScreenSourceWin> makeScreenSource(OpenDuplication open);

}  // namespace kv::desktop::win

// Xlib set-up shared by every part of the X11 platform.
#include <X11/Xlib.h>

#include <map>
#include <mutex>

#include "desktop/platform/x11.h"

namespace kv::desktop::x11 {
namespace {

std::mutex errorsMu;
std::map<Display*, int>& errors() {
  static std::map<Display*, int> m;
  return m;
}

// Xlib's default handler ends the process on any protocol error (a key grab already taken, a window that
// vanished between two calls). Errors are recorded per connection instead and read with takeError.
int recordError(Display* d, XErrorEvent* e) {
  std::lock_guard lock(errorsMu);
  auto& slot = errors()[d];
  if (slot == 0) slot = e->error_code;
  return 0;
}

}  // namespace

void initXlib() {
  static std::once_flag once;
  std::call_once(once, [] {
    XInitThreads();
    XSetErrorHandler(recordError);
  });
}

void DisplayCloser::operator()(Display* d) const {
  if (!d) return;
  XCloseDisplay(d);
  std::lock_guard lock(errorsMu);
  errors().erase(d);
}

DisplayPtr openDisplay() {
  initXlib();
  return DisplayPtr(XOpenDisplay(nullptr));
}

int takeError(Display* d) {
  std::lock_guard lock(errorsMu);
  auto it = errors().find(d);
  if (it == errors().end()) return 0;
  int code = it->second;
  errors().erase(it);
  return code;
}

}  // namespace kv::desktop::x11

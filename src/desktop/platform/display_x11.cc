// Xlib set-up shared by every part of the X11 platform.
#include <X11/Xlib.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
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

std::atomic<bool> serverLost{false};
int lostPipe[2] = {-1, -1};

// Xlib calls this from whichever thread finds a connection broken: the X server has gone (or dropped this
// client). Instead of ending the process from that thread, the main loop is told and stops in order.
int connectionLost(Display*) {
  if (!serverLost.exchange(true) && lostPipe[1] >= 0) {
    int saved = errno;
    char c = 1;
    [[maybe_unused]] auto n = write(lostPipe[1], &c, 1);
    errno = saved;
  }
  return 0;
}

// Called after connectionLost; returning instead of exiting keeps the process alive. Every later call on
// that connection fails at once (XPending gives 0, requests with replies give failure); only a blocking
// XNextEvent must not be used, as it would read an event that never came.
void keepRunning(Display*, void*) {}

}  // namespace

void initXlib() {
  static std::once_flag once;
  std::call_once(once, [] {
    XInitThreads();
    XSetErrorHandler(recordError);
    if (pipe2(lostPipe, O_CLOEXEC | O_NONBLOCK) != 0) lostPipe[0] = lostPipe[1] = -1;
    XSetIOErrorHandler(connectionLost);
  });
}

bool displayLost() { return serverLost.load(); }

int displayLostFd() {
  initXlib();
  return lostPipe[0];
}

void DisplayCloser::operator()(Display* d) const {
  if (!d) return;
  // A connection whose server has gone is left as it is: closing it can wait for ever.
  if (!serverLost) XCloseDisplay(d);
  std::lock_guard lock(errorsMu);
  errors().erase(d);
}

DisplayPtr openDisplay() {
  initXlib();
  Display* d = XOpenDisplay(nullptr);
  if (d) XSetIOErrorExitHandler(d, keepRunning, nullptr);
  return DisplayPtr(d);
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

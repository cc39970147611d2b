#include "support/xvfb_fixture.h"

#include <X11/Xlib.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

namespace kv::desktop::testing {
namespace {

std::mutex mu;
std::vector<pid_t> servers;  // stopped by the kernel when the program ends
std::string mainDisplay;

std::string launch(int width, int height, int* serverPid = nullptr) {
  int fds[2];
  if (pipe(fds) != 0) std::abort();
  std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
  std::string fd = std::to_string(fds[1]);
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    // The server ends with the test program. Stopping it from an exit handler instead would break the
    // connections of threads that still run then (the hotkey watcher), and Xlib ends the program on that.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    int null = open("/dev/null", 0);
    dup2(null, 1), dup2(null, 2);
    execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-noreset", "-nolisten", "tcp", "-screen", "0",
           screen.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  std::string number;
  char c;
  while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
  close(fds[0]);
  if (number.empty()) {
    std::fprintf(stderr, "Xvfb did not start\n");
    std::abort();
  }
  servers.push_back(pid);
  if (serverPid) *serverPid = pid;
  std::string name = ":" + number;
  // Without a window manager nobody has created WM_STATE yet; browsers expect it to exist.
  if (Display* d = XOpenDisplay(name.c_str())) {
    XInternAtom(d, "WM_STATE", False);
    XCloseDisplay(d);
  }
  return name;
}

}  // namespace

std::string startXvfb(int width, int height) {
  std::lock_guard lock(mu);
  if (mainDisplay.empty()) {
    mainDisplay = launch(width, height);
    setenv("DISPLAY", mainDisplay.c_str(), 1);
  }
  return mainDisplay;
}

std::string startExtraXvfb(int width, int height, int* pid) {
  std::lock_guard lock(mu);
  return launch(width, height, pid);
}

}  // namespace kv::desktop::testing

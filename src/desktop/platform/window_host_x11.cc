// The window on Linux: a Chromium-family browser in app mode with a profile of its own.
//
// The window address carries the desktop key in its fragment, and the key must not show up on a command
// line, in an environment or in a file others can read. The browser is therefore started on a private
// launch page (0600 in a 0700 folder) that sends it on to the address; the page is deleted as soon as the
// browser has read it, and at the latest after kLaunchPageLife. The window is closed when the browser
// process ends.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>

#include "base/hex.h"
#include "desktop/platform/x11.h"

namespace kv::desktop::x11 {
namespace {

constexpr auto kLaunchPageLife = std::chrono::seconds(20);
constexpr auto kBrowserExitGrace = std::chrono::seconds(5);

int signalPipe[2] = {-1, -1};

// The attention the page asked for, and the descriptor that wakes the window's loop to give it.
std::atomic<bool> attentionWanted{false};
int attentionWake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);

// The process group of a process, from /proc (0 when it cannot be read).
int processGroup(long pid) {
  std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (!f) return 0;
  char buf[512];
  std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  buf[n] = '\0';
  // pid (comm) state ppid pgrp: comm may hold spaces and parentheses, so read after its last ')'.
  const char* close = std::strrchr(buf, ')');
  int ppid = 0, group = 0;
  char state = 0;
  return close && std::sscanf(close + 1, " %c %d %d", &state, &ppid, &group) == 3 ? group : 0;
}

void onSignal(int) {
  int saved = errno;
  char c = 1;
  [[maybe_unused]] auto n = write(signalPipe[1], &c, 1);
  errno = saved;
}

bool onPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/local/bin:/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (dir.empty()) continue;
    std::string f = dir + "/" + name;
    if (access(f.c_str(), X_OK) == 0) return true;
  }
  return false;
}

std::string fileUrl(const std::string& path) {
  std::string url = "file://";
  for (unsigned char c : path) {
    if (std::isalnum(c) || std::strchr("/-._~", c)) {
      url += char(c);
    } else {
      url += '%';
      appendHex(url, c, HexCase::upper);
    }
  }
  return url;
}

// Only the characters a window address is made of pass into the launch page's script.
bool plainAddress(const std::string& a) {
  for (unsigned char c : a)
    if (!std::isalnum(c) && !std::strchr(":/.#-_", c)) return false;
  return !a.empty();
}

std::string launchPage(const std::string& address) {
  return "<!doctype html><meta charset=\"utf-8\"><meta name=\"referrer\" content=\"no-referrer\">"
         "<title>\u6c83\u5c9a \u00b7 \u8fdc\u7a0b\u63a7\u5236</title>"
         "<script>location.replace(\"" + address + "\")</script>\n";
}

struct LaunchPage {
  std::string dir, file;
  int watch = -1;
  ~LaunchPage() { remove(); }
  void remove() {
    if (!file.empty()) unlink(file.c_str()), file.clear();
    if (!dir.empty()) rmdir(dir.c_str()), dir.clear();
    if (watch >= 0) close(watch), watch = -1;
  }
  bool create(const std::string& address, std::string& error) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    std::string base = runtime && runtime[0] == '/' && access(runtime, W_OK) == 0 ? runtime : "/tmp";
    std::string tmpl = base + "/korvelin-XXXXXX";
    if (!mkdtemp(tmpl.data())) return error = "cannot create the launch folder", false;  // mode 0700
    dir = tmpl;
    std::string path = dir + "/launch.html";
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return error = "cannot create the launch page", false;
    file = path;
    std::string page = launchPage(address);
    bool ok = write(fd, page.data(), page.size()) == ssize_t(page.size());
    ok = close(fd) == 0 && ok;
    if (!ok) return error = "cannot write the launch page", false;
    watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (watch >= 0 && inotify_add_watch(watch, file.c_str(), IN_CLOSE_NOWRITE) < 0) close(watch), watch = -1;
    return true;
  }
};

}  // namespace

void requestAttention(bool on) {
  attentionWanted = on;
  std::uint64_t one = 1;
  if (attentionWake >= 0) [[maybe_unused]] auto n = write(attentionWake, &one, sizeof one);
}

int markUrgent(Display* d, int group, bool on) {
  Atom pidAtom = XInternAtom(d, "_NET_WM_PID", False);
  Atom state = XInternAtom(d, "_NET_WM_STATE", False);
  Atom demands = XInternAtom(d, "_NET_WM_STATE_DEMANDS_ATTENTION", False);
  Window root = DefaultRootWindow(d);
  int marked = 0;
  // The browser's top-level windows are children of the root, or with a reparenting window manager the
  // children of its frames there.
  auto visit = [&](auto&& self, Window parent, int depth) -> void {
    Window r, p, *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(d, parent, &r, &p, &children, &count)) return;
    for (unsigned i = 0; i < count; ++i) {
      Window w = children[i];
      Atom type;
      int format;
      unsigned long items = 0, after = 0;
      unsigned char* data = nullptr;
      long pid = 0;
      if (XGetWindowProperty(d, w, pidAtom, 0, 1, False, XA_CARDINAL, &type, &format, &items, &after, &data) == Success &&
          data && items == 1 && format == 32)
        pid = long(*reinterpret_cast<unsigned long*>(data));
      if (data) XFree(data);
      XWindowAttributes a{};
      if (pid > 0 && processGroup(pid) == group && XGetWindowAttributes(d, w, &a) && a.map_state == IsViewable &&
          !a.override_redirect) {
        XWMHints* hints = XGetWMHints(d, w);
        XWMHints fresh{};
        XWMHints* h = hints ? hints : &fresh;
        h->flags = on ? (h->flags | XUrgencyHint) : (h->flags & ~XUrgencyHint);
        XSetWMHints(d, w, h);
        if (hints) XFree(hints);
        XEvent e{};
        e.xclient.type = ClientMessage;
        e.xclient.window = w;
        e.xclient.message_type = state;
        e.xclient.format = 32;
        e.xclient.data.l[0] = on ? 1 : 0;  // _NET_WM_STATE_ADD / _REMOVE
        e.xclient.data.l[1] = long(demands);
        e.xclient.data.l[3] = 1;  // from an application
        XSendEvent(d, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
        ++marked;
      } else if (depth > 0) {
        self(self, w, depth - 1);
      }
    }
    if (children) XFree(children);
  };
  visit(visit, root, 1);
  XFlush(d);
  return marked;
}

std::vector<std::string> browserCommand() {
  std::vector<std::string> words;
  if (const char* env = std::getenv("KORVELIN_BROWSER"); env && *env) {
    std::stringstream in(env);
    std::string w;
    while (in >> w) words.push_back(w);
    if (!words.empty()) return words;
  }
  for (const char* name : {"chromium", "chromium-browser", "google-chrome", "microsoft-edge"})
    if (onPath(name)) return {name};
  return {};
}

namespace {

// Chromium lets one process own a profile folder and marks it with a "SingletonLock" link to
// "host-pid". A second browser started on a folder in use hands its address to the first and ends at
// once, which would look like a closed window here; a second program therefore uses a folder of its own.
bool profileInUse(const std::string& dir) {
  char target[512];
  ssize_t n = readlink((dir + "/SingletonLock").c_str(), target, sizeof target - 1);
  if (n <= 0) return false;
  target[n] = '\0';
  const char* dash = std::strrchr(target, '-');
  if (!dash) return false;
  long pid = std::strtol(dash + 1, nullptr, 10);
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  if (std::string(target, std::size_t(dash - target)) != host) return false;  // another machine's lock on a shared home
  return pid > 0 && (kill(pid_t(pid), 0) == 0 || errno == EPERM);
}

// Why the browser ended before it opened the window, and what to set, on standard error: without it the
// person sees only the browser's own complaint. Chromium refuses to start as root unless its sandbox is
// turned off, the usual case on a container or a root session, so that one is named.
void reportEarlyExit(const std::vector<std::string>& cmd, int status) {
  std::string how = WIFEXITED(status)     ? "with status " + std::to_string(WEXITSTATUS(status))
                    : WIFSIGNALED(status) ? "on signal " + std::to_string(WTERMSIG(status))
                                          : "";
  std::fprintf(stderr, "korvelin-desktop: the browser window (%s) ended %s before it opened the page\n", cmd[0].c_str(),
               how.c_str());
  bool noSandbox = false;
  for (const auto& w : cmd) noSandbox = noSandbox || w == "--no-sandbox";
  if (geteuid() == 0 && !noSandbox) {
    std::fprintf(stderr, "korvelin-desktop: running as root, where Chromium will not start with its sandbox; run "
                         "korvelin-desktop as an ordinary user, or set KORVELIN_BROWSER=\"%s --no-sandbox\"\n",
                 cmd[0].c_str());
  } else {
    std::fprintf(stderr, "korvelin-desktop: check that this browser starts on DISPLAY=%s, or set KORVELIN_BROWSER to "
                         "another Chromium-family browser\n", std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "");
  }
  std::fflush(stderr);
}

}  // namespace

WindowFailure runBrowserWindow(const std::string& address, const std::string& baseProfileDir) {
  if (displayLost()) return WindowFailure::windowFailed;
  std::vector<std::string> cmd = browserCommand();
  std::string error;
  std::string profileDir = baseProfileDir;
  bool ownFolder = profileInUse(profileDir);
  if (ownFolder) profileDir += "-" + std::to_string(getpid());
  struct RemoveFolder {
    const std::string* dir;
    ~RemoveFolder() {
      if (dir) {
        std::error_code ec;
        std::filesystem::remove_all(*dir, ec);
      }
    }
  } removeFolder{ownFolder ? &profileDir : nullptr};
  if (cmd.empty()) return WindowFailure::runtimeMissing;
  if (!plainAddress(address) || !makePrivateDir(profileDir, error)) return WindowFailure::windowFailed;
  LaunchPage page;
  if (!page.create(address, error)) return WindowFailure::windowFailed;

  if (signalPipe[0] < 0 && pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return WindowFailure::windowFailed;
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);

  std::vector<std::string> args = cmd;
  args.push_back("--app=" + fileUrl(page.file));
  args.push_back("--user-data-dir=" + profileDir);
  args.push_back("--window-size=1130,890");
  args.push_back("--no-first-run");
  args.push_back("--no-default-browser-check");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  // A pipe closed by a successful exec tells a missing browser from one that started.
  int execPipe[2];
  if (pipe2(execPipe, O_CLOEXEC) != 0) return WindowFailure::windowFailed;
  pid_t pid = fork();
  if (pid < 0) {
    close(execPipe[0]), close(execPipe[1]);
    return WindowFailure::windowFailed;
  }
  if (pid == 0) {
    setpgid(0, 0);  // the browser and its helpers form one group, ended together at shutdown
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) signal(sig, SIG_DFL);
    // Nothing of the program (the listener, connections) stays open in the browser. close_range does it in
    // one call; closing each possible descriptor in turn took longer than the rest of the start-up.
    const unsigned keep = unsigned(execPipe[1]);
    if ((keep > 3 && syscall(SYS_close_range, 3u, keep - 1, 0u) != 0) ||
        syscall(SYS_close_range, keep + 1, ~0u, 0u) != 0) {
      for (int fd = 3; fd < 65536; ++fd)
        if (fd != execPipe[1]) close(fd);
    }
    execvp(argv[0], argv.data());
    int err = errno;
    [[maybe_unused]] auto n = write(execPipe[1], &err, sizeof err);
    _exit(127);
  }
  setpgid(pid, pid);
  close(execPipe[1]);
  int execErr = 0;
  ssize_t got;
  do got = read(execPipe[0], &execErr, sizeof execErr); while (got < 0 && errno == EINTR);
  close(execPipe[0]);
  if (got > 0) {
    waitpid(pid, nullptr, 0);
    return WindowFailure::runtimeMissing;
  }

  int pidfd = int(syscall(SYS_pidfd_open, pid, 0));
  auto started = std::chrono::steady_clock::now();
  bool stopping = false;
  // Whether the browser got as far as reading the launch page; only known where the page can be watched.
  bool watched = page.watch >= 0;
  bool pageRead = false;
  int status = 0;
  auto stopAt = std::chrono::steady_clock::time_point::max();
  DisplayPtr attentionDisplay;  // opened when the page first asks for attention
  for (;;) {
    if (waitpid(pid, &status, WNOHANG) == pid) break;
    auto now = std::chrono::steady_clock::now();
    if (!page.file.empty() && now - started >= kLaunchPageLife) {
      watched = false;  // removed unread: whether the window opened is no longer known
      page.remove();
    }
    if (stopping && now >= stopAt) kill(-pid, SIGKILL);
    // A lost X server ends the window like a termination signal: the program then stops in order.
    pollfd fds[5] = {{pidfd, POLLIN, 0}, {signalPipe[0], POLLIN, 0}, {page.watch, POLLIN, 0},
                     {stopping ? -1 : displayLostFd(), POLLIN, 0}, {attentionWake, POLLIN, 0}};
    poll(fds, 5, pidfd >= 0 ? 500 : 100);
    if (fds[4].revents & POLLIN) {
      std::uint64_t n;
      [[maybe_unused]] auto got = read(attentionWake, &n, sizeof n);
      if (!attentionDisplay) attentionDisplay = openDisplay();
      if (attentionDisplay && !displayLost()) markUrgent(attentionDisplay.get(), pid, attentionWanted);
    }
    if (fds[2].revents & POLLIN) pageRead = true, page.remove();  // the browser has read the page
    if ((fds[1].revents & POLLIN) || (fds[3].revents & POLLIN)) {
      char buf[16];
      while (read(signalPipe[0], buf, sizeof buf) > 0) {
      }
      if (!stopping) {
        kill(-pid, SIGTERM);
        stopping = true;
        stopAt = now + kBrowserExitGrace;
      }
    }
  }
  if (pidfd >= 0) close(pidfd);
  // Helpers of the browser that outlive it belong to the closed window.
  kill(-pid, SIGTERM);
  // A browser that ends before it has read its page never showed the window: that is a start-up failure,
  // not a window the user closed. The watch may also have seen the read just as the process ended.
  if (watched && !pageRead && page.watch >= 0) {
    pollfd last{page.watch, POLLIN, 0};
    pageRead = poll(&last, 1, 0) > 0;
  }
  if (watched && !pageRead && !stopping) {
    reportEarlyExit(cmd, status);
    return WindowFailure::browserFailed;
  }
  return WindowFailure::none;
}

}  // namespace kv::desktop::x11

namespace kv::desktop {
namespace {

class WindowHostX11 final : public WindowHost {
 public:
  void attention(bool on) override { x11::requestAttention(on); }
  WindowFailure run(const std::string& address, const std::string& userDataFolder) override {
    // The browser keeps its profile in "browser" beside where WebView2 would keep its data.
    std::filesystem::path folder = std::filesystem::path(userDataFolder).parent_path();
    std::string error;
    if (!x11::makePrivateDir(folder.string(), error)) return WindowFailure::windowFailed;
    WindowFailure failure = x11::runBrowserWindow(address, (folder / "browser").string());
    if (failure == WindowFailure::runtimeMissing) {
      std::fprintf(stderr, "korvelin-desktop: no browser window could be started; set KORVELIN_BROWSER or "
                           "install chromium\n");
      std::fflush(stderr);
    }
    return failure;
  }
};

}  // namespace

std::unique_ptr<WindowHost> WindowHost::Create() {
  x11::initXlib();
  return std::make_unique<WindowHostX11>();
}

}  // namespace kv::desktop

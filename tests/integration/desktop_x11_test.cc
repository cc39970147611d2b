// korvelin-desktop as a whole on a private Xvfb: start-up through the window host, the local server's
// admission rules, a remote-control session moving the real pointer, expiry and the emergency stop
// releasing held keys, native frames, and shutdown when the window closes.
#include <gtest/gtest.h>
#include <boost/json/src.hpp>  // header-only Boost.JSON, compiled into this test
#include <fcntl.h>
#include <sys/stat.h>
// Xlib's macros must come after GoogleTest.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <turbojpeg.h>

#include <atomic>
#include <map>
#include <optional>
#include <random>

#include "base/base64.h"
#include "support/xvfb_fixture.h"
#include "integration/desktop_harness.h"

namespace kv::desktop {
namespace {

using namespace std::chrono_literals;
using testing::DesktopRun;
using testing::httpRequest;
namespace json = boost::json;

std::string token(std::size_t n) {
  static std::mt19937_64 rng(std::random_device{}());
  std::string bytes(n, '\0');
  for (auto& c : bytes) c = char(rng());
  return base64Encode(bytes);
}

class DesktopX11 : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { testing::startXvfb(1280, 800); }
  void SetUp() override {
    d_ = XOpenDisplay(nullptr);
    ASSERT_NE(d_, nullptr);
  }
  void TearDown() override { XCloseDisplay(d_); }

  std::pair<int, int> pointer() {
    Window r, c;
    int x, y, wx, wy;
    unsigned m;
    XQueryPointer(d_, DefaultRootWindow(d_), &r, &c, &x, &y, &wx, &wy, &m);
    return {x, y};
  }
  bool keyDown(KeySym sym) {
    char keys[32];
    XQueryKeymap(d_, keys);
    KeyCode kc = XKeysymToKeycode(d_, sym);
    return keys[kc / 8] & (1 << (kc % 8));
  }
  void hotkey() {
    auto tap = [&](KeySym s, bool down) { XTestFakeKeyEvent(d_, XKeysymToKeycode(d_, s), down, CurrentTime); };
    for (KeySym s : {XK_Control_L, XK_Alt_L, XK_Shift_L, XK_F12}) tap(s, true);
    for (KeySym s : {XK_F12, XK_Shift_L, XK_Alt_L, XK_Control_L}) tap(s, false);
    XSync(d_, False);
  }
  Display* d_ = nullptr;
};

TEST_F(DesktopX11, WholeProgramOnXvfb) {
  DesktopRun run(KV_DESKTOP_PROGRAM);
  ASSERT_TRUE(run.waitReady()) << run.file("stderr");

  // The window host: app mode on a private launch page, deleted once read; the key never on a command line.
  std::string args = run.file("args");
  EXPECT_NE(args.find("--app=file:///"), std::string::npos) << args;
  EXPECT_EQ(args.find(run.key()), std::string::npos);
  EXPECT_NE(args.find("--window-size=1130,890"), std::string::npos);
  EXPECT_TRUE(run.address().starts_with(run.origin() + "/desktop/#")) << run.address();
  EXPECT_EQ(run.key().size(), 43u);
  std::string page = run.file("page");
  page.pop_back();
  for (int i = 0; i < 100 && std::filesystem::exists(page); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(std::filesystem::exists(page));
  std::string launcherPid = run.file("pid");
  launcherPid.pop_back();
  std::ifstream envFile("/proc/" + launcherPid + "/environ");
  std::string env((std::istreambuf_iterator<char>(envFile)), {});
  EXPECT_FALSE(env.empty());
  EXPECT_EQ(env.find(run.key()), std::string::npos);

  // Admission: Host, Origin and key must all be right.
  std::string host = "Host: " + run.host(), origin = "Origin: " + run.origin(), key = "X-Desktop-Key: " + run.key();
  std::string wrongKey = "X-Desktop-Key: " + token(32);
  struct Case { std::vector<std::string> headers; int status; } cases[] = {
      {{host, origin, key}, 200},
      {{host, origin, wrongKey}, 403},
      {{host, origin}, 403},
      {{host, key}, 403},
      {{host, "Origin: http://localhost:" + std::to_string(run.port()), key}, 403},
      {{"Host: localhost:" + std::to_string(run.port()), origin, key}, 403},
      {{"Host: 127.0.0.1", origin, key}, 403},
  };
  for (auto& c : cases) {
    auto r = httpRequest(run.port(), "POST", "/native/info", c.headers, "{}");
    EXPECT_EQ(r.status, c.status) << c.headers.size() << " " << c.headers.back();
    if (c.status == 403) {
      EXPECT_EQ(r.body, "");
    }
  }
  auto info = json::parse(run.native("info", "{}").body).as_object();
  EXPECT_EQ(info.at("monitors").as_int64(), 1);
  EXPECT_EQ(info.at("hotkey").as_bool(), true);
  EXPECT_EQ(info.at("armed").as_bool(), false);

  // A control session: start, renew, batches of input that move the real pointer.
  std::string id = token(16), idBody = R"({"id":")" + id + R"(","control":true})";
  EXPECT_EQ(run.native("input", R"({"id":")" + id + R"(","events":[{"kind":"move","x":0.5,"y":0.5}]})").status, 409);
  ASSERT_EQ(run.native("start", idBody).status, 204);
  EXPECT_EQ(run.native("start", idBody).status, 409);
  EXPECT_EQ(run.native("renew", idBody).status, 204);
  struct Move { double x, y; int px, py; } moves[] = {{0, 0, 0, 0}, {1, 1, 1279, 799}, {0.5, 0.25, 640, 200}};
  for (auto m : moves) {
    json::array events;
    for (int i = 0; i < 7; ++i) events.push_back(json::object{{"kind", "move"}, {"x", i / 7.0}, {"y", 0.1}});
    events.push_back(json::object{{"kind", "move"}, {"x", m.x}, {"y", m.y}});
    json::object body{{"id", id}, {"events", events}};
    ASSERT_EQ(run.native("input", json::serialize(body)).status, 204);
    EXPECT_EQ(pointer(), std::make_pair(m.px, m.py));
  }
  // An event out of range stops its batch after the events before it.
  EXPECT_EQ(run.native("input", R"({"id":")" + id +
                                    R"(","events":[{"kind":"move","x":0.75,"y":0.75},{"kind":"move","x":1.5,"y":0}]})")
                .status,
            409);
  EXPECT_EQ(pointer(), std::make_pair(959, 599));  // 0.75 -> 49151 -> 49151 * 1280 / 65536

  // Held keys are let go when the renewals stop and the session expires.
  ASSERT_EQ(run.native("input", R"({"id":")" + id + R"(","events":[{"kind":"key","code":"ShiftLeft","down":true}]})").status, 204);
  EXPECT_TRUE(keyDown(XK_Shift_L));
  std::this_thread::sleep_for(5600ms);
  EXPECT_FALSE(keyDown(XK_Shift_L));
  EXPECT_EQ(run.native("renew", idBody).status, 410);
  EXPECT_EQ(run.native("input", R"({"id":")" + id + R"(","events":[{"kind":"move","x":0,"y":0}]})").status, 409);

  // The emergency stop ends a session and releases what it holds.
  std::string id2 = token(16), id2Body = R"({"id":")" + id2 + R"(","control":true})";
  ASSERT_EQ(run.native("start", id2Body).status, 204);
  ASSERT_EQ(run.native("input", R"({"id":")" + id2 + R"(","events":[{"kind":"key","code":"KeyQ","down":true}]})").status, 204);
  EXPECT_TRUE(keyDown(XK_q));
  hotkey();
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(keyDown(XK_q));
  EXPECT_EQ(run.native("renew", id2Body).status, 410);

  // Native frames in an unattended session of a trusted device.
  Window root = DefaultRootWindow(d_);
  XSetWindowBackground(d_, root, 0x00c000);
  XClearWindow(d_, root);
  XSync(d_, False);
  ASSERT_EQ(run.native("pair-reset", "{}").status, 200);
  json::object challenge{{"invitation", "RD1." + token(32)}, {"nonce", token(16)}, {"phase", "answer"}, {"sdp", "v=0\r\n"}};
  auto signedBy = run.native("device-sign", json::serialize(challenge));
  ASSERT_EQ(signedBy.status, 200);
  challenge["proof"] = json::parse(signedBy.body);
  ASSERT_EQ(run.native("device-trust", json::serialize(challenge)).status, 200);
  ASSERT_EQ(run.native("device-arm", "{}").status, 204);
  std::string id3 = token(16);
  json::object start = challenge;
  start["id"] = id3;
  start["control"] = true;
  ASSERT_EQ(run.native("unattended-start", json::serialize(start)).status, 204);
  std::string frameBody = R"({"id":")" + id3 + R"(","width":640,"height":480})";
  auto frame = run.native("frame", frameBody);
  ASSERT_EQ(frame.status, 200);
  EXPECT_NE(frame.headers.find("image/jpeg"), std::string::npos);
  tjhandle tj = tjInitDecompress();
  int w = 0, h = 0, sub, cs;
  ASSERT_EQ(tjDecompressHeader3(tj, reinterpret_cast<const unsigned char*>(frame.body.data()), frame.body.size(), &w, &h, &sub, &cs), 0);
  EXPECT_EQ(w, 640);
  EXPECT_EQ(h, 400);
  std::vector<unsigned char> rgb(std::size_t(w) * h * 3);
  ASSERT_EQ(tjDecompress2(tj, reinterpret_cast<const unsigned char*>(frame.body.data()), frame.body.size(), rgb.data(), w, 0, h, TJPF_RGB, 0), 0);
  tjDestroy(tj);
  const unsigned char* px = &rgb[(std::size_t(200) * w + 320) * 3];
  EXPECT_NEAR(px[0], 0, 8);
  EXPECT_NEAR(px[1], 0xc0, 8);
  EXPECT_NEAR(px[2], 0, 8);
  EXPECT_EQ(run.native("frame", R"({"id":")" + id3 + R"(","width":1921,"height":480})").status, 410);
  // The screen saver counts as a locked screen: it disarms and ends the unattended session.
  XForceScreenSaver(d_, ScreenSaverActive);
  XSync(d_, False);
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(run.native("frame", frameBody).status, 403);
  XForceScreenSaver(d_, ScreenSaverReset);
  XSync(d_, False);

  // Closing the window shuts the program down in order and lets go of held keys.
  std::string id4 = token(16), id4Body = R"({"id":")" + id4 + R"(","control":true})";
  ASSERT_EQ(run.native("start", id4Body).status, 204);
  ASSERT_EQ(run.native("input", R"({"id":")" + id4 + R"(","events":[{"kind":"key","code":"ControlLeft","down":true}]})").status, 204);
  EXPECT_TRUE(keyDown(XK_Control_L));
  run.close();
  ASSERT_TRUE(run.waitExit(10s)) << run.file("stderr");
  EXPECT_EQ(run.exitStatus(), 0);
  EXPECT_FALSE(keyDown(XK_Control_L));
  EXPECT_EQ(run.file("stderr"), "");
}

// Every process whose command line mentions `needle`, with its command line and environment.
std::vector<std::pair<std::string, std::string>> processesWith(const std::string& needle) {
  std::vector<std::pair<std::string, std::string>> out;
  for (auto& e : std::filesystem::directory_iterator("/proc")) {
    std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream c(e.path() / "cmdline"), v(e.path() / "environ");
    std::string cmd((std::istreambuf_iterator<char>(c)), {}), env((std::istreambuf_iterator<char>(v)), {});
    if (cmd.find(needle) != std::string::npos) out.emplace_back(cmd, env);
  }
  return out;
}

std::string run(const std::string& command) {
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[256];
    while (fgets(buf, sizeof buf, p)) out += buf;
    pclose(p);
  }
  return out;
}

TEST_F(DesktopX11, RealChromiumWindowLoadsThePageAndClosingItEndsTheProgram) {
  if (access("/usr/bin/chromium", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/chromium";
  DesktopRun desk(KV_DESKTOP_PROGRAM,
                  "/usr/bin/chromium --no-sandbox --disable-gpu --disable-background-networking "
                  "--disable-component-update --disable-sync --disable-quic");
  // The viewer page's own title shows once the window has left the launch page for the local server.
  std::string window;
  for (int i = 0; i < 300 && window.empty(); ++i) {
    window = run("xdotool search --name '^沃岚 · 远程控制$' 2>/dev/null | head -1");
    if (window.empty()) std::this_thread::sleep_for(100ms);
  }
  ASSERT_FALSE(window.empty()) << desk.file("stderr");
  window.pop_back();
  EXPECT_NE(run("xdotool getwindowgeometry " + window).find("1130x890"), std::string::npos);
  std::string profile = desk.dir() + "/home/.config/Korvelin/browser";
  auto procs = processesWith("--user-data-dir=" + profile);
  ASSERT_FALSE(procs.empty());
  // No korvelin launch page is left, and no browser process carries a key-shaped fragment.
  for (auto& [cmd, env] : procs) {
    EXPECT_EQ(cmd.find("/desktop/#"), std::string::npos) << cmd;
    EXPECT_EQ(env.find("/desktop/#"), std::string::npos);
  }
  std::string app = procs[0].first.substr(procs[0].first.find("--app=file://") + 13);
  app = app.substr(0, app.find('\0'));
  for (int i = 0; i < 100 && std::filesystem::exists(app); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(std::filesystem::exists(app)) << app;

  // A second program of the same user: its own port, key and browser folder; the hotkey stays with the first.
  {
    DesktopRun second(KV_DESKTOP_PROGRAM, "", desk.dir() + "/home");
    ASSERT_TRUE(second.waitReady()) << second.file("stderr");
    std::string own = profile + "-" + std::to_string(second.pid());
    EXPECT_NE(second.file("args").find("--user-data-dir=" + own + "\n"), std::string::npos) << second.file("args");
    auto info = json::parse(second.native("info", "{}").body).as_object();
    EXPECT_EQ(info.at("hotkey").as_bool(), false);
    second.close();
    ASSERT_TRUE(second.waitExit(10s));
    EXPECT_FALSE(std::filesystem::exists(own));
  }

  run("xdotool windowfocus " + window + " key --window " + window + " ctrl+w");
  ASSERT_TRUE(desk.waitExit(20s));
  EXPECT_EQ(desk.exitStatus(), 0);
  for (int i = 0; i < 100 && !processesWith("--user-data-dir=" + profile).empty(); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(processesWith("--user-data-dir=" + profile).empty());
}

TEST_F(DesktopX11, TerminationSignalClosesTheWindowAndShutsDownInOrder) {
  DesktopRun run(KV_DESKTOP_PROGRAM);
  ASSERT_TRUE(run.waitReady()) << run.file("stderr");
  std::string id = token(16);
  ASSERT_EQ(run.native("start", R"({"id":")" + id + R"(","control":true})").status, 204);
  ASSERT_EQ(run.native("input", R"({"id":")" + id + R"(","events":[{"kind":"button","x":0.1,"y":0.1,"button":0,"down":true}]})").status, 204);
  Window r, c;
  int x, y, wx, wy;
  unsigned mask = 0;
  XQueryPointer(d_, DefaultRootWindow(d_), &r, &c, &x, &y, &wx, &wy, &mask);
  EXPECT_TRUE(mask & Button1Mask);
  int launcher = std::atoi(run.file("pid").c_str());
  kill(run.pid(), SIGTERM);
  ASSERT_TRUE(run.waitExit(10s));
  EXPECT_EQ(run.exitStatus(), 0);
  XQueryPointer(d_, DefaultRootWindow(d_), &r, &c, &x, &y, &wx, &wy, &mask);
  EXPECT_FALSE(mask & Button1Mask);
  EXPECT_NE(kill(launcher, 0), 0);  // the window went with it
}

// No key the viewer can hold down or lock hides the emergency stop (X matches a key grab against the exact
// modifier state, so one grab is hidden by any modifier besides its own).
TEST_F(DesktopX11, NoKeyTheViewerHoldsHidesTheEmergencyStop) {
  DesktopRun run(KV_DESKTOP_PROGRAM);
  ASSERT_TRUE(run.waitReady()) << run.file("stderr");
  struct Case {
    const char* code;
    KeySym lock;  // a lock key: pressed and released, so its lock stays on; NoSymbol for a held key
    bool altGr;   // right Alt on Mod5, as keymaps where it types the third level have it
  } cases[] = {
      {"MetaLeft", NoSymbol, false},  {"MetaRight", NoSymbol, false},   {"AltRight", NoSymbol, false},
      {"AltRight", NoSymbol, true},   {"ShiftRight", NoSymbol, false},  {"ControlRight", NoSymbol, false},
      {"CapsLock", XK_Caps_Lock, false}, {"NumLock", XK_Num_Lock, false}, {"ScrollLock", XK_Scroll_Lock, false},
      {"F12", NoSymbol, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.code) + (c.altGr ? " as AltGr" : ""));
    XModifierKeymap* saved = nullptr;
    if (c.altGr) {
      saved = XGetModifierMapping(d_);
      XModifierKeymap* m = XGetModifierMapping(d_);
      KeyCode altR = XKeysymToKeycode(d_, XK_Alt_R);
      m = XDeleteModifiermapEntry(m, altR, Mod1MapIndex);
      m = XInsertModifiermapEntry(m, altR, Mod5MapIndex);
      ASSERT_EQ(XSetModifierMapping(d_, m), MappingSuccess);
      XFreeModifiermap(m);
      XSync(d_, False);
      std::this_thread::sleep_for(200ms);
    }
    std::string id = token(16), idBody = R"({"id":")" + id + R"(","control":true})";
    ASSERT_EQ(run.native("start", idBody).status, 204);
    json::array events{json::object{{"kind", "key"}, {"code", c.code}, {"down", true}}};
    if (c.lock != NoSymbol) events.push_back(json::object{{"kind", "key"}, {"code", c.code}, {"down", false}});
    ASSERT_EQ(run.native("input", json::serialize(json::object{{"id", id}, {"events", events}})).status, 204);
    hotkey();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(run.native("renew", idBody).status, 410) << "the stop ended the session";
    run.native("stop", idBody);  // when it did not
    if (c.lock != NoSymbol) {
      XTestFakeKeyEvent(d_, XKeysymToKeycode(d_, c.lock), True, CurrentTime);
      XTestFakeKeyEvent(d_, XKeysymToKeycode(d_, c.lock), False, CurrentTime);
    }
    if (saved) {
      ASSERT_EQ(XSetModifierMapping(d_, saved), MappingSuccess);
      XFreeModifiermap(saved);
    }
    XSync(d_, False);
  }
}

// A window of the test's own that counts the input reaching it. A locker covers the screen above every
// other window and holds the keyboard and the pointer, as screen lockers do; otherwise it is an ordinary
// window with the keyboard focus.
class InputWindow {
 public:
  explicit InputWindow(bool locker) {
    d_ = XOpenDisplay(nullptr);
    Window root = DefaultRootWindow(d_);
    XSetWindowAttributes a{};
    a.override_redirect = locker;
    a.event_mask = KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask | PointerMotionMask;
    w_ = XCreateWindow(d_, root, 0, 0, 1280, 800, 0, CopyFromParent, InputOutput, CopyFromParent,
                       CWOverrideRedirect | CWEventMask, &a);
    XMapRaised(d_, w_);
    XSync(d_, False);
    if (locker) {
      const unsigned mask = ButtonPressMask | ButtonReleaseMask | PointerMotionMask;
      ok_ = XGrabKeyboard(d_, w_, False, GrabModeAsync, GrabModeAsync, CurrentTime) == GrabSuccess &&
            XGrabPointer(d_, w_, False, mask, GrabModeAsync, GrabModeAsync, None, None, CurrentTime) == GrabSuccess;
    } else {
      XSetInputFocus(d_, w_, RevertToPointerRoot, CurrentTime);
      ok_ = true;
    }
    XSync(d_, False);
  }
  ~InputWindow() {
    XUngrabPointer(d_, CurrentTime);
    XUngrabKeyboard(d_, CurrentTime);
    XDestroyWindow(d_, w_);
    XCloseDisplay(d_);
  }
  bool ok() const { return ok_; }
  // Events of a type (KeyPress, ButtonPress, MotionNotify, ...) that have reached the window so far.
  int count(int type) {
    XSync(d_, False);
    while (XPending(d_)) {
      XEvent e;
      XNextEvent(d_, &e);
      ++counts_[e.type];
    }
    return counts_[type];
  }
  int input() { return count(KeyPress) + count(KeyRelease) + count(ButtonPress) + count(MotionNotify); }

 private:
  Display* d_;
  Window w_;
  bool ok_ = false;
  std::map<int, int> counts_;
};

// While a locker holds the screen, remote input of every kind is refused with 409 and nothing of it reaches
// the X server; the session itself goes on, and input flows again once the screen is unlocked.
TEST_F(DesktopX11, ALockedScreenTakesNoRemoteInput) {
  DesktopRun run(KV_DESKTOP_PROGRAM);
  ASSERT_TRUE(run.waitReady()) << run.file("stderr");
  std::string id = token(16), idBody = R"({"id":")" + id + R"(","control":true})";
  ASSERT_EQ(run.native("start", idBody).status, 204);
  auto input = [&](const std::string& events) {
    return run.native("input", R"({"id":")" + id + R"(","events":)" + events + "}").status;
  };
  ASSERT_EQ(input(R"([{"kind":"move","x":0.25,"y":0.25}])"), 204);
  const auto before = pointer();
  {
    InputWindow locker(true);
    ASSERT_TRUE(locker.ok());
    struct Case { const char* name; const char* events; } cases[] = {
        {"key", R"([{"kind":"key","code":"KeyA","down":true},{"kind":"key","code":"KeyA","down":false}])"},
        {"text", R"([{"kind":"text","text":"hunter2\n"}])"},
        {"move", R"([{"kind":"move","x":0.75,"y":0.75}])"},
        {"button", R"([{"kind":"button","x":0.5,"y":0.5,"button":0,"down":true},{"kind":"button","x":0.5,"y":0.5,"button":0,"down":false}])"},
        {"wheel", R"([{"kind":"wheel","x":0.5,"y":0.5,"wheel":-240}])"},
        {"release", R"([{"kind":"release"}])"},
    };
    for (auto& c : cases) EXPECT_EQ(input(c.events), 409) << c.name;
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(locker.input(), 0) << "remote input reached the locker";
    EXPECT_EQ(pointer(), before) << "the pointer moved";
    EXPECT_FALSE(keyDown(XK_a));
    EXPECT_EQ(run.native("renew", idBody).status, 204) << "the session goes on";
  }
  ASSERT_EQ(input(R"([{"kind":"move","x":0.75,"y":0.75}])"), 204);
  EXPECT_EQ(pointer(), std::make_pair(959, 599));
}

// A locker that comes up while a long text is being typed stops it between two characters: at most the
// character under way when the lock came reaches the locker, and the batch answers 409.
TEST_F(DesktopX11, ALockDuringALongBatchStopsItBetweenCharacters) {
  DesktopRun run(KV_DESKTOP_PROGRAM);
  ASSERT_TRUE(run.waitReady()) << run.file("stderr");
  std::string id = token(16), idBody = R"({"id":")" + id + R"(","control":true})";
  ASSERT_EQ(run.native("start", idBody).status, 204);
  // Eight texts of distinct characters: more than the spare keycodes, so the batch runs for seconds.
  std::string text;
  std::size_t chars = 0;
  for (char32_t c = 0x4E00; text.size() + 3 <= 4096; ++c, ++chars) {
    text += char(0xE0 | (c >> 12));
    text += char(0x80 | ((c >> 6) & 0x3F));
    text += char(0x80 | (c & 0x3F));
  }
  json::array events;
  for (int i = 0; i < 8; ++i) events.push_back(json::object{{"kind", "text"}, {"text", text}});
  const std::string body = json::serialize(json::object{{"id", id}, {"events", events}});

  InputWindow typist(false);
  ASSERT_TRUE(typist.ok());
  std::atomic<int> status{0};
  std::thread batch([&] { status = run.native("input", body).status; });
  for (int i = 0; i < 2000 && typist.count(KeyPress) < 30 && status == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_GE(typist.count(KeyPress), 30) << "typing began";
  InputWindow locker(true);
  ASSERT_TRUE(locker.ok());
  batch.join();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(status, 409);
  EXPECT_LE(locker.count(KeyPress), 1) << "characters after the lock reached the locker";
  EXPECT_LT(typist.count(KeyPress) + locker.count(KeyPress), int(8 * chars)) << "the batch was cut short";
  EXPECT_EQ(run.native("renew", idBody).status, 204) << "the lock, not the session's end, stopped the batch";
}

// Whether any keycode of the display's keyboard map types sym, asked on a fresh connection.
bool keymapHas(KeySym sym) {
  Display* d = XOpenDisplay(nullptr);
  int min = 0, max = 0, per = 0;
  XDisplayKeycodes(d, &min, &max);
  KeySym* map = XGetKeyboardMapping(d, KeyCode(min), max - min + 1, &per);
  bool found = false;
  for (int i = 0; map && i < (max - min + 1) * per; ++i) found |= map[i] == sym;
  if (map) XFree(map);
  XCloseDisplay(d);
  return found;
}

TEST_F(DesktopX11, ClosingTheWindowGivesBackBorrowedKeycodes) {
  // A character without a key of its own is typed on a spare keycode borrowed for it.
  const KeySym zhong = 0x1000000 + 0x4E2D;
  ASSERT_FALSE(keymapHas(zhong));
  DesktopRun run(KV_DESKTOP_PROGRAM);
  ASSERT_TRUE(run.waitReady()) << run.file("stderr");
  std::string id = token(16);
  ASSERT_EQ(run.native("start", R"({"id":")" + id + R"(","control":true})").status, 204);
  ASSERT_EQ(run.native("input", R"({"id":")" + id + "\",\"events\":[{\"kind\":\"text\",\"text\":\"\u4e2d\"}]}").status, 204);
  EXPECT_TRUE(keymapHas(zhong)) << "borrowed while in use";
  run.close();
  ASSERT_TRUE(run.waitExit(10s));
  EXPECT_EQ(run.exitStatus(), 0);
  EXPECT_FALSE(keymapHas(zhong)) << "the keyboard map is given back when the program ends";
}

TEST_F(DesktopX11, LosingTheXServerEndsTheProgramInOrder) {
  int server = 0;
  std::string display = testing::startExtraXvfb(1024, 768, &server);
  ASSERT_GT(server, 0);
  // A window that never reads its launch page, so only the program can remove it.
  char tmpl[] = "/tmp/kvxlost-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  std::ofstream(dir + "/window.sh") << "#!/bin/sh\n"
                                       "out=\"$1\"; shift\n"
                                       "echo $$ > \"$out/pid\"\n"
                                       "for a; do case \"$a\" in --app=file://*) page=\"${a#--app=file://}\";; esac; done\n"
                                       "echo \"$page\" > \"$out/page.tmp\"; mv \"$out/page.tmp\" \"$out/page\"\n"
                                       "while :; do sleep 0.05; done\n";
  chmod((dir + "/window.sh").c_str(), 0755);
  std::string mainDisplay = std::getenv("DISPLAY");
  setenv("DISPLAY", display.c_str(), 1);
  // The connection to a server that has gone is never closed (closing it can hang), so the sanitizer build's
  // leak check would turn the orderly exit status into its own.
  const char* asan = std::getenv("ASAN_OPTIONS");
  std::string asanBefore = asan ? asan : "";
  setenv("ASAN_OPTIONS", (asanBefore.empty() ? "" : asanBefore + ":").append("detect_leaks=0").c_str(), 1);
  std::optional<DesktopRun> run;
  run.emplace(KV_DESKTOP_PROGRAM, dir + "/window.sh " + dir);
  setenv("DISPLAY", mainDisplay.c_str(), 1);
  if (asan) setenv("ASAN_OPTIONS", asanBefore.c_str(), 1);
  else unsetenv("ASAN_OPTIONS");
  auto read = [&](const std::string& name) {
    std::ifstream in(dir + "/" + name);
    std::string v;
    in >> v;
    return v;
  };
  for (int i = 0; i < 500 && read("page").empty(); ++i) std::this_thread::sleep_for(20ms);
  std::string page = read("page");
  ASSERT_FALSE(page.empty()) << run->file("stderr");
  ASSERT_TRUE(std::filesystem::exists(page));
  int window = std::atoi(read("pid").c_str());

  kill(server, SIGKILL);
  waitpid(server, nullptr, 0);
  ASSERT_TRUE(run->waitExit(30s)) << "the program did not end";
  EXPECT_EQ(run->exitStatus(), 0) << run->file("stderr");
  EXPECT_FALSE(std::filesystem::exists(page)) << "the launch page (it holds the desktop key) is removed";
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(page).parent_path()));
  for (int i = 0; i < 100 && kill(window, 0) == 0; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_NE(kill(window, 0), 0) << "the window was closed";
  EXPECT_EQ(run->file("stderr").find("XIO"), std::string::npos) << run->file("stderr");
  run.reset();
  std::filesystem::remove_all(dir);
}

// A browser that cannot be run, and one that ends at once as Chromium does when started as root with its
// sandbox: the program says what failed and what to set, and ends with a failure status.
TEST_F(DesktopX11, BrowserStartUpFailuresSayWhyOnStandardErrorAndFail) {
  char tmpl[] = "/tmp/kvnobrowser-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  std::string quits = dir + "/quits.sh";
  std::ofstream(quits) << "#!/bin/sh\necho 'Running as root without --no-sandbox is not supported.' >&2\nexit 1\n";
  chmod(quits.c_str(), 0755);
  const bool root = geteuid() == 0;
  struct Case {
    std::string browser;
    std::vector<std::string> said, notSaid;
  };
  std::vector<Case> cases = {
      {"/nonexistent/browser", {"无法打开窗口。请安装 Chromium 或设置 KORVELIN_BROWSER 后重试。", "set KORVELIN_BROWSER or install chromium"},
       {"WebView2"}},
      {quits, {"无法打开窗口。", "ended with status 1 before it opened the page"}, {}},
      {quits + " --no-sandbox", {"ended with status 1", "check that this browser starts"}, {"running as root"}},
  };
  if (root) cases[1].said.push_back("running as root, where Chromium will not start with its sandbox");
  if (root) cases[1].said.push_back("KORVELIN_BROWSER=\"" + quits + " --no-sandbox\"");
  for (const auto& c : cases) {
    pid_t pid = fork();
    if (pid == 0) {
      setenv("HOME", dir.c_str(), 1);
      setenv("KORVELIN_BROWSER", c.browser.c_str(), 1);
      int err = open((dir + "/stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(err, 2);
      execl(KV_DESKTOP_PROGRAM, KV_DESKTOP_PROGRAM, static_cast<char*>(nullptr));
      _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status)) << c.browser;
    EXPECT_EQ(WEXITSTATUS(status), 1) << c.browser;
    std::ifstream in(dir + "/stderr");
    std::string err((std::istreambuf_iterator<char>(in)), {});
    for (const auto& text : c.said) EXPECT_NE(err.find(text), std::string::npos) << c.browser << "\n" << err;
    for (const auto& text : c.notSaid) EXPECT_EQ(err.find(text), std::string::npos) << c.browser << "\n" << err;
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kv::desktop

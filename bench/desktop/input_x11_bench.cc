// Latency of native input calls from the HTTP request to the X server, through the built korvelin-desktop on
// a private Xvfb: batches of 8 pointer moves, then single moves, keys and buttons. The 204 answer is written
// after the X server has processed the call (the injector waits for it), and the pointer position or the
// key and button state is checked after each call.
//
//   build/linux/bench/input_x11_bench [batches]
#include <X11/Xlib.h>

#include <algorithm>
#include <cstdio>
#include <random>

#include "base/base64.h"
#include "support/xvfb_fixture.h"
#include "integration/desktop_harness.h"

using namespace kv::desktop;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
  int batches = argc > 1 ? std::atoi(argv[1]) : 300;
  testing::startXvfb(1920, 1080);
  testing::DesktopRun run(KV_DESKTOP_PROGRAM);
  if (!run.waitReady()) {
    std::fprintf(stderr, "desktop did not start: %s\n", run.file("stderr").c_str());
    return 1;
  }
  Display* d = XOpenDisplay(nullptr);
  std::mt19937 rng(1);
  std::string bytes(16, '\0');
  for (auto& c : bytes) c = char(rng());
  std::string id = kv::base64Encode(bytes);
  if (run.native("start", "{\"id\":\"" + id + "\",\"control\":true}").status != 204) return 1;
  auto lastRenew = Clock::now();
  // One "input" call (renewing the session when due): its time in ms, or a negative value when refused.
  auto timedInput = [&](const std::string& events) {
    if (Clock::now() - lastRenew > std::chrono::milliseconds(500)) {
      run.native("renew", "{\"id\":\"" + id + "\"}");
      lastRenew = Clock::now();
    }
    auto t0 = Clock::now();
    auto r = run.native("input", "{\"id\":\"" + id + "\",\"events\":[" + events + "]}");
    auto t1 = Clock::now();
    if (r.status != 204) std::fprintf(stderr, "input answered %d\n", r.status);
    return r.status == 204 ? std::chrono::duration<double, std::milli>(t1 - t0).count() : -1.0;
  };
  struct Pointer { int x, y; unsigned mask; };
  auto pointer = [d] {
    Window rr, c;
    Pointer p;
    int wx, wy;
    XQueryPointer(d, DefaultRootWindow(d), &rr, &c, &p.x, &p.y, &wx, &wy, &p.mask);
    return p;
  };
  auto report = [](std::vector<double>& ms, const std::string& what, int wrong) {
    std::sort(ms.begin(), ms.end());
    std::printf("native input, %s, %zu calls: p50 %.2f ms  p90 %.2f ms  p99 %.2f ms  not as expected after %d calls\n",
                what.c_str(), ms.size(), ms[ms.size() / 2], ms[ms.size() * 9 / 10], ms[ms.size() * 99 / 100], wrong);
  };

  std::vector<double> ms;
  int misses = 0;
  for (int i = 0; i < batches; ++i) {
    int tx = int(rng() % 1920), ty = int(rng() % 1080);
    std::string events;
    for (int k = 0; k < 8; ++k) {
      double x = k == 7 ? (tx + 0.5) / 1920 : double(rng() % 1000) / 1000, y = k == 7 ? (ty + 0.5) / 1080 : 0.5;
      char e[96];
      std::snprintf(e, sizeof e, "%s{\"kind\":\"move\",\"x\":%.6f,\"y\":%.6f}", k ? "," : "", x, y);
      events += e;
    }
    double t = timedInput(events);
    if (t < 0) return 1;
    Pointer p = pointer();
    if (p.x != tx || p.y != ty) ++misses;
    ms.push_back(t);
  }
  report(ms, "a batch of 8 moves per call (target p50 <= 5 ms)", misses);
  // One event per call, as the host page sends them when the viewer's events come one at a time: a single
  // move, a key press or release, a button press or release. Each is checked at the X server afterwards.
  struct Single {
    const char* name;
    std::string (*event)(bool down);
    bool (*landed)(const Pointer& p, bool down);
  } singles[] = {
      {"move", [](bool down) { return std::string("{\"kind\":\"move\",\"x\":") + (down ? "0.75" : "0.25") + ",\"y\":0.5}"; },
       [](const Pointer& p, bool down) { return p.x == (down ? 1439 : 480); }},
      {"key", [](bool down) { return std::string("{\"kind\":\"key\",\"code\":\"ShiftLeft\",\"down\":") + (down ? "true}" : "false}"); },
       [](const Pointer& p, bool down) { return bool(p.mask & ShiftMask) == down; }},
      {"button", [](bool down) { return std::string("{\"kind\":\"button\",\"button\":0,\"x\":0.5,\"y\":0.5,\"down\":") + (down ? "true}" : "false}"); },
       [](const Pointer& p, bool down) { return bool(p.mask & Button1Mask) == down; }},
  };
  for (const auto& single : singles) {
    std::vector<double> one;
    int wrong = 0;
    for (int i = 0; i < batches; ++i) {
      const bool down = i % 2 == 0;
      double t = timedInput(single.event(down));
      if (t < 0) return 1;
      if (!single.landed(pointer(), down)) ++wrong;
      one.push_back(t);
    }
    report(one, std::string("one ") + single.name + " per call", wrong);
  }
  XCloseDisplay(d);
  return 0;
}

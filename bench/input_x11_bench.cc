// Latency of one native input batch (8 pointer moves) from the HTTP request to the X server, through the
// built korvelin-desktop on a private Xvfb. The 204 answer is written after the X server has processed the
// batch (the injector waits for it), and the pointer position is checked after each batch.
//
//   build/linux/bench/input_x11_bench [batches]
#include <X11/Xlib.h>

#include <algorithm>
#include <cstdio>
#include <random>

#include "base/base64.h"
#include "desktop/platform/xvfb_fixture.h"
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
  std::vector<double> ms;
  int misses = 0;
  auto lastRenew = Clock::now();
  for (int i = 0; i < batches; ++i) {
    if (Clock::now() - lastRenew > std::chrono::milliseconds(500)) {
      run.native("renew", "{\"id\":\"" + id + "\"}");
      lastRenew = Clock::now();
    }
    int tx = int(rng() % 1920), ty = int(rng() % 1080);
    std::string body = "{\"id\":\"" + id + "\",\"events\":[";
    for (int k = 0; k < 8; ++k) {
      double x = k == 7 ? (tx + 0.5) / 1920 : double(rng() % 1000) / 1000, y = k == 7 ? (ty + 0.5) / 1080 : 0.5;
      char e[96];
      std::snprintf(e, sizeof e, "%s{\"kind\":\"move\",\"x\":%.6f,\"y\":%.6f}", k ? "," : "", x, y);
      body += e;
    }
    body += "]}";
    auto t0 = Clock::now();
    auto r = run.native("input", body);
    auto t1 = Clock::now();
    if (r.status != 204) {
      std::fprintf(stderr, "input answered %d\n", r.status);
      return 1;
    }
    Window rr, c;
    int x, y, wx, wy;
    unsigned m;
    XQueryPointer(d, DefaultRootWindow(d), &rr, &c, &x, &y, &wx, &wy, &m);
    if (x != tx || y != ty) ++misses;
    ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  std::printf("native input batch of 8 moves, %d batches: p50 %.2f ms  p90 %.2f ms  p99 %.2f ms  (target p50 <= 5 ms)"
              "  pointer not where expected after %d batches\n",
              batches, ms[ms.size() / 2], ms[ms.size() * 9 / 10], ms[ms.size() * 99 / 100], misses);
  // One event per call, as the host page sends them when the viewer's events come one at a time: a single
  // move, a key press or release, a button press or release. Each is checked at the X server afterwards.
  struct Single {
    const char* name;
    std::string (*event)(int i);
  } singles[] = {
      {"move", [](int i) { return std::string(i % 2 ? "{\"kind\":\"move\",\"x\":0.25,\"y\":0.25}" : "{\"kind\":\"move\",\"x\":0.75,\"y\":0.75}"); }},
      {"key", [](int i) { return std::string("{\"kind\":\"key\",\"code\":\"ShiftLeft\",\"down\":") + (i % 2 ? "false}" : "true}"); }},
      {"button", [](int i) { return std::string("{\"kind\":\"button\",\"button\":0,\"x\":0.5,\"y\":0.5,\"down\":") + (i % 2 ? "false}" : "true}"); }},
  };
  for (const auto& single : singles) {
    std::vector<double> one;
    int wrong = 0;
    for (int i = 0; i < batches; ++i) {
      if (Clock::now() - lastRenew > std::chrono::milliseconds(500)) {
        run.native("renew", "{\"id\":\"" + id + "\"}");
        lastRenew = Clock::now();
      }
      auto t0 = Clock::now();
      auto r = run.native("input", "{\"id\":\"" + id + "\",\"events\":[" + single.event(i) + "]}");
      auto t1 = Clock::now();
      if (r.status != 204) {
        std::fprintf(stderr, "input answered %d\n", r.status);
        return 1;
      }
      Window rr, c;
      int x, y, wx, wy;
      unsigned m;
      XQueryPointer(d, DefaultRootWindow(d), &rr, &c, &x, &y, &wx, &wy, &m);
      bool down = i % 2 == 0;
      if (single.name[0] == 'm' && x != (down ? 1439 : 480)) ++wrong;
      if (single.name[0] == 'k' && bool(m & ShiftMask) != down) ++wrong;
      if (single.name[0] == 'b' && bool(m & Button1Mask) != down) ++wrong;
      one.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    }
    std::sort(one.begin(), one.end());
    std::printf("native input, one %s per call, %d calls: p50 %.2f ms  p90 %.2f ms  p99 %.2f ms  not as expected after %d calls\n",
                single.name, batches, one[one.size() / 2], one[one.size() * 9 / 10], one[one.size() * 99 / 100], wrong);
  }
  XCloseDisplay(d);
  return 0;
}

// Frame capture on X11: the whole pipeline (checks, XShm grab, downscale, JPEG) against JPEG encoding
// alone of the same output frame; and the desktop checks a frame makes (monitor count, lock) as kept from
// the X server's events against a one-shot walk of the root window's children. Starts its own Xvfb servers.
//
//   build/linux/bench/capture_x11_bench [frames]
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "desktop/capture.h"
#include "desktop/platform/machine_state.h"
#include "desktop/platform/x11.h"
#include "support/xvfb_fixture.h"

using namespace kv::desktop;
using Clock = std::chrono::steady_clock;

namespace {

// The fastest frame: on a shared machine the other figures mostly measure the neighbours.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 10];
}

// Dense text-like content: rows of short dark strokes on a light background, in a few colours.
void paint(Display* d, int w, int h) {
  Window root = DefaultRootWindow(d);
  GC gc = XCreateGC(d, root, 0, nullptr);
  XSetForeground(d, gc, 0xf4f4f0);
  XFillRectangle(d, root, gc, 0, 0, w, h);
  std::mt19937 rng(7);
  const unsigned long ink[] = {0x202020, 0x1a4d8f, 0x8f1a1a, 0x2e6b2e};
  std::vector<XSegment> segs;
  for (int y = 4; y + 14 < h; y += 18) {
    XSetForeground(d, gc, ink[(y / 18) % 4]);
    segs.clear();
    for (int x = 6; x + 8 < w; x += 9) {
      if (rng() % 9 == 0) continue;  // spaces between words
      int kind = rng() % 4;
      short x0 = short(x), y0 = short(y);
      if (kind == 0) segs.push_back({x0, y0, x0, short(y0 + 12)}), segs.push_back({short(x0 + 5), y0, short(x0 + 5), short(y0 + 12)});
      if (kind == 1) segs.push_back({x0, short(y0 + 12), short(x0 + 6), y0}), segs.push_back({x0, short(y0 + 6), short(x0 + 6), short(y0 + 6)});
      if (kind == 2) segs.push_back({x0, short(y0 + 3), short(x0 + 6), short(y0 + 3)}), segs.push_back({short(x0 + 3), short(y0 + 3), short(x0 + 3), short(y0 + 12)});
      if (kind == 3) segs.push_back({x0, short(y0 + 12), short(x0 + 6), short(y0 + 12)}), segs.push_back({x0, short(y0 + 6), short(x0 + 6), short(y0 + 12)});
    }
    XDrawSegments(d, root, gc, segs.data(), int(segs.size()));
  }
  XFreeGC(d, gc);
  XSync(d, False);
}

// A desktop's root window has dozens of children (toolkit leader windows, menus and tooltips kept unmapped,
// panels); a walk of the tree asks the server about each.
constexpr int kRootChildren = 60;

std::vector<std::string> results;  // the figures' lines, printed last

std::string loadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

void run(const char* label, const char* name, const char* target, int sw, int sh, int boxW, int boxH, int frames) {
  std::string display = testing::startExtraXvfb(sw, sh);
  setenv("DISPLAY", display.c_str(), 1);
  Display* d = XOpenDisplay(display.c_str());
  paint(d, sw, sh);
  for (int i = 0; i < kRootChildren; ++i) XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 10, 10, 0, 0, 0);
  XSync(d, False);
  auto machine = MachineState::Create();  // the checks as the capturer makes them

  x11::Capturer capturer;
  FittedSize fit = fitCapture(boxW, boxH, sw, sh);
  // The output frame, produced once, for encoding alone.
  XImage* img = XGetImage(d, DefaultRootWindow(d), 0, 0, sw, sh, AllPlanes, ZPixmap);
  std::vector<std::uint8_t> frame(std::size_t(fit.width) * fit.height * 4);
  if (fit.width != sw || fit.height != sh)
    x11::scaleArea(reinterpret_cast<std::uint8_t*>(img->data), sw, sh, img->bytes_per_line, frame.data(),
                   fit.width, fit.height, fit.width * 4);
  else
    for (int y = 0; y < sh; ++y)
      std::copy_n(img->data + std::size_t(y) * img->bytes_per_line, sw * 4, frame.data() + std::size_t(y) * sw * 4);

  // Captures and encodings alone take turns, so that both meet the same load on a shared machine.
  std::vector<double> whole, encode, scale, checks, walks, ratios;
  kv::desktop::CaptureResult r;
  std::vector<std::uint8_t> jpeg;
  std::string error;
  x11::JpegEncoder encoder;  // warm from frame to frame, as the capturer's own
  auto since = [](Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); };
  for (int i = 0; i < frames + 3; ++i) {
    auto t0 = Clock::now();
    r = capturer.capture(boxW, boxH);
    double c = since(t0);
    if (!r.ok()) {
      std::fprintf(stderr, "capture failed: %s\n", r.error.c_str());
      std::exit(1);
    }
    t0 = Clock::now();
    encoder.encode(frame.data(), fit.width, fit.height, fit.width * 4, true, kCaptureQuality, jpeg, error);
    double e = since(t0);
    t0 = Clock::now();
    if (fit.width != sw || fit.height != sh)
      x11::scaleArea(reinterpret_cast<std::uint8_t*>(img->data), sw, sh, img->bytes_per_line, frame.data(),
                     fit.width, fit.height, fit.width * 4);
    double s = since(t0);
    t0 = Clock::now();
    bool ok = machine->monitorCount() == 1 && machine->unlockedDesktop();
    double k = since(t0);
    t0 = Clock::now();
    ok = ok && x11::monitorCount(d) == 1 && x11::unlockedDesktop(d);
    double walk = since(t0);
    if (!ok) std::exit(1);
    if (i < 3) continue;
    whole.push_back(c), encode.push_back(e), scale.push_back(s), checks.push_back(k), walks.push_back(walk);
    ratios.push_back(c / e);
  }
  XDestroyImage(img);
  XCloseDisplay(d);
  double w = median(whole), e = median(encode);
  std::sort(ratios.begin(), ratios.end());
  double k = median(checks), walk = median(walks);
  std::printf("%-28s %4dx%-4d -> %4dx%-4d  capture %6.2f ms  (downscale alone %5.2f ms)  encode alone %6.2f ms"
              "  ratio %.2fx (median of per-frame ratios %.2fx)  jpeg %zu bytes\n"
              "    desktop checks %.3f ms from events, %.3f ms walking the root's %d children\n",
              label, sw, sh, fit.width, fit.height, w, fit.width != sw ? median(scale) : 0.0, e, w / e,
              ratios[ratios.size() / 2], r.jpeg.size(), k, walk, kRootChildren);
  char line[256];
  std::snprintf(line, sizeof line, "result capture.%s ours=%.3f baseline=%.3f ratio=%.2f target=%s", name, w, e,
                w / e, target);
  results.push_back(line);
  std::snprintf(line, sizeof line, "result capture.%s.checks ours=%.3f baseline=%.3f ratio=%.3f target=none", name,
                k, walk, walk > 0 ? k / walk : 0.0);
  results.push_back(line);
}

}  // namespace

int main(int argc, char** argv) {
  int frames = argc > 1 ? std::atoi(argv[1]) : 40;
  std::printf("10th percentile of %d frames, quality %d, dense text-like screen; load average %s\n", frames,
              kCaptureQuality, loadAverage().c_str());
  run("same size (target <= 1.2x)", "same", "ratio<=1.2", 1920, 1080, 1920, 1080, frames);
  run("downscaled (target <= 1.5x)", "scaled", "ratio<=1.5", 2560, 1600, 1920, 1080, frames);
  std::printf("load average at the end %s\n", loadAverage().c_str());
  for (const auto& line : results) std::printf("%s\n", line.c_str());
  return 0;
}

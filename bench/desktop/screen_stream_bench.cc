// The screen stream's cost on X11, on a private Xvfb of 1920 × 1080 full of dense anti-aliased text:
//   1. the lossless encoders on that text, whole screen, a band of six lines and a typed line: PNG (the
//      program's writer: indexed colour, zlib level 3; and variants) against lossless WebP (libwebp, its
//      fastest methods), time and bytes, taking turns;
//   2. one update of the stream (damage, grab, tile compare, encoding), typing (one character drawn per
//      update) and a full-screen change (the whole text moved up by a line), against the same change
//      answered by "frame-changes" (JPEG tiles) for typing and by a whole "frame" JPEG for the full screen.
//   3. bench/peers's scenes drawn by korvelin-xbench tick by tick (typing: a character, the two markers,
//      every eighth tick a band of six lines scrolled; scroll: 1380 px of text moved up 3 px), each tick
//      sent by several streams side by side on the same damage, taking turns: PNG rectangles against the
//      deflate stream (encoding 5) as the program sets it and at zlib levels 1, 3 and 6: bytes and time
//      per update. Part 1 has encoding 5's rectangle too, from a fresh stream (a whole update's case).
// Figures are the 10th percentile (on a shared machine the rest mostly measures the neighbours), except
// in part 3, where every tick counts: the mean of all.
//
//   build/linux/bench/screen_stream_bench [rounds]
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "desktop/capture.h"
#include "desktop/platform/screen_encoder_x11.h"
#include "desktop/platform/x11.h"
#include "desktop/screen_stream.h"
#include "desktop/zlib_rect.h"
#include "support/xvfb_fixture.h"

using namespace kv::desktop;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kWidth = 1920, kHeight = 1080;

double low(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 10];
}

double since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

std::string loadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

std::vector<std::string> results;
void result(const std::string& name, double ours, double baseline, const char* target) {
  char line[256];
  std::snprintf(line, sizeof line, "result %s ours=%.3f baseline=%.3f ratio=%.3f target=%s", name.c_str(), ours,
                baseline, baseline > 0 ? ours / baseline : 0.0, target);
  results.push_back(line);
}

// Text as a desktop shows it: the core font drawn three times as large, then area-averaged down, which gives
// glyph edges in many grey (and coloured) shades, as anti-aliased text has. Lines in a few ink colours on a
// light page.
void paintText(Display* d, int top, int seed) {
  const int s = 3, w = kWidth * s, h = (kHeight - top) * s;
  Pixmap big = XCreatePixmap(d, DefaultRootWindow(d), unsigned(w), unsigned(h), unsigned(DefaultDepth(d, 0)));
  GC gc = XCreateGC(d, big, 0, nullptr);
  XSetForeground(d, gc, 0xfbfbf8);
  XFillRectangle(d, big, gc, 0, 0, unsigned(w), unsigned(h));
  Font font = XLoadFont(d, "-misc-fixed-medium-r-normal--18-*-*-*-*-*-iso8859-1");
  XSetFont(d, gc, font);
  const unsigned long ink[] = {0x202020, 0x1a4d8f, 0x8f1a1a, 0x2e6b2e};
  std::mt19937 rng{unsigned(seed)};
  const char* words[] = {"return", "the", "screen", "stream", "update", "const", "int", "width", "for", "tile",
                         "if", "else", "pixels", "struct", "void", "namespace", "std::vector", "encode", "=", "{}"};
  int row = 0;
  for (int y = 16 * s; y < h; y += 18 * s, ++row) {
    XSetForeground(d, gc, ink[row % 4]);
    std::string line;
    while (line.size() < 200) line += std::string(words[rng() % 20]) + " ";
    // Three passes a third of a pixel apart widen the strokes to about one output pixel.
    for (int k = 0; k < s; ++k) XDrawString(d, big, gc, 8 * s + k, y, line.c_str(), int(line.size()));
  }
  XImage* img = XGetImage(d, big, 0, 0, unsigned(w), unsigned(h), AllPlanes, ZPixmap);
  std::vector<std::uint8_t> out(std::size_t(kWidth) * (kHeight - top) * 4);
  x11::scaleArea(reinterpret_cast<std::uint8_t*>(img->data), w, h, img->bytes_per_line, out.data(), kWidth,
                 kHeight - top, kWidth * 4);
  XImage* small = XCreateImage(d, DefaultVisual(d, 0), unsigned(DefaultDepth(d, 0)), ZPixmap, 0,
                               reinterpret_cast<char*>(out.data()), kWidth, unsigned(kHeight - top), 32, kWidth * 4);
  XPutImage(d, DefaultRootWindow(d), DefaultGC(d, 0), small, 0, 0, 0, top, kWidth, unsigned(kHeight - top));
  small->data = nullptr;
  XDestroyImage(small);
  XDestroyImage(img);
  XFreeGC(d, gc);
  XFreePixmap(d, big);
  XUnloadFont(d, font);
  XSync(d, False);
}

void codecs(Display* d, int rounds) {
  XImage* img = XGetImage(d, DefaultRootWindow(d), 0, 0, kWidth, kHeight, AllPlanes, ZPixmap);
  const auto* px = reinterpret_cast<const std::uint8_t*>(img->data);
  const int stride = img->bytes_per_line;
  struct Area {
    const char* name;
    int x, y, w, h;
  };
  const Area areas[] = {{"whole", 0, 0, kWidth, kHeight}, {"band", 0, 512, 1216, 96}, {"line", 256, 512, 640, 32}};
  struct Codec {
    const char* name;
    std::function<bool(const std::uint8_t*, int, int, std::vector<std::uint8_t>&)> encode;
  };
  auto png = [&](int level, int strategy, x11::PngWriter::Filter filter) {
    auto writer = std::make_shared<x11::PngWriter>(level, strategy, filter);
    return [writer, stride](const std::uint8_t* p, int w, int h, std::vector<std::uint8_t>& out) {
      return writer->write(p, w, h, stride, true, false, out);
    };
  };
  auto rgb = [&](int level, x11::PngWriter::Filter filter) {
    auto writer = std::make_shared<x11::PngWriter>(level, Z_DEFAULT_STRATEGY, filter, false);
    return [writer, stride](const std::uint8_t* p, int w, int h, std::vector<std::uint8_t>& out) {
      return writer->write(p, w, h, stride, true, false, out);
    };
  };
  // Encoding 5 from a fresh stream, as a whole update starts it.
  auto zlib = [&](int level) {
    auto stream = level ? std::make_shared<x11::DeflateStream>(level, level) : std::make_shared<x11::DeflateStream>();
    return [stream, stride](const std::uint8_t* p, int w, int h, std::vector<std::uint8_t>& out) {
      std::vector<std::uint8_t> content;
      int depth = 0, colours = 0;
      zlibRectContent(p, w, h, stride, content, depth, colours);
      stream->restart();
      out.assign({std::uint8_t(depth), std::uint8_t(colours - 1)});
      return stream->write(content, out);
    };
  };
  auto webp = [&](int method) {
    return [method, stride](const std::uint8_t* p, int w, int h, std::vector<std::uint8_t>& out) {
      return x11::webpLossless(p, w, h, stride, method, out);
    };
  };
  // The stream's PNG first; then the same with zlib level 1, as RGB (no palette) with each row filter,
  // lossless WebP at its two fastest efforts, and encoding 5 (its levels by size, then fixed levels).
  const std::vector<Codec> list = {
      {"png", png(3, Z_DEFAULT_STRATEGY, x11::PngWriter::Filter::none)},
      {"png.l1", png(1, Z_DEFAULT_STRATEGY, x11::PngWriter::Filter::none)},
      {"png.rgb", rgb(3, x11::PngWriter::Filter::none)},
      {"png.rgb.sub", rgb(3, x11::PngWriter::Filter::sub)},
      {"png.rgb.up", rgb(3, x11::PngWriter::Filter::up)},
      {"webp.m0", webp(0)},
      {"webp.m1", webp(1)},
      {"zlib", zlib(0)},
      {"zlib.l1", zlib(1)},
      {"zlib.l3", zlib(3)},
      {"zlib.l6", zlib(6)},
  };

  for (const Area& a : areas) {
    const std::uint8_t* p = px + std::size_t(a.y) * stride + std::size_t(a.x) * 4;
    std::vector<std::vector<double>> ms(list.size());
    std::vector<std::size_t> bytes(list.size());
    const int n = a.w * a.h > 100000 ? rounds : rounds * 10;
    for (int i = 0; i < n + 2; ++i)
      for (std::size_t c = 0; c < list.size(); ++c) {  // taking turns: all meet the same load
        std::vector<std::uint8_t> out;
        auto t0 = Clock::now();
        if (!list[c].encode(p, a.w, a.h, out)) std::exit(1);
        if (i >= 2) ms[c].push_back(since(t0));
        bytes[c] = out.size();
      }
    std::printf("dense text, %s %dx%d (raw %d bytes):\n", a.name, a.w, a.h, a.w * a.h * 3);
    for (std::size_t c = 0; c < list.size(); ++c)
      std::printf("  %-12s %8.3f ms %9zu bytes\n", list[c].name, low(ms[c]), bytes[c]);
    // The stream's lossless encoding against lossless WebP at its fastest useful effort (method 1: method 0
    // is both slower and larger on text).
    result(std::string("screen.lossless.") + a.name + ".ms", low(ms[0]), low(ms[6]), "none");
    result(std::string("screen.lossless.") + a.name + ".bytes", double(bytes[0]), double(bytes[6]), "none");
    // The deflate stream's rectangle on a fresh stream (no history) against the PNG, on one thread.
    result(std::string("screen.zlib.fresh.") + a.name + ".ms", low(ms[7]), low(ms[0]), "none");
    result(std::string("screen.zlib.fresh.") + a.name + ".bytes", double(bytes[7]), double(bytes[0]), "none");
  }
  XDestroyImage(img);
}

// One stream against the real source; each change is drawn, then one round of the stream sends it.
struct Stream {
  std::unique_ptr<ScreenSource> source = ScreenSource::Create();
  std::unique_ptr<RectEncoder> encoder = RectEncoder::Create();
  std::size_t bytes = 0;
  std::uint32_t last = 0;
  std::string encodings;  // of the last update: how many rectangles of each kind
  std::unique_ptr<ScreenStream> stream;
  // Rectangles of each encoding, all updates.
  std::size_t counts[6] = {};
  explicit Stream(bool copies = true, std::unique_ptr<RectEncoder> e = RectEncoder::Create(),
                  RectEncoding lossless = RectEncoding::png)
      : encoder(std::move(e)) {
    ScreenStream::Options o;
    o.flow.interval = std::chrono::microseconds(1);  // no pacing (the flow divides by it: not 0)
    o.copies = copies;
    o.lossless = lossless;
    stream = std::make_unique<ScreenStream>(*source, *encoder, kWidth, kHeight, [this](std::vector<std::uint8_t> m) {
      UpdateRead u;
      if (!readUpdateMessage(m, u)) return;
      bytes = m.size(), last = u.sequence;
      int n[6] = {};
      for (const auto& r : u.rects) ++n[int(r.encoding) % 6], ++counts[int(r.encoding) % 6];
      encodings = "jpeg " + std::to_string(n[0]) + ", png " + std::to_string(n[1]) + ", solid " + std::to_string(n[3]) +
                  ", copy " + std::to_string(n[4]) + ", zlib " + std::to_string(n[5]);
    }, o);
    // As the program sets it up: up to three more encoders for large updates.
    for (unsigned i = 1; i < std::min(std::max(1u, std::thread::hardware_concurrency()), 4u); ++i)
      stream->addEncoder(RectEncoder::Create());
  }
  // Waits for the change's damage, then times one round; false when it sent nothing.
  bool round(double& ms) {
    const auto before = last;
    for (int i = 0; i < 20 && last == before; ++i) {
      source->wait(std::chrono::milliseconds(50));
      auto t0 = Clock::now();
      bool ok = true;
      stream->step(Clock::now(), ok);
      ms = since(t0);
      if (!ok) std::exit(1);
      stream->ack(last);
    }
    return last != before;
  }
};

void updates(Display* d, int rounds) {
  GC gc = XCreateGC(d, DefaultRootWindow(d), 0, nullptr);
  XSetForeground(d, gc, 0x202020);
  Font font = XLoadFont(d, "-misc-fixed-medium-r-normal--18-*-*-*-*-*-iso8859-1");
  XSetFont(d, gc, font);
  Stream s;
  double ms = 0;
  s.round(ms);  // the whole first update
  std::printf("first (whole) update: %.2f ms, %zu bytes\n", ms, s.bytes);
  x11::Capturer capturer;
  std::uint32_t since0 = 0;
  {
    ChangesResult r = capturer.captureChanges(kWidth, kHeight, 0);
    ChangesAnswer a;
    if (!r.ok() || !readChangesAnswer(r.body, a)) std::exit(1);
    since0 = a.sequence;
  }
  // Typing: one character at a caret that moves along a line.
  std::vector<double> ours, theirs;
  std::vector<double> oursBytes, theirBytes;
  int caret = 0;
  auto type = [&] {
    const char c = char('a' + caret % 26);
    XDrawString(d, DefaultRootWindow(d), gc, 8 + (caret % 180) * 9, 560, &c, 1);
    XSync(d, False);
    ++caret;
  };
  for (int i = 0; i < rounds * 5; ++i) {
    type();
    if (!s.round(ms)) continue;
    ours.push_back(ms);
    oursBytes.push_back(double(s.bytes));
    type();
    auto t0 = Clock::now();
    ChangesResult r = capturer.captureChanges(kWidth, kHeight, since0);
    theirs.push_back(since(t0));
    ChangesAnswer a;
    if (r.ok() && readChangesAnswer(r.body, a)) since0 = a.sequence, theirBytes.push_back(double(r.body.size()));
    // The stream saw that change too: let it send it, untimed, so the next round is one character again.
    s.round(ms);
  }
  std::printf("typing: stream %.3f ms %.0f bytes per update; frame-changes %.3f ms %.0f bytes\n", low(ours),
              low(oursBytes), low(theirs), low(theirBytes));
  result("screen.update.typing.ms", low(ours), low(theirs), "none");
  result("screen.update.typing.bytes", low(oursBytes), low(theirBytes), "none");

  // The full screen changes: the text scrolls by one line. Against the whole screen as one JPEG ("frame"),
  // and against the same stream without copies (the scrolled text encoded again), taking turns.
  Stream plain(false);
  plain.round(ms);  // its whole first update
  ours.clear(), theirs.clear(), oursBytes.clear(), theirBytes.clear();
  std::vector<double> plainMs, plainBytes;
  for (int i = 0; i < rounds; ++i) {
    XCopyArea(d, DefaultRootWindow(d), DefaultRootWindow(d), gc, 0, 18, kWidth, kHeight - 18, 0, 0);
    XSync(d, False);
    if (!s.round(ms)) continue;
    ours.push_back(ms);
    oursBytes.push_back(double(s.bytes));
    if (plain.round(ms)) plainMs.push_back(ms), plainBytes.push_back(double(plain.bytes));
    auto t0 = Clock::now();
    CaptureResult r = capturer.capture(kWidth, kHeight);
    theirs.push_back(since(t0));
    theirBytes.push_back(double(r.jpeg.size()));
  }
  std::printf("full-screen scroll: stream %.3f ms %.0f bytes per update (%s); without copies %.3f ms %.0f bytes (%s); "
              "whole JPEG frame %.3f ms %.0f bytes\n",
              low(ours), low(oursBytes), s.encodings.c_str(), low(plainMs), low(plainBytes), plain.encodings.c_str(),
              low(theirs), low(theirBytes));
  result("screen.update.fullscreen.ms", low(ours), low(theirs), "none");
  result("screen.update.fullscreen.bytes", low(oursBytes), low(theirBytes), "none");
  result("screen.update.fullscreen.copies.ms", low(ours), low(plainMs), "<1");
  result("screen.update.fullscreen.copies.bytes", low(oursBytes), low(plainBytes), "<1");

  // A band of six lines scrolling inside a still screen, a new line at its foot (the peers bench's typing
  // scene does this every eighth character).
  ours.clear(), oursBytes.clear(), plainMs.clear(), plainBytes.clear();
  for (int i = 0; i < rounds; ++i) {
    XCopyArea(d, DefaultRootWindow(d), DefaultRootWindow(d), gc, 0, 518, 1870, 90, 0, 500);
    XSetForeground(d, gc, 0xffffff);
    XFillRectangle(d, DefaultRootWindow(d), gc, 0, 590, 1870, 18);
    XSetForeground(d, gc, 0x202020);
    const std::string line = "band line " + std::to_string(i) + " the quick brown fox jumps over the lazy dog";
    XDrawString(d, DefaultRootWindow(d), gc, 8, 604, line.data(), int(line.size()));
    XSync(d, False);
    if (!s.round(ms)) continue;
    ours.push_back(ms);
    oursBytes.push_back(double(s.bytes));
    if (plain.round(ms)) plainMs.push_back(ms), plainBytes.push_back(double(plain.bytes));
  }
  std::printf("band scroll: stream %.3f ms %.0f bytes per update (%s); without copies %.3f ms %.0f bytes (%s)\n",
              low(ours), low(oursBytes), s.encodings.c_str(), low(plainMs), low(plainBytes), plain.encodings.c_str());
  result("screen.update.band.copies.ms", low(ours), low(plainMs), "<1");
  result("screen.update.band.copies.bytes", low(oursBytes), low(plainBytes), "<1");
  XUnloadFont(d, font);
  XFreeGC(d, gc);
}

// The platform's encoder with its deflate stream at another zlib level.
struct LevelEncoder final : RectEncoder {
  std::unique_ptr<RectEncoder> base = RectEncoder::Create();
  x11::DeflateStream deflater;
  explicit LevelEncoder(int level) : deflater(level, level) {}
  bool png(const std::uint8_t* p, int w, int h, int stride, std::vector<std::uint8_t>& out) override {
    return base->png(p, w, h, stride, out);
  }
  bool pngRGBA(const std::uint8_t* p, int w, int h, std::vector<std::uint8_t>& out) override { return base->pngRGBA(p, w, h, out); }
  bool webpLossless(const std::uint8_t* p, int w, int h, int stride, std::vector<std::uint8_t>& out) override {
    return base->webpLossless(p, w, h, stride, out);
  }
  bool jpeg(const std::uint8_t* p, int w, int h, int stride, int q, std::vector<std::uint8_t>& out) override {
    return base->jpeg(p, w, h, stride, q, out);
  }
  bool deflate(std::span<const std::uint8_t> in, std::vector<std::uint8_t>& out) override { return deflater.write(in, out); }
  void restartDeflate() override { deflater.restart(); }
  bool deflates() const override { return true; }
};

// korvelin-xbench (beside this program) drawing one scene tick by tick: FPS 0, a "tick" line each.
struct Xbench {
  pid_t pid = -1;
  FILE* to = nullptr;
  FILE* from = nullptr;
  Xbench(const std::string& self, std::vector<std::string> args) {
    const std::string path = self.substr(0, self.rfind('/') + 1) + "korvelin-xbench";
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) std::exit(1);
    pid = fork();
    if (pid == 0) {
      dup2(in[0], 0), dup2(out[1], 1);
      close(in[1]), close(out[0]);
      std::vector<char*> argv{const_cast<char*>(path.c_str())};
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(path.c_str(), argv.data());
      _exit(127);
    }
    close(in[0]), close(out[1]);
    to = fdopen(in[1], "w"), from = fdopen(out[0], "r");
    // The first tick comes by itself, at once.
    if (!expect("ready") || !expect("typed"))
      std::fprintf(stderr, "korvelin-xbench did not start (%s)\n", path.c_str()), std::exit(1);
  }
  bool expect(const char* word) {
    char line[256];
    while (std::fgets(line, sizeof line, from))
      if (std::strncmp(line, word, std::strlen(word)) == 0) return true;
    return false;
  }
  // Draws the next tick; true once it is on the screen.
  bool tick() {
    std::fputs("tick\n", to);
    std::fflush(to);
    return expect("typed");
  }
  ~Xbench() {
    std::fclose(to);
    std::fclose(from);
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
  }
};

void scenes(const std::string& self, int rounds) {
  struct Scene {
    const char* name;
    std::vector<std::string> args;
  };
  const Scene list[] = {
      {"typing", {"typing", "0", "0", std::to_string(kWidth), std::to_string(kHeight), "0"}},
      {"scroll", {"text", "0", "0", "1380", std::to_string(kHeight), "0", "3", "marked"}},
  };
  for (const Scene& scene : list) {
    Xbench x(self, scene.args);
    struct Way {
      const char* name;
      std::unique_ptr<Stream> stream;
      double bytes = 0;
      std::vector<double> ms;
      double bandBytes = 0;  // of the ticks that scroll the typing scene's band
    };
    std::vector<Way> ways;
    // PNG; the deflate stream as the program has it (levels by size); at fixed levels 1, 3 and 6.
    ways.push_back({"png", std::make_unique<Stream>(), 0, {}});
    ways.push_back({"zlib", std::make_unique<Stream>(true, RectEncoder::Create(), RectEncoding::zlib), 0, {}});
    for (int level : {1, 3, 6})
      ways.push_back({level == 1 ? "zlib.l1" : level == 3 ? "zlib.l3" : "zlib.l6",
                      std::make_unique<Stream>(true, std::make_unique<LevelEncoder>(level), RectEncoding::zlib), 0, {}});
    double ms = 0;
    for (Way& w : ways) w.stream->round(ms);  // the whole first update
    const int ticks = rounds * 16;  // two band scrolls in every 16 typed characters
    for (int t = 0; t < ticks + 8; ++t) {
      if (!x.tick()) std::exit(1);
      for (std::size_t k = 0; k < ways.size(); ++k) {
        Way& w = ways[(k + std::size_t(t)) % ways.size()];  // taking turns
        if (!w.stream->round(ms)) continue;
        if (t < 8) continue;  // settling: the first ticks after the whole update
        w.ms.push_back(ms);
        w.bytes += double(w.stream->bytes);
        if ((t + 1) % 8 == 7) w.bandBytes += double(w.stream->bytes);
      }
    }
    std::printf("%s, %d ticks (all updates; mean):\n", scene.name, ticks);
    auto mean = [](const std::vector<double>& v) {
      double sum = 0;
      for (double d : v) sum += d;
      return v.empty() ? 0 : sum / double(v.size());
    };
    for (const Way& w : ways)
      std::printf("  %-8s %8.3f ms %9.0f bytes per tick, every eighth tick %9.0f, the others %7.0f (%zu updates; "
                  "rectangles: png %zu, zlib %zu, solid %zu, jpeg %zu)\n",
                  w.name, mean(w.ms), w.bytes / ticks, w.bandBytes / (ticks / 8), (w.bytes - w.bandBytes) / (ticks - ticks / 8),
                  w.ms.size(), w.stream->counts[1], w.stream->counts[5], w.stream->counts[3], w.stream->counts[0]);
    const std::string name = std::string("screen.scene.") + scene.name;
    result(name + ".bytes", ways[1].bytes / ticks, ways[0].bytes / ticks, "none");
    result(name + ".ms", mean(ways[1].ms), mean(ways[0].ms), "none");
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 20;
  const std::string display = testing::startExtraXvfb(kWidth, kHeight);
  setenv("DISPLAY", display.c_str(), 1);
  x11::initXlib();
  Display* d = XOpenDisplay(display.c_str());
  if (!d) return 1;
  paintText(d, 0, 1);
  std::printf("10th percentile; %dx%d dense anti-aliased text; load average %s\n", kWidth, kHeight, loadAverage().c_str());
  codecs(d, rounds);
  updates(d, rounds);
  scenes(argv[0], rounds);
  XCloseDisplay(d);
  std::printf("load average at the end %s\n", loadAverage().c_str());
  for (const auto& line : results) std::printf("%s\n", line.c_str());
  return 0;
}

// The screen stream's source on X11, on a connection of its own: the root window's damage (XDamage, the
// changed region fetched through XFixes), the changed areas read through shared memory into a copy of the
// screen, the cursor's image (XFixes) and the pointer (woken by XInput 2 raw motion, read with
// XQueryPointer). Lock and monitor checks are the ones "frame" uses (MachineState).
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "desktop/capture.h"
#include "desktop/platform/machine_state.h"
#include "desktop/platform/screen_source.h"
#include "desktop/platform/x11.h"

namespace kv::desktop {
namespace {

// The extension libraries (XInput, XFixes, Damage) keep their per-connection records in one process-wide
// list each, looked up on every call and every event of theirs, and libXi frees its list when the last
// connection that used it closes: a source connecting on one thread while another closes its connection
// crashed there. So every source does its X work under this lock, and one connection that has initialised
// XInput stays open for the life of the process.
std::mutex& extensionLock() {
  static std::mutex m;
  return m;
}

void keepXInputAlive() {
  // Held in a static so that it stays reachable: never closed, by design.
  static Display* const kept = [] {
    Display* d = x11::openDisplay().release();
    int opcode = 0, event = 0, error = 0, major = 2, minor = 0;
    if (d && XQueryExtension(d, "XInputExtension", &opcode, &event, &error)) XIQueryVersion(d, &major, &minor);
    return d;
  }();
  (void)kept;
}

class ScreenSourceX11 final : public ScreenSource {
 public:
  ScreenSourceX11() : wakeFd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

  ~ScreenSourceX11() override {
    std::lock_guard lock(extensionLock());
    machine_.reset();
    dropSegment();
    if (d_) {
      if (damage_) XDamageDestroy(d_.get(), damage_);
      if (parts_) XFixesDestroyRegion(d_.get(), parts_);
      d_.reset();
    }
    if (wakeFd_ >= 0) close(wakeFd_);
  }

  bool available(int& width, int& height) override {
    std::lock_guard lock(extensionLock());
    if (!connect() || x11::displayLost()) return false;
    if (machine_->monitorCount() != 1 || !machine_->unlockedDesktop()) return false;
    if (!rootSize()) return false;
    width = rootWidth_, height = rootHeight_;
    return screenSizeValid(width, height);
  }

  void wait(std::chrono::milliseconds timeout) override {
    if (d_) {
      std::lock_guard lock(extensionLock());
      XFlush(d_.get());
      readEvents();
      if (damaged_ || cursorDirty_ || pointerDirty_) return;
    }
    pollfd p[2] = {{wakeFd_, POLLIN, 0}, {d_ ? ConnectionNumber(d_.get()) : -1, POLLIN, 0}};
    if (::poll(p, 2, int(std::max<std::int64_t>(0, timeout.count()))) < 0 && errno != EINTR) return;
    std::uint64_t n;
    if (p[0].revents & POLLIN) (void)!read(wakeFd_, &n, sizeof n);
    if (d_) {
      std::lock_guard lock(extensionLock());
      readEvents();
    }
  }

  void wake() override {
    std::uint64_t one = 1;
    if (wakeFd_ >= 0) (void)!write(wakeFd_, &one, sizeof one);
  }

  bool takeDamage(std::vector<ChangeRect>& rects) override {
    std::lock_guard lock(extensionLock());
    if (!connect() || !damage_) return false;
    readEvents();
    if (!damaged_) return true;
    damaged_ = false;
    // The region drawn since the last call, taken out of the damage in the same request: whatever is
    // drawn afterwards reports again.
    XDamageSubtract(d_.get(), damage_, None, parts_);
    int n = 0;
    XRectangle* r = XFixesFetchRegion(d_.get(), parts_, &n);
    for (int i = 0; i < n; ++i) rects.push_back({r[i].x, r[i].y, r[i].width, r[i].height});
    if (r) XFree(r);
    return true;
  }

  bool grab(std::span<const ChangeRect> areas, int width, int height, ScreenFrame& out) override {
    std::lock_guard lock(extensionLock());
    if (!connect()) return false;
    Display* dp = d_.get();
    if (!rootSize()) return false;
    std::vector<ChangeRect> all;
    if (rootWidth_ != screenWidth_ || rootHeight_ != screenHeight_) {
      screenWidth_ = rootWidth_, screenHeight_ = rootHeight_;
      screen_.assign(std::size_t(screenWidth_) * screenHeight_ * 4, 0);
      dropSegment();
      all = {{0, 0, screenWidth_, screenHeight_}};
      areas = all;
    }
    if (!segment()) return false;
    const std::size_t stride = std::size_t(screenWidth_) * 4;
    for (const ChangeRect& a : areas) {
      const int x0 = std::max(a.x, 0), y0 = std::max(a.y, 0);
      const int x1 = std::min(a.x + a.width, screenWidth_), y1 = std::min(a.y + a.height, screenHeight_);
      if (x0 >= x1 || y0 >= y1) continue;
      // An image of the area's size on the screen-sized segment: the area arrives packed at its start.
      XImage* img = XShmCreateImage(dp, DefaultVisual(dp, DefaultScreen(dp)), unsigned(DefaultDepth(dp, DefaultScreen(dp))),
                                    ZPixmap, seg_.shmaddr, &seg_, unsigned(x1 - x0), unsigned(y1 - y0));
      if (!img) return false;
      x11::takeError(dp);
      const bool got = XShmGetImage(dp, DefaultRootWindow(dp), img, x0, y0, AllPlanes);
      const bool format = img->bits_per_pixel == 32 && img->byte_order == LSBFirst && img->red_mask == 0xff0000 &&
                          img->green_mask == 0xff00 && img->blue_mask == 0xff;
      const int bpl = img->bytes_per_line;
      img->data = nullptr;  // the segment is ours
      XDestroyImage(img);
      if (!got || x11::takeError(dp) || !format) return false;
      for (int y = y0; y < y1; ++y)
        std::memcpy(screen_.data() + std::size_t(y) * stride + std::size_t(x0) * 4,
                    seg_.shmaddr + std::size_t(y - y0) * bpl, std::size_t(x1 - x0) * 4);
    }
    if (width >= screenWidth_ && height >= screenHeight_) {
      out = {screen_.data(), screenWidth_, screenHeight_, int(stride)};
      return true;
    }
    // A smaller picture: the whole screen scaled, as "frame" scales it.
    scaled_.resize(std::size_t(width) * height * 4);
    x11::scaleArea(screen_.data(), screenWidth_, screenHeight_, int(stride), scaled_.data(), width, height, width * 4);
    out = {scaled_.data(), width, height, width * 4};
    return true;
  }

  bool cursorChanged(CursorImage& out) override {
    std::lock_guard lock(extensionLock());
    if (!connect() || !fixes_) return false;
    readEvents();
    if (!cursorDirty_) return false;
    cursorDirty_ = false;
    XFixesCursorImage* c = XFixesGetCursorImage(d_.get());
    CursorImage image;
    if (c && c->width > 0 && c->height > 0) {
      image.width = c->width, image.height = c->height;
      image.hotX = c->xhot, image.hotY = c->yhot;
      image.rgba.resize(std::size_t(c->width) * c->height * 4);
      bool visible = false;
      for (std::size_t i = 0; i < std::size_t(c->width) * c->height; ++i) {
        // Xlib hands each pixel as an unsigned long holding premultiplied A, R, G, B.
        const auto v = static_cast<std::uint32_t>(c->pixels[i]);
        const unsigned a = v >> 24, r = (v >> 16) & 0xff, g = (v >> 8) & 0xff, b = v & 0xff;
        auto straight = [a](unsigned x) { return std::uint8_t(a ? std::min(255u, (x * 255 + a / 2) / a) : 0); };
        image.rgba[i * 4] = straight(r), image.rgba[i * 4 + 1] = straight(g), image.rgba[i * 4 + 2] = straight(b);
        image.rgba[i * 4 + 3] = std::uint8_t(a);
        visible = visible || a != 0;
      }
      if (!visible) image = {};  // an invisible cursor is a hidden one
    }
    if (c) XFree(c);
    if (sentCursor_ && image == cursor_) return false;
    cursor_ = image;
    sentCursor_ = true;
    out = std::move(image);
    return true;
  }

  bool pointer(int& x, int& y) override {
    std::lock_guard lock(extensionLock());
    if (!connect()) return false;
    readEvents();
    // Raw motion tells of moves by a device (XTest's too); a warp tells nothing, so the pointer is also
    // read now and then.
    const auto now = std::chrono::steady_clock::now();
    if (pointerDirty_ || !pointerKnown_ || now - pointerRead_ >= std::chrono::milliseconds(100)) {
      pointerDirty_ = false;
      pointerRead_ = now;
      Window root, child;
      int wx, wy;
      unsigned mask;
      pointerKnown_ = XQueryPointer(d_.get(), DefaultRootWindow(d_.get()), &root, &child, &pointerX_, &pointerY_,
                                    &wx, &wy, &mask);
    }
    x = pointerX_, y = pointerY_;
    return pointerKnown_;
  }

 private:
  // Under extensionLock().
  bool connect() {
    if (d_) return true;
    if (tried_) return false;
    tried_ = true;
    keepXInputAlive();
    d_ = x11::openDisplay();
    if (!d_) return false;
    Display* dp = d_.get();
    machine_ = MachineState::Create();
    const Window root = DefaultRootWindow(dp);
    int error = 0, major = 0, minor = 0;
    if (!XShmQueryExtension(dp)) return d_.reset(), false;  // the stream needs shared memory (a local server)
    // The screen's size follows the root's ConfigureNotify (a RandR resize sends one), so a round doesn't
    // ask the server for it twice (the check before and the grab) on every typed character.
    XSelectInput(dp, root, StructureNotifyMask);
    if (XFixesQueryExtension(dp, &fixesEvent_, &error) && XFixesQueryVersion(dp, &major, &minor) && major >= 2) {
      fixes_ = true;
      parts_ = XFixesCreateRegion(dp, nullptr, 0);
      XFixesSelectCursorInput(dp, root, XFixesDisplayCursorNotifyMask);
      if (XDamageQueryExtension(dp, &damageEvent_, &error))
        damage_ = XDamageCreate(dp, root, XDamageReportNonEmpty);
    }
    int event = 0;
    if (XQueryExtension(dp, "XInputExtension", &xiOpcode_, &event, &error)) {
      int xiMajor = 2, xiMinor = 0;
      if (XIQueryVersion(dp, &xiMajor, &xiMinor) == Success) {
        unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
        XISetMask(bits, XI_RawMotion);
        XIEventMask m{XIAllMasterDevices, int(sizeof bits), bits};
        XISelectEvents(dp, root, &m, 1);
      } else {
        xiOpcode_ = -1;
      }
    }
    XSync(dp, False);
    x11::takeError(dp);
    return true;
  }

  void readEvents() {
    Display* dp = d_.get();
    while (XPending(dp)) {
      XEvent ev;
      XNextEvent(dp, &ev);
      if (damage_ && ev.type == damageEvent_ + XDamageNotify) damaged_ = true;
      else if (fixes_ && ev.type == fixesEvent_ + XFixesCursorNotify) cursorDirty_ = true;
      else if (ev.type == GenericEvent && ev.xcookie.extension == xiOpcode_) pointerDirty_ = true;
      else if (ev.type == ConfigureNotify && ev.xconfigure.window == DefaultRootWindow(dp))
        rootWidth_ = ev.xconfigure.width, rootHeight_ = ev.xconfigure.height;
    }
  }

  // The root window's size as the events last told it; asked once when not known yet. Under extensionLock().
  bool rootSize() {
    readEvents();
    if (rootWidth_ > 0 && rootHeight_ > 0) return true;
    XWindowAttributes ra;
    if (!XGetWindowAttributes(d_.get(), DefaultRootWindow(d_.get()), &ra)) return false;
    rootWidth_ = ra.width, rootHeight_ = ra.height;
    return true;
  }

  // A shared-memory segment of the screen's size, attached to the server while the size stays.
  bool segment() {
    if (seg_.shmaddr) return true;
    const std::size_t bytes = std::size_t(screenWidth_) * screenHeight_ * 4;
    seg_.shmid = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (seg_.shmid < 0) return seg_ = {}, false;
    void* at = shmat(seg_.shmid, nullptr, 0);
    shmctl(seg_.shmid, IPC_RMID, nullptr);  // freed once both sides detach
    if (at == reinterpret_cast<void*>(-1)) return seg_ = {}, false;
    seg_.shmaddr = static_cast<char*>(at);
    seg_.readOnly = False;
    Display* dp = d_.get();
    const bool attached = XShmAttach(dp, &seg_);
    XSync(dp, False);
    if (!attached || x11::takeError(dp)) {
      shmdt(seg_.shmaddr);
      seg_ = {};
      return false;
    }
    attached_ = true;
    return true;
  }

  void dropSegment() {
    if (!seg_.shmaddr) return;
    if (attached_ && d_) {
      XShmDetach(d_.get(), &seg_);
      XSync(d_.get(), False);
    }
    shmdt(seg_.shmaddr);
    seg_ = {};
    attached_ = false;
  }

  int wakeFd_;
  bool tried_ = false;
  x11::DisplayPtr d_;
  std::unique_ptr<MachineState> machine_;
  bool fixes_ = false;
  int fixesEvent_ = 0, damageEvent_ = 0, xiOpcode_ = -1;
  Damage damage_ = 0;
  XserverRegion parts_ = 0;
  bool damaged_ = true;  // the first round reads the whole screen anyway
  bool cursorDirty_ = true;
  bool pointerDirty_ = true;
  bool pointerKnown_ = false;
  int pointerX_ = 0, pointerY_ = 0;
  std::chrono::steady_clock::time_point pointerRead_{};
  CursorImage cursor_;
  bool sentCursor_ = false;
  XShmSegmentInfo seg_{};
  bool attached_ = false;
  int screenWidth_ = 0, screenHeight_ = 0;
  int rootWidth_ = 0, rootHeight_ = 0;  // from the root's ConfigureNotify
  std::vector<std::uint8_t> screen_, scaled_;
};

}  // namespace

std::unique_ptr<ScreenSource> ScreenSource::Create() {
  x11::initXlib();
  return std::make_unique<ScreenSourceX11>();
}

}  // namespace kv::desktop

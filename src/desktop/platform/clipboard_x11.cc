// The CLIPBOARD selection, on a connection and a thread of its own.
//
// In X the clipboard is a conversation: whoever owns the selection keeps the text and hands it over, on
// request, to each client that asks. Writing therefore means owning the selection and answering requests
// for as long as nobody else takes it over, which needs a thread that reads this connection's events all
// the time, not only while a caller waits. Reading asks the owner to convert the selection to UTF8_STRING
// into a property of our own window and waits, with a time-out, for the answer; a large answer comes in
// pieces (INCR). Callers hand their request to the thread and wait for its outcome.
//
// No other client can jam it: a read ends when its caller gives up and as soon as the text passes the size
// limit, whatever the owner keeps sending, and a write only takes ownership, so it never waits behind a read.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <iterator>
#include <mutex>
#include <thread>

#include "desktop/platform/clipboard.h"
#include "desktop/platform/x11.h"

namespace kv::desktop {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// An owner that has not answered (or sent the next piece) by then is taken to have no text for us.
constexpr auto kOwnerLimit = 1000ms;
// A caller gives up after this long (an owner that keeps sending pieces, an X server that stopped
// answering); the thread drops a read at the same moment.
constexpr auto kCallLimit = 3000ms;

struct Request {
  bool write = false;
  Clock::time_point giveUp{};  // when the caller stops waiting
  std::string text;       // for a write
  bool done = false;
  bool written = false;   // outcome of a write
  ClipboardText read;     // outcome of a read
};

// ISO 8859-1 (the STRING type) as UTF-8.
std::string latin1ToUtf8(const unsigned char* p, std::size_t n) {
  std::string out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    if (p[i] < 0x80) {
      out.push_back(char(p[i]));
    } else {
      out.push_back(char(0xC0 | (p[i] >> 6)));
      out.push_back(char(0x80 | (p[i] & 0x3F)));
    }
  }
  return out;
}

class ClipboardX11 final : public Clipboard {
 public:
  ClipboardX11() {
    x11::initXlib();
    if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
  }

  ~ClipboardX11() override {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    wake();
    if (thread_.joinable()) thread_.join();
    for (int fd : wake_)
      if (fd >= 0) close(fd);
  }

  ClipboardText read() override {
    auto request = std::make_shared<Request>();
    if (!call(request)) return {};
    return request->read;
  }

  bool write(const std::string& text) override {
    if (text.size() > kMaxClipboardText) return false;
    auto request = std::make_shared<Request>();
    request->write = true;
    request->text = text;
    return call(request) && request->written;
  }

 private:
  // Hands the request to the thread and waits for its outcome; false when the thread could not serve it
  // in time (no X server, or one that stopped answering).
  // Reads and writes queue apart, one caller of each kind at a time, so that a write never waits for a
  // read to end.
  bool call(const std::shared_ptr<Request>& request) {
    std::lock_guard one(request->write ? writeMu_ : readMu_);
    std::unique_lock lock(mu_);
    // The connection and its window come with the first use: a program whose sessions never share the
    // clipboard adds no window to the display (some clients, Chromium's screen capture among them, look
    // at every top-level window).
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    if (dead_) return false;
    auto& slot = request->write ? queuedWrite_ : queuedRead_;
    request->giveUp = Clock::now() + kCallLimit;
    slot = request;
    wake();
    bool done = cv_.wait_until(lock, request->giveUp, [&] { return request->done || dead_; }) && request->done;
    if (slot == request) slot.reset();
    return done;
  }

  void wake() {
    char c = 1;
    if (wake_[1] >= 0) [[maybe_unused]] auto n = ::write(wake_[1], &c, 1);
  }

  void finish(std::shared_ptr<Request>& request) {
    {
      std::lock_guard lock(mu_);
      request->done = true;
    }
    cv_.notify_all();
    request.reset();
  }

  void finishRead(ClipboardText::Kind kind, std::string value = {}) {
    active_->read.kind = kind;
    active_->read.value = std::move(value);
    incr_ = false;
    pieces_.clear();
    finish(active_);
  }

  // Ends the read under way before its owner has finished: later pieces land in a property the next read
  // does not use, and the owner, never seeing a deletion there, sends no more.
  void dropRead(ClipboardText::Kind kind, std::string value = {}) {
    reading_ = false;
    property_ = (property_ + 1) % 4;
    finishRead(kind, std::move(value));
  }

  void run() {
    x11::DisplayPtr display = x11::openDisplay();
    if (display) serve(display.get());
    {
      std::lock_guard lock(mu_);
      dead_ = true;
    }
    cv_.notify_all();
  }

  void serve(Display* d) {
    clipboard_ = XInternAtom(d, "CLIPBOARD", False);
    utf8_ = XInternAtom(d, "UTF8_STRING", False);
    targets_ = XInternAtom(d, "TARGETS", False);
    incrAtom_ = XInternAtom(d, "INCR", False);
    textAtom_ = XInternAtom(d, "TEXT", False);
    plainUtf8_ = XInternAtom(d, "text/plain;charset=utf-8", False);
    // A late answer to a read that timed out lands in the property of that read, not in the next one's.
    for (int i = 0; i < 4; ++i)
      properties_[i] = XInternAtom(d, ("KORVELIN_SELECTION_" + std::to_string(i)).c_str(), False);
    long maxRequest = XExtendedMaxRequestSize(d);
    if (maxRequest == 0) maxRequest = XMaxRequestSize(d);
    maxReply_ = std::size_t(maxRequest) * 4 - 64;
    window_ = XCreateSimpleWindow(d, DefaultRootWindow(d), -10, -10, 1, 1, 0, 0, 0);
    XSelectInput(d, window_, PropertyChangeMask);
    XFlush(d);

    const int lostFd = x11::displayLostFd();
    for (;;) {
      std::shared_ptr<Request> write;
      {
        std::lock_guard lock(mu_);
        if (stopping_) break;
        write = std::move(queuedWrite_);
        queuedWrite_.reset();
        if (!active_ && queuedRead_) {
          active_ = queuedRead_;
          queuedRead_.reset();
        }
      }
      if (write) own(d, write);
      if (active_ && !reading_) begin(d);
      for (int queued = XPending(d); queued > 0; --queued) {
        XEvent e;
        XNextEvent(d, &e);
        handle(d, e);
      }
      if (x11::displayLost()) break;
      if (reading_ && Clock::now() >= deadline_) {
        dropRead(ClipboardText::failed);
        continue;
      }
      // A reply read during the events above (a property's content) may have brought further events into
      // Xlib's queue, which the connection's descriptor no longer announces: handle them before sleeping.
      if (XQLength(d) > 0) continue;
      int wait = -1;
      if (reading_)
        wait = std::max(0, int(std::chrono::ceil<std::chrono::milliseconds>(deadline_ - Clock::now()).count()));
      pollfd fds[3] = {{ConnectionNumber(d), POLLIN, 0}, {wake_[0], POLLIN, 0}, {lostFd, POLLIN, 0}};
      poll(fds, lostFd >= 0 ? 3 : 2, wait);
      if (fds[1].revents & POLLIN) {
        char buf[64];
        while (::read(wake_[0], buf, sizeof buf) > 0) {
        }
      }
    }
    if (active_) finishRead(ClipboardText::failed);
    wipe();
  }

  // A write: takes the selection with the new text. A read under way ends with that text, the clipboard's
  // content from now on.
  void own(Display* d, std::shared_ptr<Request>& write) {
    wipe();
    owned_ = std::move(write->text);
    XSetSelectionOwner(d, clipboard_, window_, CurrentTime);
    owning_ = XGetSelectionOwner(d, clipboard_) == window_;
    if (!owning_) wipe();
    write->written = owning_;
    finish(write);
    if (owning_ && reading_) dropRead(owned_.empty() ? ClipboardText::none : ClipboardText::text, owned_);
  }

  // Starts the read the thread has just taken.
  void begin(Display* d) {
    Window owner = XGetSelectionOwner(d, clipboard_);
    if (owner == window_ && owning_) {
      if (owned_.empty()) return finishRead(ClipboardText::none);
      return finishRead(ClipboardText::text, owned_);
    }
    if (owner == None) return finishRead(ClipboardText::none);
    XDeleteProperty(d, window_, properties_[property_]);
    XConvertSelection(d, clipboard_, utf8_, properties_[property_], window_, CurrentTime);
    XFlush(d);
    reading_ = true;
    deadline_ = std::min(Clock::now() + kOwnerLimit, active_->giveUp);
  }

  void handle(Display* d, XEvent& e) {
    switch (e.type) {
      case SelectionRequest:
        answer(d, e.xselectionrequest);
        break;
      case SelectionClear:
        if (e.xselectionclear.selection == clipboard_ && e.xselectionclear.window == window_) {
          owning_ = false;
          wipe();
        }
        break;
      case SelectionNotify: {
        const XSelectionEvent& s = e.xselection;
        if (!reading_ || incr_ || s.requestor != window_ || s.selection != clipboard_) break;
        if (s.property == None) {
          reading_ = false;
          finishRead(ClipboardText::none);
        } else if (s.property == properties_[property_]) {
          takeProperty(d, true);
        }
        break;
      }
      case PropertyNotify: {
        const XPropertyEvent& p = e.xproperty;
        if (reading_ && incr_ && p.window == window_ && p.atom == properties_[property_] && p.state == PropertyNewValue)
          takeProperty(d, false);
        break;
      }
      default:
        break;
    }
  }

  // Reads (and deletes, which asks an INCR owner for the next piece) the property an answer arrived in.
  void takeProperty(Display* d, bool first) {
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    const long longs = long(kMaxClipboardText / 4 + 1);
    int status = XGetWindowProperty(d, window_, properties_[property_], 0, longs, False, AnyPropertyType, &type,
                                    &format, &items, &after, &data);
    XDeleteProperty(d, window_, properties_[property_]);
    XFlush(d);
    if (status != Success) {
      reading_ = false;
      return finishRead(ClipboardText::failed);
    }
    std::size_t bytes = format == 8 ? items : 0;
    bool text = format == 8 && (type == utf8_ || type == XA_STRING);
    if (first && type == incrAtom_) {
      // The owner sends the text in pieces, each announced by a new value of the property.
      incr_ = true;
      incrType_ = None;
      pieces_.clear();
    } else if (first) {
      reading_ = false;
      if (!text || bytes == 0) finishRead(ClipboardText::none);
      else if (after > 0 || bytes > kMaxClipboardText) finishRead(ClipboardText::tooLong);
      else finishRead(ClipboardText::text, decode(type, data, bytes));
    } else if (items == 0) {
      // The empty piece ends the transfer.
      reading_ = false;
      if (pieces_.empty() || (incrType_ != utf8_ && incrType_ != XA_STRING)) finishRead(ClipboardText::none);
      else finishRead(ClipboardText::text, decode(incrType_, reinterpret_cast<const unsigned char*>(pieces_.data()), pieces_.size()));
    } else if (text && (after > 0 || pieces_.size() + bytes > kMaxClipboardText)) {
      // Past the limit the answer is known: the rest is not waited for.
      dropRead(ClipboardText::tooLong);
    } else {
      incrType_ = type;
      if (!text) pieces_.clear();
      else pieces_.append(reinterpret_cast<const char*>(data), bytes);
    }
    if (data) XFree(data);
    if (reading_) deadline_ = std::min(Clock::now() + kOwnerLimit, active_->giveUp);
  }

  std::string decode(Atom type, const unsigned char* data, std::size_t bytes) {
    if (type == XA_STRING) return latin1ToUtf8(data, bytes);
    return std::string(reinterpret_cast<const char*>(data), bytes);
  }

  // Answers another client's request for the text we own: the list of targets, or the text as UTF-8.
  void answer(Display* d, const XSelectionRequestEvent& r) {
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.display = d;
    reply.requestor = r.requestor;
    reply.selection = r.selection;
    reply.target = r.target;
    reply.time = r.time;
    reply.property = None;
    // Clients from before ICCCM name no property: the target's name is used.
    Atom property = r.property == None ? r.target : r.property;
    if (r.selection == clipboard_ && r.owner == window_ && owning_) {
      if (r.target == targets_) {
        Atom list[] = {targets_, utf8_, plainUtf8_, textAtom_};
        XChangeProperty(d, r.requestor, property, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(list), int(std::size(list)));
        reply.property = property;
      } else if ((r.target == utf8_ || r.target == plainUtf8_ || r.target == textAtom_) && owned_.size() <= maxReply_) {
        XChangeProperty(d, r.requestor, property, r.target == plainUtf8_ ? plainUtf8_ : utf8_, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(owned_.data()), int(owned_.size()));
        reply.property = property;
      }
    }
    XSendEvent(d, r.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
    // A requestor that has gone meanwhile leaves a BadWindow behind; nothing to do about it.
    XSync(d, False);
    x11::takeError(d);
  }

  void wipe() {
    for (char& c : owned_) c = 0;
    owned_.clear();
  }

  std::thread thread_;
  int wake_[2] = {-1, -1};

  std::mutex readMu_, writeMu_;  // one reading and one writing caller at a time
  std::mutex mu_;  // guards what callers and the thread share: the fields below up to dead_, and done
  std::condition_variable cv_;
  std::shared_ptr<Request> queuedRead_, queuedWrite_;
  bool stopping_ = false;
  bool dead_ = false;

  // The thread's own.
  std::shared_ptr<Request> active_;
  Window window_ = None;
  Atom clipboard_ = None, utf8_ = None, targets_ = None, incrAtom_ = None, textAtom_ = None, plainUtf8_ = None;
  Atom properties_[4] = {};
  int property_ = 0;
  std::size_t maxReply_ = 0;
  std::string owned_;
  bool owning_ = false;
  bool reading_ = false;
  bool incr_ = false;
  Atom incrType_ = None;
  std::string pieces_;
  Clock::time_point deadline_{};
};

}  // namespace

std::unique_ptr<Clipboard> Clipboard::Create() { return std::make_unique<ClipboardX11>(); }

}  // namespace kv::desktop

// The X11 clipboard against a real X server (a private Xvfb), with the other side played by a small Xlib
// client of the test's own: an owner that answers as a text editor would (at once, in INCR pieces, or
// not at all) or as a hostile one (INCR pieces without end), and a requestor that asks as a pasting
// application would.
#include <gtest/gtest.h>
// Xlib's macros (None, Bool, ...) must come after GoogleTest.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "desktop/platform/clipboard.h"
#include "support/xvfb_fixture.h"

namespace kv::desktop {
namespace {

using namespace std::chrono_literals;

class ClipboardX11Test : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    XInitThreads();
    testing::startXvfb();
  }
};

Atom atom(Display* d, const char* name) { return XInternAtom(d, name, False); }

// Waits for an event of the given type on d. Every request of these tests is answered, a refusal too, so
// the limit only ends a test whose answer never comes; it is generous because a loaded machine (a
// parallel ctest) can hold the clipboard's thread for seconds.
bool nextEvent(Display* d, int type, XEvent& e) {
  auto end = std::chrono::steady_clock::now() + 15s;
  while (std::chrono::steady_clock::now() < end) {
    while (XPending(d)) {
      XNextEvent(d, &e);
      if (e.type == type) return true;
    }
    pollfd p{ConnectionNumber(d), POLLIN, 0};
    poll(&p, 1, 20);
  }
  return false;
}

// Another client owning CLIPBOARD on its own connection and thread.
class Owner {
 public:
  // endless: an INCR transfer whose pieces (of text's size, each `pause` after the deletion of the last)
  // never end.
  enum Mode { whole, pieces, silent, endless };

  Owner(std::string text, Mode mode, std::chrono::milliseconds pause = 0ms)
      : text_(std::move(text)), mode_(mode), pause_(pause) {
    d_ = XOpenDisplay(nullptr);
    window_ = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 0, 0, 1, 1, 0, 0, 0);
    clipboard_ = atom(d_, "CLIPBOARD");
    utf8_ = atom(d_, "UTF8_STRING");
    incr_ = atom(d_, "INCR");
    XSetSelectionOwner(d_, clipboard_, window_, CurrentTime);
    XSync(d_, False);
    thread_ = std::thread([this] { serve(); });
  }
  ~Owner() {
    stop_ = true;
    thread_.join();
    XCloseDisplay(d_);
  }
  int requests() const { return requests_; }
  int piecesSent() const { return piecesSent_; }

 private:
  void serve() {
    std::size_t sent = 0;
    Window requestor = None;
    Atom property = None;
    std::optional<std::chrono::steady_clock::time_point> nextPiece;
    while (!stop_) {
      if (nextPiece && std::chrono::steady_clock::now() >= *nextPiece) {
        nextPiece.reset();
        XChangeProperty(d_, requestor, property, utf8_, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(text_.data()), int(text_.size()));
        XFlush(d_);
        ++piecesSent_;
      }
      while (XPending(d_)) {
        XEvent e;
        XNextEvent(d_, &e);
        if (e.type == SelectionRequest) {
          ++requests_;
          if (mode_ == silent) continue;
          const XSelectionRequestEvent& r = e.xselectionrequest;
          XSelectionEvent reply{SelectionNotify, 0, True, d_, r.requestor, r.selection, r.target, None, r.time};
          if (r.target == utf8_) {
            reply.property = r.property;
            if (mode_ == whole) {
              XChangeProperty(d_, r.requestor, r.property, utf8_, 8, PropModeReplace,
                              reinterpret_cast<const unsigned char*>(text_.data()), int(text_.size()));
            } else {
              // INCR: announce the size, then one piece after each deletion by the requestor.
              long size = mode_ == endless ? 1L << 30 : long(text_.size());
              XSelectInput(d_, r.requestor, PropertyChangeMask);
              XChangeProperty(d_, r.requestor, r.property, incr_, 32, PropModeReplace,
                              reinterpret_cast<const unsigned char*>(&size), 1);
              requestor = r.requestor, property = r.property, sent = 0;
            }
          }
          XSendEvent(d_, r.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
          XFlush(d_);
        } else if (e.type == PropertyNotify && e.xproperty.window == requestor && e.xproperty.atom == property &&
                   e.xproperty.state == PropertyDelete) {
          if (mode_ == endless) {
            nextPiece = std::chrono::steady_clock::now() + pause_;
            continue;
          }
          // Pieces of 64 KiB, as large editors send them: a long text still comes in several.
          std::size_t n = std::min<std::size_t>(65536, text_.size() - sent);
          XChangeProperty(d_, requestor, property, utf8_, 8, PropModeReplace,
                          reinterpret_cast<const unsigned char*>(text_.data() + sent), int(n));
          XFlush(d_);
          sent += n;
          if (n == 0) requestor = None;
        }
      }
      pollfd p{ConnectionNumber(d_), POLLIN, 0};
      poll(&p, 1, 10);
    }
  }

  std::string text_;
  Mode mode_;
  std::chrono::milliseconds pause_;
  Display* d_ = nullptr;
  Window window_ = None;
  Atom clipboard_ = None, utf8_ = None, incr_ = None;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::atomic<int> piecesSent_{0};
};

// Asks the CLIPBOARD owner for target as a pasting client does; the property's type and bytes, or nullopt
// when the owner refused the target.
std::optional<std::pair<Atom, std::string>> request(Display* d, Atom target) {
  Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
  Atom property = atom(d, "TEST_PASTE");
  XConvertSelection(d, atom(d, "CLIPBOARD"), target, property, w, CurrentTime);
  XFlush(d);
  XEvent e;
  std::optional<std::pair<Atom, std::string>> out;
  if (nextEvent(d, SelectionNotify, e) && e.xselection.property != None) {
    Atom type;
    int format;
    unsigned long items, after;
    unsigned char* data = nullptr;
    XGetWindowProperty(d, w, property, 0, 1 << 20, True, AnyPropertyType, &type, &format, &items, &after, &data);
    std::size_t bytes = items * (format == 32 ? sizeof(long) : format / 8);
    out.emplace(type, std::string(reinterpret_cast<char*>(data), bytes));
    XFree(data);
  }
  XDestroyWindow(d, w);
  return out;
}

TEST_F(ClipboardX11Test, TwoProgramsHandTheTextOverBothWays) {
  auto first = Clipboard::Create();
  auto second = Clipboard::Create();
  const std::string text = "héllo 世界\n第二行 🙂";
  ASSERT_TRUE(first->write(text));
  ClipboardText got = second->read();
  EXPECT_EQ(got.kind, ClipboardText::text);
  EXPECT_EQ(got.value, text);
  EXPECT_EQ(first->read().value, text) << "the owner answers from what it holds";

  ASSERT_TRUE(second->write("second"));
  got = first->read();
  EXPECT_EQ(got.kind, ClipboardText::text);
  EXPECT_EQ(got.value, "second") << "the first gave up the selection and now asks the second";
}

TEST_F(ClipboardX11Test, ReadsWhatAnotherClientOwns) {
  const std::string big(200000, 'x');
  struct Case {
    const char* name;
    std::string text;
    Owner::Mode mode;
    ClipboardText::Kind kind;
  };
  const Case cases[] = {
      {"a short text at once", "从别处复制的文字", Owner::whole, ClipboardText::text},
      {"a long text in INCR pieces", big + "末", Owner::pieces, ClipboardText::text},
      {"a text over the limit at once", std::string(kMaxClipboardText + 1, 'y'), Owner::whole, ClipboardText::tooLong},
      {"a text over the limit in pieces", std::string(kMaxClipboardText + 5000, 'z'), Owner::pieces,
       ClipboardText::tooLong},
      {"an empty text", "", Owner::whole, ClipboardText::none},
  };
  auto clipboard = Clipboard::Create();
  for (const auto& c : cases) {
    Owner owner(c.text, c.mode);
    ClipboardText got = clipboard->read();
    EXPECT_EQ(got.kind, c.kind) << c.name;
    EXPECT_EQ(got.value, c.kind == ClipboardText::text ? c.text : "") << c.name;
  }
}

TEST_F(ClipboardX11Test, AnOwnerThatNeverAnswersIsAFailureAfterTheTimeOut) {
  auto clipboard = Clipboard::Create();
  {
    Owner owner("never sent", Owner::silent);
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(clipboard->read().kind, ClipboardText::failed);
    auto took = std::chrono::steady_clock::now() - started;
    EXPECT_GE(took, 900ms);
    EXPECT_LT(took, 2900ms) << "the caller is not held for its own time-out";
    EXPECT_EQ(owner.requests(), 1);
  }
  Owner answering("now it answers", Owner::whole);
  EXPECT_EQ(clipboard->read().value, "now it answers") << "a read after a time-out gets the new owner's text";
}

TEST_F(ClipboardX11Test, AnOwnerThatNeverEndsItsTransferDoesNotJamTheClipboard) {
  auto clipboard = Clipboard::Create();
  struct Case {
    const char* name;
    std::size_t piece;
    ClipboardText::Kind kind;
  } cases[] = {
      // Small pieces never reach the limit: the read ends when its caller gives up.
      {"1 KiB pieces every 0.5 s", 1024, ClipboardText::failed},
      // Large ones pass it after a few pieces: the read ends there, not at the owner's end.
      {"64 KiB pieces every 0.5 s", 65536, ClipboardText::tooLong},
  };
  for (const auto& c : cases) {
    Owner owner(std::string(c.piece, 'h'), Owner::endless, 500ms);
    EXPECT_EQ(clipboard->read().kind, c.kind) << c.name;
    // A later write takes the clipboard back at once, and the next read answers from it: neither waits
    // behind the owner that is still sending.
    ASSERT_TRUE(clipboard->write(std::string("ours after ") + c.name)) << c.name;
    ClipboardText after = clipboard->read();
    EXPECT_EQ(after.kind, ClipboardText::text) << c.name;
    EXPECT_EQ(after.value, std::string("ours after ") + c.name);
  }
  {
    // A write while a read follows such an owner does not wait for the read: it takes ownership, and the
    // read ends with the written text.
    Owner owner(std::string(1024, 'h'), Owner::endless, 500ms);
    ClipboardText during;
    std::thread reader([&] { during = clipboard->read(); });
    auto end = std::chrono::steady_clock::now() + 10s;
    while (owner.piecesSent() < 1 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
    ASSERT_GE(owner.piecesSent(), 1) << "the read is under way";
    EXPECT_TRUE(clipboard->write("written during the read"));
    reader.join();
    EXPECT_EQ(during.kind, ClipboardText::text);
    EXPECT_EQ(during.value, "written during the read");
  }
}

TEST_F(ClipboardX11Test, NoOwnerIsNoText) {
  auto clipboard = Clipboard::Create();
  ASSERT_TRUE(clipboard->write("gone soon"));
  Display* d = XOpenDisplay(nullptr);
  XSetSelectionOwner(d, atom(d, "CLIPBOARD"), None, CurrentTime);
  XSync(d, False);
  XCloseDisplay(d);
  std::this_thread::sleep_for(100ms);  // the SelectionClear reaches the clipboard's thread
  EXPECT_EQ(clipboard->read().kind, ClipboardText::none);
}

TEST_F(ClipboardX11Test, AnswersPastingClientsWithTargetsAndUtf8) {
  auto clipboard = Clipboard::Create();
  const std::string text = "粘贴到别的程序 · paste";
  ASSERT_TRUE(clipboard->write(text));
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);

  auto targets = request(d, atom(d, "TARGETS"));
  ASSERT_TRUE(targets);
  EXPECT_EQ(targets->first, XA_ATOM);
  const Atom* list = reinterpret_cast<const Atom*>(targets->second.data());
  std::vector<Atom> offered(list, list + targets->second.size() / sizeof(Atom));
  EXPECT_NE(std::find(offered.begin(), offered.end(), atom(d, "UTF8_STRING")), offered.end());

  auto utf8 = request(d, atom(d, "UTF8_STRING"));
  ASSERT_TRUE(utf8);
  EXPECT_EQ(utf8->first, atom(d, "UTF8_STRING"));
  EXPECT_EQ(utf8->second, text);

  EXPECT_FALSE(request(d, atom(d, "image/png"))) << "a target it cannot give is refused";

  const std::string largest(kMaxClipboardText, 'L');
  ASSERT_TRUE(clipboard->write(largest));
  auto whole = request(d, atom(d, "UTF8_STRING"));
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->second.size(), kMaxClipboardText);
  EXPECT_FALSE(clipboard->write(largest + "!")) << "over the limit";
  XCloseDisplay(d);
}

}  // namespace
}  // namespace kv::desktop

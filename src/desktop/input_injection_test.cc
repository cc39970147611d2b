#include <cmath>
#include <gtest/gtest.h>

#include "desktop/input_session.h"
#include "desktop/testing/test_platform.h"

namespace kv::desktop {
namespace {

using testing::FakeInput;
using testing::FakeMachine;
constexpr char kId[] = "AAAAAAAAAAAAAAAAAAAAAA";

WinInput kb(std::uint16_t vk, std::uint16_t scan, std::uint32_t flags) {
  WinInput r;
  r.kind = WinInput::keyboard;
  r.vk = vk;
  r.scan = scan;
  r.flags = flags;
  return r;
}
WinInput ms(std::int32_t dx, std::int32_t dy, std::int32_t data, std::uint32_t flags) {
  WinInput r;
  r.kind = WinInput::mouse;
  r.dx = dx;
  r.dy = dy;
  r.mouseData = data;
  r.flags = flags;
  return r;
}
constexpr std::uint32_t kAbs = 0xC001;

TEST(VirtualKey, Rules) {
  struct Case {
    const char* code;
    std::uint16_t value;
  };
  const Case cases[] = {
      {"KeyA", 0x41},      {"KeyZ", 0x5A},        {"KeyQ", 0x51},     {"Keya", 0},          {"keyA", 0},
      {"KeyAB", 0},        {"Digit0", 0x30},      {"Digit9", 0x39},   {"DigitX", 0},        {"Numpad5", 0x65},
      {"Numpad0", 0x60},   {"NumpadEnter", 0x10D}, {"NumpadAdd", 0x06B}, {"F1", 0x70},      {"F12", 0x7B},
      {"F24", 0x87},       {"F25", 0},            {"F0", 0},          {"F01", 0x70},        {"F+1", 0x70},
      {"F-1", 0},          {"F", 0},              {"F+", 0},          {"F001", 0},          {"ArrowLeft", 0x125},
      {"ShiftLeft", 0x0A0}, {"ControlRight", 0x1A3}, {"NumLock", 0x190}, {"Pause", 0x013},  {"Lang1", 0},
      {"", 0},             {"IntlBackslash", 0x0E2}, {"NumpadDivide", 0x16F}, {"MetaLeft", 0x15B},
  };
  for (const auto& c : cases) EXPECT_EQ(virtualKey(c.code), c.value) << c.code;
}

TEST(Records, KeyAndButtonShapes) {
  EXPECT_EQ(keyRecord(0x125, true), kb(0x25, 0, 0x0003));
  EXPECT_EQ(keyRecord(0x125, false), kb(0x25, 0, 0x0001));
  EXPECT_EQ(keyRecord(0x0A0, true), kb(0xA0, 0, 0x0002));
  EXPECT_EQ(buttonRecord(2, true), ms(0, 0, 0, 0x0010));
  EXPECT_EQ(buttonRecord(1, false), ms(0, 0, 0, 0x0020));
  EXPECT_EQ(buttonRecord(0, false), ms(0, 0, 0, 0x0002));
}

class InjectionTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(session.start(kId, true, false)); }
  FakeMachine machine;
  FakeInput input;
  InputSession session{machine, input};
};

Action ev(std::string kind) {
  Action a;
  a.kind = std::move(kind);
  return a;
}

// One event at a time: whether it is accepted and the injection calls it makes.
TEST_F(InjectionTest, EventsToRecords) {
  auto at = [](std::string kind, double x, double y) {
    Action a = ev(std::move(kind));
    a.x = x;
    a.y = y;
    return a;
  };
  auto withButton = [&](double x, int b, bool down) {
    Action a = at("button", x, x);
    a.button = b;
    a.down = down;
    return a;
  };
  auto wheel = [&](int w, int p) {
    Action a = at("wheel", 0, 1);
    a.wheel = w;
    a.pan = p;
    return a;
  };
  auto key = [](std::string code, bool down) {
    Action a = ev("key");
    a.code = std::move(code);
    a.down = down;
    return a;
  };
  auto text = [](std::string t) {
    Action a = ev("text");
    a.text = std::move(t);
    return a;
  };
  const std::uint32_t U = kKeyUnicode, UU = kKeyUnicode | kKeyUp;
  struct Case {
    const char* name;
    Action event;
    bool accepted;
    std::vector<std::vector<WinInput>> calls;
  };
  const std::vector<Case> cases = {
      {"move to (1, 1)", at("move", 1, 1), true, {{ms(65535, 65535, 0, kAbs)}}},
      {"move to the centre rounds halves up", at("move", 0.5, 0.5), true, {{ms(32768, 32768, 0, kAbs)}}},
      {"move to (0, 0)", at("move", 0, 0), true, {{ms(0, 0, 0, kAbs)}}},
      {"move just past 1", at("move", 1.0000001, 0), false, {}},
      {"move just below 0", at("move", 0, -0.0001), false, {}},
      {"move to NaN", at("move", std::nan(""), 0), false, {}},
      {"left down", withButton(0.25, 0, true), true, {{ms(16384, 16384, 0, kAbs), ms(0, 0, 0, 0x0002)}}},
      {"right up", withButton(0.25, 2, false), true, {{ms(16384, 16384, 0, kAbs), ms(0, 0, 0, 0x0010)}}},
      {"middle down", withButton(0.25, 1, true), true, {{ms(16384, 16384, 0, kAbs), ms(0, 0, 0, 0x0020)}}},
      {"button 3", withButton(0.25, 3, true), false, {}},
      {"button -1", withButton(0.25, -1, true), false, {}},
      {"button outside the picture", withButton(2, 0, true), false, {}},
      {"wheel 960", wheel(960, 0), true, {{ms(0, 65535, 0, kAbs), ms(0, 0, 960, 0x0800)}}},
      {"wheel -960 and pan 120", wheel(-960, 120), true,
       {{ms(0, 65535, 0, kAbs), ms(0, 0, -960, 0x0800), ms(0, 0, 120, 0x1000)}}},
      {"wheel 961", wheel(961, 0), false, {}},
      {"pan -961", wheel(0, -961), false, {}},
      {"wheel 0 pan 0 only moves", wheel(0, 0), true, {{ms(0, 65535, 0, kAbs)}}},
      {"KeyQ down", key("KeyQ", true), true, {{kb(0x51, 0, 0)}}},
      {"KeyQ up", key("KeyQ", false), true, {{kb(0x51, 0, 0x0002)}}},
      {"ArrowLeft down", key("ArrowLeft", true), true, {{kb(0x25, 0, 0x0001)}}},
      {"ArrowLeft up", key("ArrowLeft", false), true, {{kb(0x25, 0, 0x0003)}}},
      {"unknown key is skipped", key("Lang1", true), true, {}},
      {"text a CR LF b", text("a\r\nb"), true,
       {{kb(0, 'a', U), kb(0, 'a', UU), kb(0x0D, 0, 0), kb(0x0D, 0, kKeyUp), kb(0, 'b', U), kb(0, 'b', UU)}}},
      {"text tab, DEL and a control character", text("\t\x7f\x01"), true,
       {{kb(0x09, 0, 0), kb(0x09, 0, kKeyUp), kb(0, 0x7F, U), kb(0, 0x7F, UU)}}},
      {"text emoji as a surrogate pair", text("\xF0\x9F\x98\x80"), true,
       {{kb(0, 0xD83D, U), kb(0, 0xD83D, UU), kb(0, 0xDE00, U), kb(0, 0xDE00, UU)}}},
      {"text in Chinese", text("\xE4\xBD\xA0"), true, {{kb(0, 0x4F60, U), kb(0, 0x4F60, UU)}}},
      {"empty text sends nothing", text(""), true, {}},
      {"text of only a carriage return sends nothing", text("\r"), true, {}},
      {"unknown kind", ev("scroll"), false, {}},
      {"empty kind", ev(""), false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    input.clearCalls();
    EXPECT_EQ(session.apply(kId, {c.event}), c.accepted ? "" : "input rejected");
    EXPECT_EQ(input.injected(), c.calls);
  }
}

TEST_F(InjectionTest, TextLengthLimitCountsUtf8Bytes) {
  Action a = ev("text");
  a.text = std::string(4096, 'x');
  EXPECT_EQ(session.apply(kId, {a}), "");
  EXPECT_EQ(input.allRecords().size(), 8192u);
  a.text = std::string(4094, 'x') + "\xC3\xA9";  // 4096 bytes, 4095 characters
  EXPECT_EQ(session.apply(kId, {a}), "");
  a.text = std::string(4095, 'x') + "\xC3\xA9";  // 4097 bytes
  input.clearCalls();
  EXPECT_EQ(session.apply(kId, {a}), "input rejected");
  EXPECT_TRUE(input.injected().empty());
}

TEST_F(InjectionTest, RejectedEventStopsTheBatchEarlierEventsStaySent) {
  Action good = ev("move");
  Action bad = ev("move");
  bad.x = 1.5;
  Action after = ev("key");
  after.code = "KeyA";
  after.down = true;
  EXPECT_EQ(session.apply(kId, {good, bad, after}), "input rejected");
  EXPECT_EQ(input.injected().size(), 1u);
  EXPECT_TRUE(session.heldKeys().empty()) << "events after the rejected one are not looked at";
}

TEST_F(InjectionTest, PartialInsertionRejectsButStateChangeStays) {
  Action down = ev("button");
  down.button = 0;
  down.down = true;
  input.acceptLimit = 1;  // the system takes only the pointer record
  EXPECT_EQ(session.apply(kId, {down}), "input rejected");
  EXPECT_TRUE(session.heldButtons()[0]) << "the held state changes before sending";

  Action key = ev("key");
  key.code = "ShiftLeft";
  key.down = true;
  input.acceptLimit = 0;
  EXPECT_EQ(session.apply(kId, {key}), "input rejected");
  EXPECT_EQ(session.heldKeys(), (std::set<std::uint16_t>{0x0A0}));
}

TEST_F(InjectionTest, ReleaseLetsGoOfHeldKeysAndIsAlwaysAccepted) {
  Action shift = ev("key");
  shift.code = "ShiftLeft";
  shift.down = true;
  ASSERT_EQ(session.apply(kId, {shift}), "");
  input.clearCalls();
  input.acceptLimit = 0;  // even a refused release is accepted and empties the sets
  EXPECT_EQ(session.apply(kId, {ev("release")}), "");
  ASSERT_EQ(input.injected().size(), 1u);
  EXPECT_EQ(input.injected()[0], std::vector<WinInput>{kb(0xA0, 0, kKeyUp)});
  EXPECT_TRUE(session.heldKeys().empty());
  input.clearCalls();
  EXPECT_EQ(session.apply(kId, {ev("release")}), "");
  EXPECT_TRUE(input.injected().empty()) << "nothing held, nothing sent";
}

TEST_F(InjectionTest, KeyUpRemovesFromHeldSet) {
  Action k = ev("key");
  k.code = "NumpadEnter";
  k.down = true;
  ASSERT_EQ(session.apply(kId, {k}), "");
  EXPECT_EQ(session.heldKeys(), (std::set<std::uint16_t>{0x10D}));
  k.down = false;
  ASSERT_EQ(session.apply(kId, {k}), "");
  EXPECT_TRUE(session.heldKeys().empty());
}

}  // namespace
}  // namespace kv::desktop

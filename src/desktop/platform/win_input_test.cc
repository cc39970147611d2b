// Windows' records for the session's input: the key-name table, the record shapes, and every kind of
// action end to end (action → session → events → records), as SendInput receives them.
#include "desktop/platform/win_input.h"

#include <gtest/gtest.h>

#include <cmath>

#include "desktop/input_session.h"
#include "desktop/testing/actions.h"
#include "desktop/testing/test_platform.h"

namespace kv::desktop {
namespace {

using namespace testing;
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

class WinRecordsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(session.start(kId, true, false)); }
  // What SendInput receives, call by call.
  std::vector<std::vector<WinInput>> calls() {
    std::vector<std::vector<WinInput>> out;
    for (const auto& events : input.injected()) out.push_back(winRecords(events));
    return out;
  }
  FakeMachine machine;
  FakeInput input;
  InputSession session{machine, input};
};

// One action at a time: whether it is accepted and the records of each injection call it makes.
TEST_F(WinRecordsTest, ActionsToRecords) {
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
      {"left down", click(0.25, 0, true), true, {{ms(16384, 16384, 0, kAbs), ms(0, 0, 0, 0x0002)}}},
      {"right up", click(0.25, 2, false), true, {{ms(16384, 16384, 0, kAbs), ms(0, 0, 0, 0x0010)}}},
      {"middle down", click(0.25, 1, true), true, {{ms(16384, 16384, 0, kAbs), ms(0, 0, 0, 0x0020)}}},
      {"button 3", click(0.25, 3, true), false, {}},
      {"button -1", click(0.25, -1, true), false, {}},
      {"button outside the picture", click(2, 0, true), false, {}},
      {"wheel 960", scroll(960, 0), true, {{ms(0, 65535, 0, kAbs), ms(0, 0, 960, 0x0800)}}},
      {"wheel -960 and pan 120", scroll(-960, 120), true,
       {{ms(0, 65535, 0, kAbs), ms(0, 0, -960, 0x0800), ms(0, 0, 120, 0x1000)}}},
      {"wheel 961", scroll(961, 0), false, {}},
      {"pan -961", scroll(0, -961), false, {}},
      {"wheel 0 pan 0 only moves", scroll(0, 0), true, {{ms(0, 65535, 0, kAbs)}}},
      {"KeyQ down", key("KeyQ", true), true, {{kb(0x51, 0, 0)}}},
      {"KeyQ up", key("KeyQ", false), true, {{kb(0x51, 0, 0x0002)}}},
      {"ArrowLeft down", key("ArrowLeft", true), true, {{kb(0x25, 0, 0x0001)}}},
      {"ArrowLeft up", key("ArrowLeft", false), true, {{kb(0x25, 0, 0x0003)}}},
      {"F01 is F1", key("F01", true), true, {{kb(0x70, 0, 0)}}},
      {"unknown key is skipped", key("Lang1", true), true, {}},
      {"text a CR LF b", text("a\r\nb"), true,
       {{kb(0, 'a', U), kb(0, 'a', UU), kb(0x0D, 0, 0), kb(0x0D, 0, kKeyUp), kb(0, 'b', U), kb(0, 'b', UU)}}},
      {"text tab, DEL and a control character", text("\t\x7f\x01"), true,
       {{kb(0x09, 0, 0), kb(0x09, 0, kKeyUp), kb(0, 0x7F, U), kb(0, 0x7F, UU)}}},
      {"text emoji as a surrogate pair", text("\xF0\x9F\x98\x80"), true,
       {{kb(0, 0xD83D, U), kb(0, 0xD83D, UU), kb(0, 0xDE00, U), kb(0, 0xDE00, UU)}}},
      {"text in Chinese", text("\xE4\xBD\xA0"), true, {{kb(0, 0x4F60, U), kb(0, 0x4F60, UU)}}},
      {"text with a malformed byte", text("\xFF"), true, {{kb(0, 0xFFFD, U), kb(0, 0xFFFD, UU)}}},
      {"empty text sends nothing", text(""), true, {}},
      {"text of only a carriage return sends nothing", text("\r"), true, {}},
      {"F12 goes down and up at once", key("F12", true), true, {{kb(0x7B, 0, 0), kb(0x7B, 0, kKeyUp)}}},
      {"unknown kind", action("scroll"), false, {}},
      {"empty kind", action(""), false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    input.clearCalls();
    EXPECT_EQ(session.apply(kId, {c.event}), c.accepted ? "" : "input rejected");
    EXPECT_EQ(calls(), c.calls);
  }
}

TEST_F(WinRecordsTest, TextOfTheLongestLengthIsOneCallOf8192Records) {
  ASSERT_EQ(session.apply(kId, {text(std::string(4096, 'x'))}), "");
  const auto all = calls();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].size(), 8192u);
}

// A release lets go of the keys (each with its extended flag) before the buttons, left, middle, right.
TEST_F(WinRecordsTest, ReleaseRecords) {
  ASSERT_EQ(session.apply(kId, {click(0.5, 2, true), key("ArrowLeft", true), click(0.5, 0, true), key("ShiftLeft", true)}), "");
  input.clearCalls();
  EXPECT_EQ(session.apply(kId, {action("release")}), "");
  const auto all = calls();
  ASSERT_EQ(all.size(), 1u);
  const auto& r = all[0];
  ASSERT_EQ(r.size(), 4u);
  std::set<std::pair<int, std::uint32_t>> keys = {{r[0].vk, r[0].flags}, {r[1].vk, r[1].flags}};
  EXPECT_EQ(keys, (std::set<std::pair<int, std::uint32_t>>{{0x25, kKeyExtended | kKeyUp}, {0xA0, kKeyUp}}));
  EXPECT_EQ(r[2], ms(0, 0, 0, kMouseLeftUp));
  EXPECT_EQ(r[3], ms(0, 0, 0, kMouseRightUp));
}

// The events of another injector's caller: a key the table does not know makes no record.
TEST(WinRecords, UnknownKeysAndButtonsMakeNoRecords) {
  const InputEvent events[] = {keyEvent("Lang1", true), buttonEvent(3, true), wheelEvent(0, 0)};
  EXPECT_TRUE(winRecords(events).empty());
}

}  // namespace
}  // namespace kv::desktop

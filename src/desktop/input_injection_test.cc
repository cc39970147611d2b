#include <cmath>
#include <gtest/gtest.h>

#include "desktop/input_session.h"
#include "desktop/testing/actions.h"
#include "desktop/testing/test_platform.h"

namespace kv::desktop {
namespace {

using namespace testing;
constexpr char kId[] = "AAAAAAAAAAAAAAAAAAAAAA";

// The keys remote input can press, and the one spelling each injector's table knows them by.
TEST(KeyCode, Rules) {
  struct Case {
    const char* code;
    const char* key;
  };
  const Case cases[] = {
      {"KeyA", "KeyA"},       {"KeyZ", "KeyZ"},         {"Keya", ""},           {"keyA", ""},
      {"KeyAB", ""},          {"Digit0", "Digit0"},     {"Digit9", "Digit9"},   {"DigitX", ""},
      {"Numpad5", "Numpad5"}, {"NumpadEnter", "NumpadEnter"}, {"NumpadAdd", "NumpadAdd"},
      {"F1", "F1"},           {"F12", "F12"},           {"F24", "F24"},         {"F25", ""},
      {"F0", ""},             {"F01", "F1"},            {"F+1", "F1"},          {"F-1", ""},
      {"F", ""},              {"F+", ""},               {"F001", ""},           {"ArrowLeft", "ArrowLeft"},
      {"ShiftLeft", "ShiftLeft"}, {"ControlRight", "ControlRight"}, {"NumLock", "NumLock"},
      {"Pause", "Pause"},     {"Lang1", ""},            {"", ""},               {"IntlBackslash", "IntlBackslash"},
      {"NumpadDivide", "NumpadDivide"}, {"MetaLeft", "MetaLeft"},
  };
  for (const auto& c : cases) EXPECT_EQ(keyCode(c.code), c.key) << c.code;
}

class InjectionTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(session.start(kId, true, false)); }
  FakeMachine machine;
  FakeInput input;
  InputSession session{machine, input};
};

InputEvent chr(char32_t c, bool down) { return characterEvent(c, down); }

// One action at a time: whether it is accepted and the injection calls it makes.
TEST_F(InjectionTest, ActionsToEvents) {
  struct Case {
    const char* name;
    Action event;
    bool accepted;
    std::vector<std::vector<InputEvent>> calls;
  };
  const std::vector<Case> cases = {
      {"move to (1, 1)", at("move", 1, 1), true, {{moveEvent(1, 1)}}},
      {"move to (0, 0)", at("move", 0, 0), true, {{moveEvent(0, 0)}}},
      {"move just past 1", at("move", 1.0000001, 0), false, {}},
      {"move just below 0", at("move", 0, -0.0001), false, {}},
      {"move to NaN", at("move", std::nan(""), 0), false, {}},
      {"left down", click(0.25, 0, true), true, {{moveEvent(0.25, 0.25), buttonEvent(0, true)}}},
      {"right up", click(0.25, 2, false), true, {{moveEvent(0.25, 0.25), buttonEvent(2, false)}}},
      {"button 3", click(0.25, 3, true), false, {}},
      {"button -1", click(0.25, -1, true), false, {}},
      {"button outside the picture", click(2, 0, true), false, {}},
      {"wheel -960 and pan 120", scroll(-960, 120), true, {{moveEvent(0, 1), wheelEvent(-960, 120)}}},
      {"wheel 961", scroll(961, 0), false, {}},
      {"pan -961", scroll(0, -961), false, {}},
      {"wheel 0 pan 0 only moves", scroll(0, 0), true, {{moveEvent(0, 1)}}},
      {"KeyQ down", key("KeyQ", true), true, {{keyEvent("KeyQ", true)}}},
      {"ArrowLeft up", key("ArrowLeft", false), true, {{keyEvent("ArrowLeft", false)}}},
      {"F+1 in its one spelling", key("F+1", true), true, {{keyEvent("F1", true)}}},
      {"unknown key is skipped", key("Lang1", true), true, {}},
      {"F12 goes down and up at once", key("F12", true), true, {{keyEvent("F12", true), keyEvent("F12", false)}}},
      {"F12's key up sends nothing", key("F12", false), true, {}},
      {"text a CR LF b", text("a\r\nb"), true,
       {{chr('a', true), chr('a', false), keyEvent("Enter", true), keyEvent("Enter", false), chr('b', true),
         chr('b', false)}}},
      {"text tab, DEL and a control character", text("\t\x7f\x01"), true,
       {{keyEvent("Tab", true), keyEvent("Tab", false), chr(0x7F, true), chr(0x7F, false)}}},
      {"text emoji is one character", text("\xF0\x9F\x98\x80"), true, {{chr(0x1F600, true), chr(0x1F600, false)}}},
      {"text with a malformed byte and a UTF-8 surrogate", text("\xFF\xED\xA0\x80"), true,
       {{chr(0xFFFD, true), chr(0xFFFD, false), chr(0xFFFD, true), chr(0xFFFD, false), chr(0xFFFD, true),
         chr(0xFFFD, false), chr(0xFFFD, true), chr(0xFFFD, false)}}},
      {"empty text sends nothing", text(""), true, {}},
      {"text of only a carriage return sends nothing", text("\r"), true, {}},
      {"unknown kind", action("scroll"), false, {}},
      {"empty kind", action(""), false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    input.clearCalls();
    EXPECT_EQ(session.apply(kId, {c.event}), c.accepted ? "" : "input rejected");
    EXPECT_EQ(input.injected(), c.calls);
  }
}

TEST_F(InjectionTest, TextLengthLimitCountsUtf8Bytes) {
  Action a = text(std::string(4096, 'x'));
  EXPECT_EQ(session.apply(kId, {a}), "");
  EXPECT_EQ(input.allEvents().size(), 8192u);
  a.text = std::string(4094, 'x') + "\xC3\xA9";  // 4096 bytes, 4095 characters
  EXPECT_EQ(session.apply(kId, {a}), "");
  a.text = std::string(4095, 'x') + "\xC3\xA9";  // 4097 bytes
  input.clearCalls();
  EXPECT_EQ(session.apply(kId, {a}), "input rejected");
  EXPECT_TRUE(input.injected().empty());
}

TEST_F(InjectionTest, RejectedEventStopsTheBatchEarlierEventsStaySent) {
  Action good = action("move");
  Action bad = action("move");
  bad.x = 1.5;
  EXPECT_EQ(session.apply(kId, {good, bad, key("KeyA", true)}), "input rejected");
  EXPECT_EQ(input.injected().size(), 1u);
  EXPECT_TRUE(session.heldKeys().empty()) << "events after the rejected one are not looked at";
}

TEST_F(InjectionTest, PartialInsertionRejectsButStateChangeStays) {
  Action down = action("button");
  down.button = 0;
  down.down = true;
  input.acceptLimit = 1;  // the system takes only the pointer move
  EXPECT_EQ(session.apply(kId, {down}), "input rejected");
  EXPECT_TRUE(session.heldButtons()[0]) << "the held state changes before sending";

  input.acceptLimit = 0;
  EXPECT_EQ(session.apply(kId, {key("ShiftLeft", true)}), "input rejected");
  EXPECT_EQ(session.heldKeys(), (std::set<std::string>{"ShiftLeft"}));
}

TEST_F(InjectionTest, ReleaseLetsGoOfHeldKeysAndIsAlwaysAccepted) {
  ASSERT_EQ(session.apply(kId, {key("ShiftLeft", true)}), "");
  input.clearCalls();
  input.acceptLimit = 0;  // even a refused release is accepted and empties the sets
  EXPECT_EQ(session.apply(kId, {action("release")}), "");
  ASSERT_EQ(input.injected().size(), 1u);
  EXPECT_EQ(input.injected()[0], std::vector<InputEvent>{keyEvent("ShiftLeft", false)});
  EXPECT_TRUE(session.heldKeys().empty());
  input.clearCalls();
  EXPECT_EQ(session.apply(kId, {action("release")}), "");
  EXPECT_TRUE(input.injected().empty()) << "nothing held, nothing sent";
}

TEST_F(InjectionTest, KeyUpRemovesFromHeldSet) {
  ASSERT_EQ(session.apply(kId, {key("NumpadEnter", true)}), "");
  EXPECT_EQ(session.heldKeys(), (std::set<std::string>{"NumpadEnter"}));
  ASSERT_EQ(session.apply(kId, {key("NumpadEnter", false)}), "");
  EXPECT_TRUE(session.heldKeys().empty());
  // One key, whatever its spelling: F1 pressed as "F01" goes up as "F1".
  ASSERT_EQ(session.apply(kId, {key("F01", true), key("F1", false)}), "");
  EXPECT_TRUE(session.heldKeys().empty());
}

}  // namespace
}  // namespace kv::desktop

#include "desktop/input_session.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "desktop/testing/test_platform.h"

namespace kv::desktop {
namespace {

using namespace std::chrono_literals;
using testing::FakeInput;
using testing::FakeMachine;

constexpr char kId[] = "AAAAAAAAAAAAAAAAAAAAAA";
constexpr char kOther[] = "BBBBBBBBBBBBBBBBBBBBBA";

class SessionTest : public ::testing::Test {
 protected:
  FakeMachine machine;
  FakeInput input;
  InputSession::Clock::time_point now{std::chrono::hours(100)};
  InputSession session{machine, input, [this] { return now; }};

  Action key(std::string code, bool down) {
    Action a;
    a.kind = "key";
    a.code = std::move(code);
    a.down = down;
    return a;
  }
  Action button(int index, bool down) {
    Action a;
    a.kind = "button";
    a.x = a.y = 0.5;
    a.button = index;
    a.down = down;
    return a;
  }
};

// How long a session survives after its last renewal, and when the two-hour limit ends it.
TEST_F(SessionTest, RenewalGapAndLengthLimit) {
  struct Case {
    const char* name;
    std::chrono::nanoseconds renewEvery;  // 0: never renewed after start
    std::chrono::nanoseconds checkAt;     // since start
    bool alive;
  };
  const Case cases[] = {
      {"renewed every 500 ms for a minute", 500ms, 60s, true},
      {"exactly 5 s after the start", 0ns, 5s, true},
      {"just over 5 s after the start", 0ns, 5s + 1ns, false},
      {"renewed without pause up to 2 h", 500ms, 7200s, true},
      {"renewed without pause past 2 h", 500ms, 7200s + 1ms, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InputSession s(machine, input, [this] { return now; });
    auto start = now;
    ASSERT_TRUE(s.start(kId, true, false));
    if (c.renewEvery > 0ns) {
      for (auto t = c.renewEvery; t < c.checkAt; t += c.renewEvery) {
        now = start + t;
        s.tick();  // as the 400 ms loop would
        ASSERT_TRUE(s.renew(kId)) << "renewal at " << t.count();
      }
    }
    now = start + c.checkAt;
    s.tick();
    EXPECT_EQ(s.currentId() == kId, c.alive);
    now = start;
  }
}

TEST_F(SessionTest, ExpiryReleasesHeldInputShiftFirstThenLeftButton) {
  ASSERT_TRUE(session.start(kId, true, false));
  ASSERT_EQ(session.apply(kId, {key("ShiftLeft", true), button(0, true)}), "");
  input.clearCalls();
  now += 5s + 1ms;
  session.tick();
  EXPECT_EQ(session.currentId(), "");
  auto calls = input.injected();
  ASSERT_EQ(calls.size(), 1u) << "the release is one injection";
  EXPECT_EQ(calls[0], (std::vector<InputEvent>{keyEvent("ShiftLeft", false), buttonEvent(0, false)}));
  EXPECT_TRUE(session.heldKeys().empty());
  EXPECT_FALSE(session.heldButtons()[0]);
  // Nothing is held any more, so a later stop sends nothing.
  session.stop();
  EXPECT_EQ(input.injected().size(), 1u);
}

TEST_F(SessionTest, ReleaseSendsAllKeyUpsBeforeButtonsInLeftMiddleRightOrder) {
  ASSERT_TRUE(session.start(kId, true, false));
  ASSERT_EQ(session.apply(kId, {button(2, true), key("ArrowLeft", true), button(1, true), button(0, true),
                                key("KeyA", true)}),
            "");
  input.clearCalls();
  session.stop();
  auto calls = input.injected();
  ASSERT_EQ(calls.size(), 1u);
  const auto& r = calls[0];
  ASSERT_EQ(r.size(), 5u);
  std::set<std::string> keys = {r[0].code, r[1].code};
  EXPECT_EQ(r[0].kind, InputEvent::Kind::key);
  EXPECT_EQ(r[1].kind, InputEvent::Kind::key);
  EXPECT_FALSE(r[0].down || r[1].down);
  EXPECT_EQ(keys, (std::set<std::string>{"ArrowLeft", "KeyA"}));
  EXPECT_EQ(r[2], buttonEvent(0, false));
  EXPECT_EQ(r[3], buttonEvent(1, false));
  EXPECT_EQ(r[4], buttonEvent(2, false));
}

TEST_F(SessionTest, StartRules) {
  struct Case {
    const char* name;
    int monitors;
    bool unlocked;
    bool armFirst;
    bool control, capture;
    bool started;
  };
  const Case cases[] = {
      {"attended control, one monitor", 1, true, false, true, false, true},
      {"attended control, two monitors", 2, true, false, true, false, false},
      {"attended view only, two monitors", 2, true, false, false, false, true},
      {"attended control while locked (only monitors are checked)", 1, false, false, true, false, true},
      {"capture without arming", 1, true, false, true, true, false},
      {"capture armed", 1, true, true, false, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeMachine p;
    FakeInput in;
    InputSession s(p, in, [this] { return now; });
    if (c.armFirst) {
      ASSERT_TRUE(s.arm());
    }
    p.monitors = c.monitors;
    p.unlocked = c.unlocked;
    EXPECT_EQ(s.start(kId, c.control, c.capture), c.started);
  }
  // A capture start re-checks the machine even when armed.
  {
    FakeMachine p;
    FakeInput in;
    InputSession s(p, in, [this] { return now; });
    ASSERT_TRUE(s.arm());
    p.unlocked = false;
    EXPECT_FALSE(s.start(kId, false, true));
    p.unlocked = true;
    p.monitors = 2;
    EXPECT_FALSE(s.start(kId, false, true));
  }
}

TEST_F(SessionTest, StartWhileASessionExistsFailsEvenForTheSameId) {
  ASSERT_TRUE(session.start(kId, false, false));
  EXPECT_FALSE(session.start(kId, false, false));
  EXPECT_FALSE(session.start(kOther, false, false));
  // An expired session blocks a new one until a check has ended it.
  now += 6s;
  EXPECT_FALSE(session.start(kOther, false, false));
  session.tick();
  EXPECT_TRUE(session.start(kOther, false, false));
}

TEST_F(SessionTest, SecondMonitorEndsControlSessionAndDisarms) {
  ASSERT_TRUE(session.arm());
  ASSERT_TRUE(session.start(kId, true, false));
  machine.monitors = 2;
  session.tick();
  EXPECT_EQ(session.currentId(), "");
  EXPECT_FALSE(session.isArmed());

  // A view-only session survives the second monitor.
  machine.monitors = 1;
  ASSERT_TRUE(session.start(kOther, false, false));
  machine.monitors = 2;
  session.tick();
  EXPECT_EQ(session.currentId(), kOther);
}

TEST_F(SessionTest, LockingDuringUnattendedSessionDisarmsAndEndsItInTheSameCheck) {
  ASSERT_TRUE(session.arm());
  ASSERT_TRUE(session.start(kId, true, true));
  EXPECT_TRUE(session.captureActive(kId));
  EXPECT_FALSE(session.captureActive(kOther));
  machine.unlocked = false;
  session.tick();
  EXPECT_FALSE(session.isArmed());
  EXPECT_EQ(session.currentId(), "");
  EXPECT_FALSE(session.captureActive(kId));
}

TEST_F(SessionTest, ArmDuringSessionDisarmsAndCaptureSessionEndsAtNextCheck) {
  ASSERT_TRUE(session.arm());
  ASSERT_TRUE(session.start(kId, true, false));
  EXPECT_FALSE(session.arm());
  EXPECT_FALSE(session.isArmed());
  EXPECT_EQ(session.currentId(), kId) << "the attended session continues";
  session.stop();

  ASSERT_TRUE(session.arm());
  ASSERT_TRUE(session.start(kId, false, true));
  EXPECT_FALSE(session.arm());
  EXPECT_EQ(session.currentId(), kId) << "no expiry check runs inside arm";
  session.tick();
  EXPECT_EQ(session.currentId(), "");
}

TEST_F(SessionTest, ArmChecksMonitorsBeforeDesktop) {
  machine.monitors = 2;
  EXPECT_FALSE(session.arm());
  EXPECT_EQ(machine.desktopQueries, 0) << "the desktop is asked only after the monitor check passed";
  machine.monitors = 1;
  machine.unlocked = false;
  EXPECT_FALSE(session.arm());
  machine.unlocked = true;
  EXPECT_TRUE(session.arm());
  EXPECT_TRUE(session.isArmed());
}

TEST_F(SessionTest, HotkeyStopEndsAnySessionAndDisarms) {
  ASSERT_TRUE(session.arm());
  ASSERT_TRUE(session.start(kId, true, false));
  ASSERT_EQ(session.apply(kId, {key("ControlLeft", true)}), "");
  input.clearCalls();
  session.stop();
  EXPECT_EQ(session.currentId(), "");
  EXPECT_FALSE(session.isArmed());
  ASSERT_EQ(input.injected().size(), 1u);
  EXPECT_EQ(input.injected()[0][0], keyEvent("ControlLeft", false));
  EXPECT_EQ(session.renew(kId), false);

  // Pressed while nothing runs, it only clears armed.
  ASSERT_TRUE(session.arm());
  session.stop();
  EXPECT_FALSE(session.isArmed());
}

TEST_F(SessionTest, BridgeStopNeedsTheMatchingIdAndKeepsArmed) {
  ASSERT_TRUE(session.arm());
  ASSERT_TRUE(session.start(kId, true, false));
  session.stopSession(kOther);
  session.stopSession("");
  EXPECT_EQ(session.currentId(), kId);
  session.stopSession(kId);
  EXPECT_EQ(session.currentId(), "");
  EXPECT_TRUE(session.isArmed());
}

TEST_F(SessionTest, RenewRefusesEmptyOrOtherIds) {
  EXPECT_FALSE(session.renew(""));
  EXPECT_FALSE(session.renew(kId)) << "no session";
  ASSERT_TRUE(session.start(kId, false, false));
  EXPECT_FALSE(session.renew(kOther));
  EXPECT_FALSE(session.renew(""));
  EXPECT_TRUE(session.renew(kId));
}

TEST_F(SessionTest, ApplyNeedsCurrentControlSession) {
  Action move;
  move.kind = "move";
  EXPECT_EQ(session.apply(kId, {move}), "input session inactive");
  ASSERT_TRUE(session.start(kId, false, false));
  EXPECT_EQ(session.apply(kId, {move}), "input session inactive") << "view-only session";
  session.stop();
  ASSERT_TRUE(session.start(kId, true, false));
  EXPECT_EQ(session.apply(kOther, {move}), "input session inactive");
  EXPECT_EQ(session.apply("", {move}), "input session inactive");
  EXPECT_EQ(session.apply(kId, {move}), "");
  now += 5s + 1ms;
  EXPECT_EQ(session.apply(kId, {move}), "input session inactive") << "apply runs the expiry checks first";
}

// A long batch gives way between records to whatever waits for the session: a stop or an expiry ends it
// there, before its next record, and the release that ends the session is the last record of all; other
// calls get in and the batch goes on to its end.
TEST(SessionBatch, OperationsArrivingDuringALongBatch) {
  using Time = InputSession::Clock::time_point;
  struct Case {
    const char* name;
    std::function<void(InputSession&, Time&)> op;
    bool ends;
    bool armedAfter;
  };
  const Case cases[] = {
      {"emergency stop", [](InputSession& s, Time&) { s.stop(); }, true, false},
      {"native stop with the session's id", [](InputSession& s, Time&) { s.stopSession(kId); }, true, true},
      {"expiry check after the renewals stopped",
       [](InputSession& s, Time& now) {
         now += 5s + 1ms;
         s.tick();
       },
       true, true},
      {"native stop with another id", [](InputSession& s, Time&) { s.stopSession(kOther); }, false, true},
      {"renewal", [](InputSession& s, Time&) { EXPECT_TRUE(s.renew(kId)); }, false, true},
      {"info", [](InputSession& s, Time&) { EXPECT_TRUE(s.isArmed()); }, false, true},
  };
  constexpr std::size_t kChars = 300;
  Action shift;
  shift.kind = "key";
  shift.code = "ShiftLeft";
  shift.down = true;
  Action text;
  text.kind = "text";
  text.text = std::string(kChars, 'a');
  const InputEvent down = characterEvent('a', true), up = characterEvent('a', false);

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeMachine machine;
    testing::SlowInput input;
    Time now{std::chrono::hours(100)};
    InputSession session(machine, input, [&now] { return now; });
    ASSERT_TRUE(session.arm());
    ASSERT_TRUE(session.start(kId, true, false));
    input.holdAfter = 5;  // Shift, then two characters down and up
    std::string result = "not returned";
    std::thread batch([&] { result = session.apply(kId, {shift, text}); });
    ASSERT_TRUE(input.waitForRecords(5));
    c.op(session, now);
    batch.join();

    auto records = input.records();
    if (c.ends) {
      EXPECT_EQ(result, "input session inactive");
      EXPECT_EQ(session.currentId(), "");
      EXPECT_EQ(records, (std::vector<InputEvent>{keyEvent("ShiftLeft", true), down, up, down, up,
                                                  keyEvent("ShiftLeft", false)}))
          << "the batch stops at the record where the stop arrived; the release comes last";
    } else {
      EXPECT_EQ(result, "");
      EXPECT_EQ(session.currentId(), kId);
      ASSERT_EQ(records.size(), 1 + 2 * kChars) << "the batch went on to its end";
      EXPECT_EQ(records.back(), up);
    }
    EXPECT_EQ(session.isArmed(), c.armedAfter);
  }
}

// F12, the emergency stop's key, is never left held by remote input (a physical press of a key already down
// is only a repeat, which the hotkey passes over): its press goes up at once, and its key up sends nothing.
TEST_F(SessionTest, TheStopKeyIsNeverHeld) {
  ASSERT_TRUE(session.start(kId, true, false));
  ASSERT_EQ(session.apply(kId, {key("F12", true)}), "");
  EXPECT_EQ(input.injected(), (std::vector<std::vector<InputEvent>>{{keyEvent("F12", true), keyEvent("F12", false)}}));
  EXPECT_TRUE(session.heldKeys().empty());
  input.clearCalls();
  ASSERT_EQ(session.apply(kId, {key("F12", false)}), "");
  EXPECT_TRUE(input.injected().empty());
}

// A locked screen (a locker holding the keyboard, the secure desktop) takes no remote input of any kind,
// while the session itself goes on; once unlocked, input flows again.
TEST_F(SessionTest, ALockedScreenTakesNoInput) {
  ASSERT_TRUE(session.start(kId, true, false));
  ASSERT_EQ(session.apply(kId, {key("ShiftLeft", true)}), "");
  input.clearCalls();
  machine.unlocked = false;
  Action move, wheel, text, release;
  move.kind = "move", move.x = move.y = 0.5;
  wheel.kind = "wheel", wheel.x = wheel.y = 0.5, wheel.wheel = 120;
  text.kind = "text", text.text = "secret";
  release.kind = "release";
  const std::vector<std::pair<const char*, Action>> cases = {
      {"key", key("KeyA", true)}, {"move", move},     {"button", button(0, true)},
      {"wheel", wheel},           {"text", text},     {"release", release},
  };
  for (const auto& [name, event] : cases) {
    EXPECT_EQ(session.apply(kId, {event}), "input rejected") << name;
  }
  EXPECT_TRUE(input.injected().empty()) << "nothing reached the system";
  EXPECT_EQ(session.heldKeys(), (std::set<std::string>{"ShiftLeft"})) << "what was held stays recorded";
  EXPECT_EQ(session.currentId(), kId);
  machine.unlocked = true;
  EXPECT_EQ(session.apply(kId, {move}), "");
  EXPECT_EQ(input.injected().size(), 1u);
}

// The screen locks while a long batch runs: the batch stops before the next record.
TEST(SessionBatch, ALockDuringABatchStopsItBetweenRecords) {
  FakeMachine machine;
  testing::SlowInput input;
  InputSession session(machine, input);
  ASSERT_TRUE(session.start(kId, true, false));
  Action text;
  text.kind = "text";
  text.text = std::string(50, 'a');
  input.holdAfter = 10;  // waits there until it is told to give way
  std::string result = "not returned";
  std::thread batch([&] { result = session.apply(kId, {text, text}); });
  ASSERT_TRUE(input.waitForRecords(10));
  machine.unlocked = false;
  batch.join();
  EXPECT_EQ(result, "input rejected");
  EXPECT_EQ(input.taken(), 10u) << "no record after the lock";
  EXPECT_EQ(session.currentId(), kId);
}

// Batches never interleave, also when the first gives way to another call in its middle.
TEST(SessionBatch, ASecondBatchWaitsForTheFirst) {
  FakeMachine machine;
  testing::SlowInput input;
  InputSession session(machine, input);
  ASSERT_TRUE(session.start(kId, true, false));
  Action first, second;
  first.kind = second.kind = "text";
  first.text = std::string(50, 'a');
  second.text = std::string(50, 'b');
  input.holdAfter = 10;
  std::string r1 = "not returned", r2 = "not returned";
  std::thread one([&] { r1 = session.apply(kId, {first}); });
  ASSERT_TRUE(input.waitForRecords(10));
  std::thread two([&] { r2 = session.apply(kId, {second}); });
  EXPECT_TRUE(session.renew(kId));
  one.join();
  two.join();
  EXPECT_EQ(r1, "");
  EXPECT_EQ(r2, "");
  auto records = input.records();
  ASSERT_EQ(records.size(), 200u);
  for (std::size_t i = 0; i < records.size(); ++i) EXPECT_EQ(records[i].character, i < 100 ? U'a' : U'b') << i;
}

}  // namespace
}  // namespace kv::desktop

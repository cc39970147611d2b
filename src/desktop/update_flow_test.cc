#include "desktop/update_flow.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace kv::desktop {
namespace {

using namespace std::chrono_literals;
using Clock = UpdateFlow::Clock;
using us = std::chrono::microseconds;

const Clock::time_point t0 = Clock::time_point{} + 1h;

TEST(UpdateFlow, IntervalFloorAndAcknowledgements) {
  UpdateFlow flow(UpdateFlow::Options{.interval = 10ms});
  EXPECT_TRUE(flow.mayAt(t0));
  EXPECT_EQ(flow.sent(t0, 500), 1u);
  EXPECT_FALSE(flow.mayAt(t0 + 5ms)) << "within the interval";
  EXPECT_TRUE(flow.mayAt(t0 + 10ms));
  EXPECT_EQ(flow.sent(t0 + 10ms, 700), 2u);
  EXPECT_EQ(flow.bytesInFlight(), 1200u);
  EXPECT_FALSE(flow.mayAt(t0 + 1s)) << "before any acknowledgement: two unacknowledged at most";
  flow.ack(7, t0 + 20ms);
  EXPECT_FALSE(flow.windowOpen()) << "an update never sent acknowledges nothing";
  flow.ack(1, t0 + 20ms);
  EXPECT_TRUE(flow.mayAt(t0 + 1s));
  EXPECT_EQ(flow.minRtt(), 20ms);
  EXPECT_EQ(flow.bytesInFlight(), 700u);
  flow.ack(1, t0 + 30ms);
  EXPECT_EQ(flow.unacknowledged(), 1) << "an older acknowledgement changes nothing";
  flow.ack(2, t0 + 21ms);
  EXPECT_EQ(flow.unacknowledged(), 0);
  EXPECT_EQ(flow.bytesInFlight(), 0u);
  EXPECT_EQ(flow.minRtt(), 11ms);
}

TEST(UpdateFlow, NoIntervalIsTheShortestOne) {
  // A stream without a rate cap (a bench's) still measures its path and opens its count by it.
  UpdateFlow flow(UpdateFlow::Options{.interval = us(0)});
  EXPECT_EQ(flow.sent(t0, 100), 1u);
  flow.ack(1, t0 + 20ms);
  EXPECT_EQ(flow.minRtt(), 20ms);
  flow.sent(t0 + 20ms, 100);
  flow.sent(t0 + 20ms, 100);
  EXPECT_FALSE(flow.windowOpen()) << "two unacknowledged, the count not opened yet";
  flow.ack(3, t0 + 40ms);
  EXPECT_TRUE(flow.mayAt(t0 + 40ms));
}

// Rounds in which the stream sends as much as the flow lets it, each update acknowledged `rtt` after it went.
void fullRounds(UpdateFlow& flow, Clock::time_point& now, us rtt, int rounds) {
  for (int round = 0; round < rounds; ++round) {
    std::vector<std::pair<std::uint32_t, Clock::time_point>> out;
    for (; flow.mayAt(now); now += UpdateFlow::kInterval) out.push_back({flow.sent(now, 100), now});
    for (const auto& [sequence, at] : out) flow.ack(sequence, at + rtt);
    now = std::max(now, out.back().second + rtt);
  }
}

TEST(UpdateFlow, TheCountFollowsThePathsDelay) {
  struct Case {
    us rtt;
    int count;
  };
  // Two round trips at 60 a second, never fewer than two nor more than the cap.
  for (const Case& c : {Case{1ms, 2}, Case{16ms, 2}, Case{20ms, 3}, Case{80ms, 10}, Case{300ms, 37}, Case{2s, 64}}) {
    UpdateFlow flow;
    Clock::time_point now = t0;
    fullRounds(flow, now, c.rtt, 12);
    EXPECT_EQ(flow.countLimit(), c.count) << c.rtt.count() << " µs";
  }
  // One slow acknowledgement (a whole screen drawn, a page that reads its messages now and then) is no
  // long path: the count opens only with rounds that needed it.
  UpdateFlow slow;
  slow.sent(t0, 200000);
  slow.ack(1, t0 + 80ms);
  for (int i = 0; i < 10; ++i)
    if (slow.mayAt(t0 + 100ms + UpdateFlow::kInterval * i)) slow.sent(t0 + 100ms + UpdateFlow::kInterval * i, 500);
  EXPECT_EQ(slow.unacknowledged(), 2);
  // The path's delay is the smallest of the last period or two: a route that got longer is followed.
  UpdateFlow flow;
  flow.sent(t0, 100);
  flow.ack(1, t0 + 10ms);
  for (int i = 0; i < 30; ++i) {
    const auto at = t0 + 1s * (i + 1);
    flow.sent(at, 100);
    flow.ack(flow.lastSent(), at + 100ms);
  }
  EXPECT_EQ(flow.minRtt(), 100ms);
}

// A simulated path: the stream's source, the link (one-way delay, a rate behind a queue, stalls where a
// lost packet holds the ordered channel), the viewer drawing and acknowledging, in 1 ms steps.
struct Path {
  us delay = 1ms;                 // each way
  double bytesPerSecond = 0;      // 0: not the limit
  int stallEveryMs = 0;           // the first update sent in each such period waits…
  us stall = 0ms;                 // …this much more (a retransmission after the channel's timeout)
  double ticksPerSecond = 30;     // changes on the screen
  std::size_t fixedBytes = 300, tickBytes = 400, mergedCap = 12;  // an update's size by the ticks merged
  us draw = 3ms;                  // the viewer's decoding and drawing, one update after the other…
  double drawUsPerByte = 0;       // …and its part that grows with the update
  int stopAckAtMs = -1, resumeAckAtMs = -1;  // a viewer that stops acknowledging, and starts again
  int seconds = 8;
};

struct Outcome {
  double shownPerSecond = 0;      // updates arriving, after the first second
  double staleP95Ms = 0;          // the newest change an update carries → its arrival, 95th percentile
  double linkQueueMaxMs = 0;      // the longest an update waited for the link (the queue the stream built)
  double linkQueueLateMs = 0;     // the same over the second half of the run (once it has settled)
  int maxInFlight = 0;
  std::size_t maxBytesInFlight = 0, window = 0;
  int sentWhileStopped = 0, sentInSecondAfterResume = 0;
  int countLimit = 0;
};

Outcome simulate(const Path& p, UpdateFlow::Options options = {}) {
  UpdateFlow flow(options);
  struct Ack {
    std::uint32_t sequence;
    Clock::time_point at;
  };
  std::vector<Ack> acks;  // in order of arrival at the program
  std::size_t nextAck = 0;
  Clock::time_point linkFree = t0, lastArrival = t0, lastDrawn = t0, lastAckAt = t0;
  const us tick = us(std::int64_t(1e6 / p.ticksPerSecond));
  std::int64_t lastTickSent = -1;
  int lastStallPeriod = -1;
  std::vector<double> stale;
  int shown = 0;
  Outcome r;
  std::uint32_t heldAck = 0;
  for (int ms = 0; ms < p.seconds * 1000; ++ms) {
    const Clock::time_point now = t0 + 1ms * ms;
    const bool stopped = p.stopAckAtMs >= 0 && ms >= p.stopAckAtMs && (p.resumeAckAtMs < 0 || ms < p.resumeAckAtMs);
    if (p.resumeAckAtMs >= 0 && ms == p.resumeAckAtMs && heldAck) flow.ack(heldAck, now);
    for (; nextAck < acks.size() && acks[nextAck].at <= now; ++nextAck) {
      if (stopped) heldAck = acks[nextAck].sequence;
      else flow.ack(acks[nextAck].sequence, acks[nextAck].at);
    }
    const std::int64_t newestTick = (now - t0) / tick;
    if (newestTick <= lastTickSent || !flow.mayAt(now)) continue;
    const std::size_t merged = std::size_t(std::min<std::int64_t>(newestTick - lastTickSent, std::int64_t(p.mergedCap)));
    const std::size_t bytes = p.fixedBytes + p.tickBytes * merged;
    lastTickSent = newestTick;
    const std::uint32_t sequence = flow.sent(now, bytes);
    if (stopped) ++r.sentWhileStopped;
    if (p.resumeAckAtMs >= 0 && ms >= p.resumeAckAtMs && ms < p.resumeAckAtMs + 1000) ++r.sentInSecondAfterResume;
    r.maxInFlight = std::max(r.maxInFlight, flow.unacknowledged());
    r.maxBytesInFlight = std::max(r.maxBytesInFlight, flow.bytesInFlight());
    // The link: wait for what is ahead, then the update's own time on it, then the delay.
    const Clock::time_point start = std::max(now, linkFree);
    const double waited = std::chrono::duration<double, std::milli>(start - now).count();
    r.linkQueueMaxMs = std::max(r.linkQueueMaxMs, waited);
    if (ms >= p.seconds * 500) r.linkQueueLateMs = std::max(r.linkQueueLateMs, waited);
    linkFree = start + (p.bytesPerSecond > 0 ? us(std::int64_t(double(bytes) * 1e6 / p.bytesPerSecond)) : 0us);
    Clock::time_point arrival = linkFree + p.delay;
    if (p.stallEveryMs > 0 && ms / p.stallEveryMs != lastStallPeriod) {
      lastStallPeriod = ms / p.stallEveryMs;
      arrival += p.stall;
    }
    arrival = std::max(arrival, lastArrival);  // ordered: nothing overtakes a held update
    lastArrival = arrival;
    if (ms >= 1000) {
      ++shown;
      stale.push_back(std::chrono::duration<double, std::milli>(arrival - (t0 + tick * newestTick)).count());
    }
    lastDrawn = std::max(arrival, lastDrawn) + p.draw + us(std::int64_t(p.drawUsPerByte * double(bytes)));
    lastAckAt = std::max(lastDrawn + p.delay, lastAckAt);
    acks.push_back({sequence, lastAckAt});
  }
  r.shownPerSecond = shown / double(p.seconds - 1);
  std::sort(stale.begin(), stale.end());
  r.staleP95Ms = stale.empty() ? 0 : stale[std::min(stale.size() - 1, stale.size() * 95 / 100)];
  r.window = flow.window();
  r.countLimit = flow.countLimit();
  return r;
}

TEST(UpdateFlow, FollowsTheLink) {
  struct Case {
    const char* name;
    Path path;
    std::function<void(const Outcome&)> check;
  };
  const std::vector<Case> cases = {
      {"short link: every change, at most two in flight (as the fixed window)", Path{},
       [](const Outcome& r) {
         EXPECT_GE(r.shownPerSecond, 29.5);
         EXPECT_LE(r.maxInFlight, 2);
         EXPECT_LT(r.staleP95Ms, 10);
       }},
      {"300 ms round trip: every change, not two a round trip", Path{.delay = 150ms},
       [](const Outcome& r) {
         EXPECT_GE(r.shownPerSecond, 29.5);
         EXPECT_LT(r.staleP95Ms, 160);
       }},
      {"300 ms round trip, whole-screen changes of 60 KB at 30/s: the window opens to carry them",
       Path{.delay = 150ms, .fixedBytes = 60000, .tickBytes = 0},
       [](const Outcome& r) {
         EXPECT_GE(r.shownPerSecond, 29.5);
         EXPECT_GT(r.window, std::size_t{1} << 20);
       }},
      {"300 ms round trip, 80 KB updates the viewer takes 60 ms to draw: several in flight, at its pace",
       Path{.delay = 150ms, .fixedBytes = 80000, .tickBytes = 0, .drawUsPerByte = 0.75},
       [](const Outcome& r) {
         EXPECT_GE(r.shownPerSecond, 13) << "the viewer draws 16 a second";
         EXPECT_LE(r.staleP95Ms, 300);
       }},
      {"4 Mbit/s, large updates: the link busy, two in flight, no queue beyond the one waiting",
       Path{.bytesPerSecond = 500e3, .fixedBytes = 75000, .tickBytes = 0},
       [](const Outcome& r) {
         EXPECT_GE(r.shownPerSecond, 0.9 * 500e3 / 75000);
         EXPECT_LE(r.maxInFlight, 2);
         EXPECT_LE(r.linkQueueMaxMs, 151);
       }},
      {"4 Mbit/s and 100 ms round trip, more offered than it carries: the growing delay shrinks the window",
       Path{.delay = 50ms, .bytesPerSecond = 500e3, .fixedBytes = 20000, .tickBytes = 0},
       [](const Outcome& r) {
         EXPECT_GE(r.shownPerSecond, 0.8 * 500e3 / 20000);
         EXPECT_LE(r.linkQueueMaxMs, 150) << "at most a round trip's worth while the window finds the link";
         EXPECT_LE(r.linkQueueLateMs, 45) << "then a few milliseconds";
         EXPECT_LE(r.staleP95Ms, 330);
       }},
      {"300 ms round trip, a viewer that stops acknowledging: a bounded number, then nothing until it does",
       Path{.delay = 150ms, .stopAckAtMs = 3000, .resumeAckAtMs = 6000},
       [](const Outcome& r) {
         EXPECT_LE(r.sentWhileStopped, r.countLimit);
         EXPECT_LE(r.maxInFlight, r.countLimit);
         EXPECT_GE(r.sentInSecondAfterResume, 20) << "on again at once";
       }},
      {"300 ms round trip, large updates, a viewer that pauses 3 s: the pause is not read as a queue",
       Path{.delay = 150ms, .fixedBytes = 60000, .tickBytes = 0, .stopAckAtMs = 2000, .resumeAckAtMs = 5000},
       [](const Outcome& r) {
         EXPECT_LE(r.maxInFlight, r.countLimit);
         EXPECT_GT(r.window, std::size_t{1} << 20);
         EXPECT_GE(r.sentInSecondAfterResume, 25);
       }},
      {"short link, a viewer that stops acknowledging: two, as before",
       Path{.stopAckAtMs = 3000, .resumeAckAtMs = 6000},
       [](const Outcome& r) {
         EXPECT_LE(r.sentWhileStopped, 2);
         EXPECT_GE(r.sentInSecondAfterResume, 29);
       }},
      {"80 ms round trip, a lost packet every second held 450 ms: the updates go on meanwhile, fresh after",
       Path{.delay = 40ms, .stallEveryMs = 1000, .stall = 450ms},
       [](const Outcome& r) {
         EXPECT_GE(r.shownPerSecond, 24);
         EXPECT_GE(r.window, UpdateFlow::Options{}.initialWindow) << "a stall is not a queue";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.check(simulate(c.path));
  }
}

// The same paths under the fixed window of two this replaced: the long link's figures are what the window
// changed (the stream showed two changes a round trip), the narrow link's what it kept.
TEST(UpdateFlow, TheFixedWindowOfTwoForComparison) {
  const UpdateFlow::Options fixed{.countCap = 2, .initialWindow = 0, .minWindow = 0, .maxWindow = 0};
  EXPECT_LE(simulate(Path{.delay = 150ms}, fixed).shownPerSecond, 7);
  EXPECT_LE(simulate(Path{.delay = 150ms, .fixedBytes = 80000, .tickBytes = 0, .drawUsPerByte = 0.75}, fixed).shownPerSecond, 6);
  EXPECT_LE(simulate(Path{.delay = 40ms, .stallEveryMs = 1000, .stall = 450ms}, fixed).shownPerSecond, 15);
  const Outcome narrow = simulate(Path{.bytesPerSecond = 500e3, .fixedBytes = 75000, .tickBytes = 0}, fixed);
  const Outcome ours = simulate(Path{.bytesPerSecond = 500e3, .fixedBytes = 75000, .tickBytes = 0});
  EXPECT_NEAR(ours.shownPerSecond, narrow.shownPerSecond, 0.2);
}

}  // namespace
}  // namespace kv::desktop

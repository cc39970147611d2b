#pragma once
// Flow control of the screen stream by the page's acknowledgements, following the link.
//
// The page acknowledges each update once drawn, so the time from sending an update to its acknowledgement
// is the whole path's round trip: the host page, the data channel's queue and the link both ways, and the
// viewer's decoding and drawing. The smallest of these (over the last few seconds) is the path's own delay;
// a large update adds its own time (its bytes on the link, its decoding: the least time per byte large
// updates took beyond the path's delay); anything above both is a queue somewhere. The rules:
//   - at least `floor` updates may always be unacknowledged (a narrow link carrying large updates keeps
//     one on the wire while the next waits: the pipeline the fixed window of two gave);
//   - more only while the bytes unacknowledged are within `window()` and their count within
//     `countLimit()`;
//   - the window follows the queue, once per round trip: it grows while the least queue an acknowledgement
//     of the round showed stays within a few milliseconds (doubling until the first sign of a queue, then
//     by an eighth), and shrinks by a quarter to a half, from what is in flight, when it is well above. It
//     converges on what the link carries in one round trip (its bandwidth times its delay) plus a queue of
//     a few milliseconds. It grows only in rounds that used at least half of it, so a quiet stream does
//     not earn a window it never filled;
//   - the count follows the path's delay: it doubles after each round that reached it without a queue, up
//     to enough updates for two round trips at the update rate (so a long link keeps sending while an
//     earlier update waits for a retransmission, and the data channel gets the further packets that let it
//     retransmit at once rather than after its timeout), never fewer than `floor`. It grows only with
//     rounds that needed it: one slow acknowledgement (of a whole screen, say) opens nothing. A page that
//     stops acknowledging gets at most that many before the stream waits;
//   - never two updates closer than `interval`.
// Whatever changes while the stream waits is merged into the next update, never queued (ScreenStream).
// A loss is not a queue: after a stall (a lost packet held the ordered channel until its retransmission,
// or the viewer paused) the acknowledgement that ends a silence longer than the update's own round trip
// is left out of the round, and the burst after it shows the path's own delay again (the round's least
// queue counts, not its average).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>

namespace kv::desktop {

class UpdateFlow {
 public:
  using Clock = std::chrono::steady_clock;
  using Duration = std::chrono::microseconds;
  static constexpr Duration kInterval{1000000 / 60};
  struct Options {
    Duration interval = kInterval;
    int floor = 2;
    int countCap = 64;
    std::size_t initialWindow = 64 * 1024, minWindow = 16 * 1024, maxWindow = 8 * 1024 * 1024;
  };
  // The path's own delay is the smallest over the last one to two of these.
  static constexpr std::chrono::seconds kMinRttPeriod{5};

  UpdateFlow() : UpdateFlow(Options{}) {}
  explicit UpdateFlow(Options options)
      : options_(options), window_(options.initialWindow), count_(options.floor) {}

  bool windowOpen() const;
  // When the interval lets the next update go.
  Clock::time_point nextAllowed() const { return last_ + options_.interval; }
  bool mayAt(Clock::time_point now) const { return windowOpen() && now >= nextAllowed(); }
  // Numbers the update of `bytes` sent at `now`: 1, 2, 3, …
  std::uint32_t sent(Clock::time_point now, std::size_t bytes);
  // The page has drawn every update up to `sequence`; the acknowledgement arrived at `at`. One of an update
  // not yet sent, or older than the last, changes nothing.
  void ack(std::uint32_t sequence, Clock::time_point at);

  int unacknowledged() const { return int(sent_ - acked_); }
  std::size_t bytesInFlight() const { return inFlightBytes_; }
  std::size_t window() const { return window_; }
  // The updates that may be unacknowledged (beyond the floor, while the bytes are within the window).
  int countLimit() const;
  // The path's own round trip; zero before the first acknowledgement.
  Duration minRtt() const;
  std::uint32_t lastSent() const { return sent_; }

 private:
  struct InFlight {
    std::uint32_t sequence;
    Clock::time_point at;
    std::size_t bytes;
  };
  void endRound();
  // The time an update of `bytes` takes by itself beyond the path's delay.
  Duration service(std::size_t bytes) const;
  // The count the path's delay calls for.
  int pathCount() const;

  Options options_;
  std::deque<InFlight> flight_;
  std::size_t inFlightBytes_ = 0;
  std::uint32_t sent_ = 0, acked_ = 0;
  Clock::time_point last_{}, lastAck_{};
  std::size_t window_;
  int count_;
  bool slowStart_ = true;
  // The smallest delay in this period and in the one before, and the least time per byte large updates
  // took beyond it (µs).
  static constexpr double kUnknown = 1e300;
  static constexpr std::size_t kServiceBytes = 8 * 1024;
  Duration minNow_ = Duration::max(), minBefore_ = Duration::max();
  double perByteNow_ = kUnknown, perByteBefore_ = kUnknown;
  Clock::time_point periodStart_{};
  // The round: until the acknowledgement of the first update sent after it began.
  std::uint32_t roundEnd_ = 1;
  Duration roundQueue_ = Duration::max();  // the least queue an acknowledgement of the round showed
  bool roundUsed_ = false, roundCountFull_ = false;
};

}  // namespace kv::desktop

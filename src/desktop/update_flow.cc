#include "desktop/update_flow.h"

#include <algorithm>

namespace kv::desktop {

namespace {

using Duration = UpdateFlow::Duration;
using namespace std::chrono_literals;

// A round whose smallest delay is within `near` of the path's own saw no queue; beyond `far` it saw one.
// Both grow a little with the path's delay: the viewer's drawing and a loaded machine's scheduling add a
// few milliseconds of their own to every acknowledgement, more so on the paths that cross more hops.
Duration near(Duration base) { return 5ms + base / 16; }
Duration far(Duration base) { return 20ms + base / 8; }

}  // namespace

bool UpdateFlow::windowOpen() const {
  const int n = unacknowledged();
  if (n < options_.floor) return true;
  return n < countLimit() && inFlightBytes_ < window_;
}

int UpdateFlow::pathCount() const {
  const Duration base = minRtt();
  if (base == Duration::zero()) return options_.floor;
  // Two round trips at the update rate (an interval of zero, no rate cap, counts as the shortest one).
  const Duration interval = std::max(options_.interval, Duration(1));
  const auto two = (2 * base + interval - Duration(1)) / interval;
  return int(std::clamp<std::int64_t>(two, options_.floor, std::max(options_.floor, options_.countCap)));
}

int UpdateFlow::countLimit() const { return std::min(count_, pathCount()); }

Duration UpdateFlow::minRtt() const {
  const Duration m = std::min(minNow_, minBefore_);
  return m == Duration::max() ? Duration::zero() : m;
}

std::uint32_t UpdateFlow::sent(Clock::time_point now, std::size_t bytes) {
  last_ = now;
  ++sent_;
  flight_.push_back({sent_, now, bytes});
  inFlightBytes_ += bytes;
  if (inFlightBytes_ >= window_ / 2) roundUsed_ = true;
  if (unacknowledged() >= countLimit()) roundCountFull_ = true;
  return sent_;
}

Duration UpdateFlow::service(std::size_t bytes) const {
  const double perByte = std::min(perByteNow_, perByteBefore_);
  if (perByte == kUnknown) return Duration::zero();
  return Duration(std::int64_t(perByte * double(bytes)));
}

void UpdateFlow::ack(std::uint32_t sequence, Clock::time_point at) {
  if (sequence <= acked_ || sequence > sent_) return;
  acked_ = sequence;
  // Waiting since the last acknowledgement, or since the oldest update in flight went out if the stream
  // was idle before it.
  const Clock::time_point waiting = std::max(lastAck_, flight_.empty() ? at : flight_.front().at);
  lastAck_ = at;
  // The newest update acknowledged gives the sample: the older ones it covers waited longer only because
  // their own acknowledgements were merged into this one.
  InFlight newest{};
  while (!flight_.empty() && flight_.front().sequence <= sequence) {
    newest = flight_.front();
    inFlightBytes_ -= newest.bytes;
    flight_.pop_front();
  }
  const Duration sample = std::max(Duration::zero(), std::chrono::duration_cast<Duration>(at - newest.at));
  if (at - periodStart_ >= kMinRttPeriod) {
    minBefore_ = minNow_, perByteBefore_ = perByteNow_;
    minNow_ = Duration::max(), perByteNow_ = kUnknown;
    periodStart_ = at;
  }
  minNow_ = std::min(minNow_, sample);
  const Duration base = minRtt();
  // A large update takes longer by itself (its bytes on the link, its decoding): the least time per byte
  // beyond the path's delay that large updates took is their own part, not a queue's.
  if (newest.bytes >= kServiceBytes)
    perByteNow_ = std::min(perByteNow_, double((sample - base).count()) / double(newest.bytes));
  const Duration own = base + service(newest.bytes);
  // No acknowledgement at all for longer than a round trip and then some: a stall (a lost packet held the
  // ordered channel until its retransmission, or the viewer paused), not a queue, which delays the
  // acknowledgements but keeps them coming. The burst that follows ends it.
  if (at - waiting <= own + far(base)) roundQueue_ = std::min(roundQueue_, sample - own);
  if (sequence >= roundEnd_) {
    endRound();
    roundEnd_ = sent_ + 1;
  }
}

void UpdateFlow::endRound() {
  if (roundQueue_ == Duration::max()) return;  // only a stall's end in it: nothing learnt
  const Duration base = minRtt(), queue = roundQueue_;
  if (queue > far(base)) {
    // Down to what the path carried without the queue (its delay over the round's), by a quarter at least
    // and a half at most, from what is in flight: a window larger than that was not what filled the queue.
    const double keep = std::clamp(double(base.count()) / double((base + queue).count()), 0.5, 0.75);
    window_ = std::max(options_.minWindow, std::size_t(double(std::min(window_, inFlightBytes_)) * keep));
    slowStart_ = false;
  } else if (queue <= near(base) && roundUsed_) {
    const std::size_t more = slowStart_ ? window_ : std::max<std::size_t>(window_ / 8, 4096);
    window_ = std::min(options_.maxWindow, window_ + more);
  }
  if (queue <= near(base) && roundCountFull_) count_ = std::min(2 * count_, pathCount());
  roundQueue_ = Duration::max();
  roundUsed_ = false;
  roundCountFull_ = false;
}

}  // namespace kv::desktop

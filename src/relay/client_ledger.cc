#include "relay/client_ledger.h"

#include <algorithm>

namespace kv::relay {

namespace {

constexpr auto kRefill = std::chrono::minutes(1);  // an empty allowance is whole again after this

double minutesBetween(ClientLedger::time_point from, ClientLedger::time_point to) {
  return std::chrono::duration<double>(to - from).count() / 60.0;
}

}  // namespace

StoreResult ClientLedger::may(const ClientQuota& quota, Kind kind, time_point now) const {
  auto r = mayCount(quota.client, kind, now);
  return r == StoreResult::done ? mayCount(quota.block, kind, now) : r;
}

StoreResult ClientLedger::mayCount(const QuotaCount& count, Kind kind, time_point now) const {
  if (count.key.empty()) return StoreResult::done;
  auto it = uses_.find(count.key);
  if (it == uses_.end()) return StoreResult::done;  // holds nothing and has its whole allowance
  const auto& use = it->second;
  if (count.live && (kind == Kind::rooms ? use.rooms : use.tickets) >= count.live) return StoreResult::clientLive;
  if (count.perMinute) {
    const double rate = static_cast<double>(count.perMinute);
    if (std::min(rate, use.tokens + minutesBetween(use.filled, now) * rate) < 1.0) return StoreResult::clientRate;
  }
  return StoreResult::done;
}

void ClientLedger::charge(const ClientQuota& quota, Kind kind, time_point now) {
  dropIdle(now);
  chargeCount(quota.client, kind, now);
  chargeCount(quota.block, kind, now);
}

void ClientLedger::chargeCount(const QuotaCount& count, Kind kind, time_point now) {
  if (count.key.empty()) return;
  auto [it, fresh] = uses_.try_emplace(count.key);
  auto& use = it->second;
  if (use.idle) {
    idle_.erase(use.idleAt);
    use.idle = false;
  }
  if (count.perMinute) {
    const double rate = static_cast<double>(count.perMinute);
    use.tokens = fresh ? rate : std::min(rate, use.tokens + minutesBetween(use.filled, now) * rate);
    use.filled = now;
    use.tokens -= 1.0;
    use.rate = rate;
  }
  ++(kind == Kind::rooms ? use.rooms : use.tickets);
}

void ClientLedger::release(const ClientQuota& quota, Kind kind, time_point now) {
  releaseCount(quota.client.key, kind, now);
  releaseCount(quota.block.key, kind, now);
  dropIdle(now);
}

void ClientLedger::releaseCount(const std::string& key, Kind kind, time_point now) {
  if (key.empty()) return;
  auto it = uses_.find(key);
  if (it == uses_.end()) return;
  auto& use = it->second;
  auto& held = kind == Kind::rooms ? use.rooms : use.tickets;
  if (held) --held;
  if (use.rooms || use.tickets || use.idle) return;
  if (use.rate == 0 || now - use.filled >= kRefill) {
    uses_.erase(it);
    return;
  }
  use.idle = true;
  use.idleAt = idle_.emplace(use.filled + kRefill, key);
}

void ClientLedger::dropIdle(time_point now) {
  while (!idle_.empty() && idle_.begin()->first <= now) {
    uses_.erase(idle_.begin()->second);
    idle_.erase(idle_.begin());
  }
}

void ClientLedger::clear() {
  uses_.clear();
  idle_.clear();
}

}  // namespace kv::relay

#pragma once
// What each client (and each IPv6 address block) holds and may still create, for the in-memory store's
// per-client limits: live rooms and tickets, and a creation allowance of perMinute tokens that refills at
// perMinute per minute. Holds no lock: the store calls it under its own.
#include <chrono>
#include <map>
#include <string>

#include "relay/store.h"

namespace kv::relay {

class ClientLedger {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  enum class Kind { rooms, tickets };

  // done when every count of quota allows one more creation of kind now, otherwise which limit refuses;
  // charges nothing.
  StoreResult may(const ClientQuota& quota, Kind kind, time_point now) const;
  // Records one creation of kind against every count of quota.
  void charge(const ClientQuota& quota, Kind kind, time_point now);
  // Gives back one live room or ticket charged to quota.
  void release(const ClientQuota& quota, Kind kind, time_point now);
  void clear();
  // Keys with an entry (for tests).
  std::size_t size() const { return uses_.size(); }

 private:
  struct Use {
    std::size_t rooms = 0;
    std::size_t tickets = 0;
    double tokens = 0;
    double rate = 0;  // the allowance's size when last charged; 0: no allowance kept
    time_point filled{};
    bool idle = false;  // holds nothing and waits in idle_ for its allowance to refill
    std::multimap<time_point, std::string>::iterator idleAt;
  };

  StoreResult mayCount(const QuotaCount& count, Kind kind, time_point now) const;
  void chargeCount(const QuotaCount& count, Kind kind, time_point now);
  void releaseCount(const std::string& key, Kind kind, time_point now);
  // Forgets the keys that hold nothing and whose allowance is whole again: those due in idle_, oldest first,
  // so the work is per key forgotten, never per key known.
  void dropIdle(time_point now);

  std::map<std::string, Use, std::less<>> uses_;
  std::multimap<time_point, std::string> idle_;  // by when the allowance is whole again
};

}  // namespace kv::relay

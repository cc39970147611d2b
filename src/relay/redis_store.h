#pragma once
// Rooms and pair tickets in Redis, so that several relay processes act as one relay. Each step that reads
// and changes state runs as one Lua script, so two processes can never both take the last room slot or both
// append the same message; lifetimes are Redis key expiry times on Redis's own clock; posts and removals
// publish the room id on one channel, which every process subscribes to and turns into wake-ups of its own
// parked long polls.
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "relay/redis_client.h"
#include "relay/store.h"

namespace kv::relay {

// Connects to the server on executor (all Redis traffic runs there) and keeps reconnecting after failures;
// requests while it is unreachable, or that it does not answer within limits, get StoreResult::unavailable.
// log receives connection state changes.
std::shared_ptr<RoomStore> openRedisStore(boost::asio::any_io_executor executor, RedisAddress address,
                                          std::string password, std::function<void(std::string_view)> log,
                                          RedisLimits limits = {});

}  // namespace kv::relay

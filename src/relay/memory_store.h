#pragma once
// Rooms and pair tickets in this process's memory, behind one lock: the relay's default store. Lifetimes
// run on the relay's clock; each room and ticket has an expiry timer whose action removes it only if the map
// still holds that very object, so a late action never removes a newer one under the same id.
#include <memory>

#include "relay/clock.h"
#include "relay/store.h"

namespace kv::relay {

std::shared_ptr<RoomStore> openMemoryStore(std::shared_ptr<Clock> clock);

}  // namespace kv::relay

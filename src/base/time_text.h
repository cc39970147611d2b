#pragma once
#include <ctime>
#include <string>

namespace kv {

// A moment as text in strftime's `format`, in UTC or in the local time zone.
std::string formatTime(std::time_t t, const char* format, bool utc);

}  // namespace kv

#include "base/time_text.h"

namespace kv {

std::string formatTime(std::time_t t, const char* format, bool utc) {
  std::tm tm{};
#ifdef _WIN32
  if (utc)
    gmtime_s(&tm, &t);
  else
    localtime_s(&tm, &t);
#else
  if (utc)
    gmtime_r(&t, &tm);
  else
    localtime_r(&t, &tm);
#endif
  char buf[64];
  const std::size_t n = std::strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

}  // namespace kv

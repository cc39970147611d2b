#include "base/log.h"

#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

namespace kv {

void logLine(std::string_view message) {
  static std::mutex mu;
  std::time_t now = std::time(nullptr);
  std::tm tm{};
#ifdef _WIN32
  localtime_s(&tm, &now);
#else
  localtime_r(&now, &tm);
#endif
  char prefix[32];
  std::strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string line = prefix;
  line += message;
  if (line.back() != '\n') line += '\n';
  std::lock_guard lock(mu);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace kv

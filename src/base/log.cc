#include "base/log.h"

#include "base/time_text.h"

#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

namespace kv {

void logLine(std::string_view message) {
  static std::mutex mu;
  std::string line = formatTime(std::time(nullptr), "%Y/%m/%d %H:%M:%S ", false);
  line += message;
  if (line.back() != '\n') line += '\n';
  std::lock_guard lock(mu);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace kv

#include "http/response_head.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <ctime>

namespace kv::http {

namespace bhttp = beast::http;

std::string_view currentDate() {
  // Kept in plain characters: with MinGW a thread_local that has a destructor is destroyed after the
  // thread's TLS block has already been freed, so every serving thread that ended wrote into freed heap
  // memory (and freed its string a second time).
  thread_local std::time_t second = -1;
  thread_local std::array<char, 32> text{};
  thread_local std::size_t size = 0;
  auto now = std::chrono::system_clock::now();
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  if (t != second) {
    const std::string date = httpDate(now);
    size = std::min(date.size(), text.size());
    std::copy_n(date.data(), size, text.data());
    second = t;
  }
  return {text.data(), size};
}

void finishHead(Response& res, bool keep, unsigned requestVersion) {
  const unsigned status = res.result_int();
  if (res.find(bhttp::field::date) == res.end()) res.set(bhttp::field::date, currentDate());
  if (status == 204 || status == 304 || status < 200) {
    res.body().clear();
    res.erase(bhttp::field::content_length);
  } else if (res.find(bhttp::field::content_length) == res.end()) {
    res.content_length(res.body().size());
  }
  res.keep_alive(keep);
  if (!keep && requestVersion < 11) res.set(bhttp::field::connection, "close");
}

std::string responseHead(const Response& res) {
  std::string head;
  appendResponseHead(res, head);
  return head;
}

void appendResponseHead(const Response& res, std::string& head) {
  const unsigned version = res.version(), code = res.result_int();
  const std::string_view reason = res.reason();
  std::size_t size = 17 + reason.size();
  for (const auto& f : res) size += f.name_string().size() + f.value().size() + 4;
  head.reserve(head.size() + size);
  head += "HTTP/";
  head += static_cast<char>('0' + version / 10);
  head += '.';
  head += static_cast<char>('0' + version % 10);
  head += ' ';
  head += static_cast<char>('0' + code / 100);
  head += static_cast<char>('0' + code / 10 % 10);
  head += static_cast<char>('0' + code % 10);
  head += ' ';
  head += reason;
  head += "\r\n";
  for (const auto& f : res) {
    head += f.name_string();
    head += ": ";
    head += f.value();
    head += "\r\n";
  }
  head += "\r\n";
}

}  // namespace kv::http

#pragma once
// Hexadecimal digits for byte escapes and digests.
#include <cstdint>
#include <span>
#include <string>

namespace kv {

enum class HexCase { lower, upper };

// Appends the two hexadecimal digits of one byte.
inline void appendHex(std::string& out, std::uint8_t byte, HexCase hexCase = HexCase::lower) {
  const char* digits = hexCase == HexCase::upper ? "0123456789ABCDEF" : "0123456789abcdef";
  out += digits[byte >> 4];
  out += digits[byte & 15];
}

// The bytes as hexadecimal text, two digits each.
inline std::string hexText(std::span<const std::uint8_t> bytes, HexCase hexCase = HexCase::lower) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) appendHex(out, b, hexCase);
  return out;
}

}  // namespace kv

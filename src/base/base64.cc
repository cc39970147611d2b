#include "base/base64.h"

#include <array>

namespace kv {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr std::array<std::int8_t, 256> makeTable() {
  std::array<std::int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}
constexpr auto kTable = makeTable();

}  // namespace

std::string base64Encode(std::span<const std::uint8_t> data) {
  std::string out;
  out.reserve(base64Length(data.size()));
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    std::uint32_t v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  std::size_t rest = data.size() - i;
  if (rest == 1) {
    std::uint32_t v = data[i] << 16;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
  } else if (rest == 2) {
    std::uint32_t v = (data[i] << 16) | (data[i + 1] << 8);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

std::optional<Bytes> base64Decode(std::string_view text, Base64Mode mode) {
  Bytes out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t acc = 0;
  int count = 0;
  for (char c : text) {
    if (c == '\r' || c == '\n') continue;
    std::int8_t v = kTable[static_cast<unsigned char>(c)];
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    if (++count == 4) {
      out.push_back(static_cast<std::uint8_t>(acc >> 16));
      out.push_back(static_cast<std::uint8_t>(acc >> 8));
      out.push_back(static_cast<std::uint8_t>(acc));
      acc = 0;
      count = 0;
    }
  }
  switch (count) {
    case 0:
      break;
    case 1:
      return std::nullopt;
    case 2:
      if (mode == Base64Mode::strict && (acc & 0xF) != 0) return std::nullopt;
      out.push_back(static_cast<std::uint8_t>(acc >> 4));
      break;
    case 3:
      if (mode == Base64Mode::strict && (acc & 0x3) != 0) return std::nullopt;
      out.push_back(static_cast<std::uint8_t>(acc >> 10));
      out.push_back(static_cast<std::uint8_t>(acc >> 2));
      break;
  }
  return out;
}

// The standard alphabet differs from ours only in its last two characters.
std::string standardBase64Encode(std::span<const std::uint8_t> data) {
  std::string text = base64Encode(data);
  for (char& c : text) {
    if (c == '-') c = '+';
    else if (c == '_') c = '/';
  }
  text.append((4 - text.size() % 4) % 4, '=');
  return text;
}

std::optional<Bytes> standardBase64Decode(std::string_view text) {
  std::string s;
  for (char c : text)
    if (c != '\r' && c != '\n') s.push_back(c);
  if (s.size() % 4 != 0) return std::nullopt;
  for (int pad = 0; pad < 2 && !s.empty() && s.back() == '='; ++pad) s.pop_back();
  for (char& c : s) {
    if (c == '-' || c == '_' || c == '=') return std::nullopt;
    if (c == '+') c = '-';
    else if (c == '/') c = '_';
  }
  return base64Decode(s, Base64Mode::strict);
}

bool isToken(std::string_view text, std::size_t n) {
  if (text.size() != base64Length(n)) return false;
  auto bytes = base64Decode(text, Base64Mode::strict);
  return bytes && bytes->size() == n;
}

bool constantTimeEqual(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  if (a.size() != b.size()) return false;
  std::uint8_t acc = 0;
  for (std::size_t i = 0; i < a.size(); ++i) acc |= static_cast<std::uint8_t>(a[i] ^ b[i]);
  return acc == 0;
}

bool constantTimeEqual(std::string_view a, std::string_view b) {
  return constantTimeEqual(std::span(reinterpret_cast<const std::uint8_t*>(a.data()), a.size()),
                           std::span(reinterpret_cast<const std::uint8_t*>(b.data()), b.size()));
}

}  // namespace kv

#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kv {

using Bytes = std::vector<std::uint8_t>;

// Unpadded URL-safe Base64 (A–Z a–z 0–9 - _), the Base64 of every token and protocol text.
std::string base64Encode(std::span<const std::uint8_t> data);
inline std::string base64Encode(std::string_view data) {
  return base64Encode(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

// Length of the unpadded encoding of n bytes: 22 for 16, 43 for 32, 44 for 33.
constexpr std::size_t base64Length(std::size_t n) { return n / 3 * 4 + (n % 3 == 0 ? 0 : n % 3 + 1); }

enum class Base64Mode {
  // Non-zero leftover bits in the last character are accepted.
  lenient,
  // Leftover bits must be zero, so every byte string has exactly one text.
  strict,
};

// Decodes unpadded URL-safe Base64. Carriage returns and line feeds are skipped; "=" and characters outside
// the alphabet are errors, as is a dangling single character.
std::optional<Bytes> base64Decode(std::string_view text, Base64Mode mode);

// Standard padded Base64 (A–Z a–z 0–9 + /, "=" to a multiple of four), for what other programs read: a
// byte string in the profile's JSON, a TURN server's credential.
std::string standardBase64Encode(std::span<const std::uint8_t> data);
// Line breaks are skipped; characters outside the alphabet, wrong padding and stray bits are errors.
std::optional<Bytes> standardBase64Decode(std::string_view text);

// True when text is the canonical text of exactly n bytes.
bool isToken(std::string_view text, std::size_t n);

// Compares two byte strings of equal length without an early exit; unequal lengths compare false at once.
bool constantTimeEqual(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);
bool constantTimeEqual(std::string_view a, std::string_view b);

}  // namespace kv

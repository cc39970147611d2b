#pragma once
// Decimal integers read from protocol text: whole text or nothing, never a partial number.
#include <cstdint>
#include <optional>
#include <string_view>

namespace kv {

// One or more digits 0-9 and nothing else (no sign, no space); nullopt when the value does not fit.
std::optional<std::uint64_t> parseDigits(std::string_view text);

// An optional "+" or "-", then one or more digits, as a standard decimal integer parser reads it (leading
// zeros allowed); nullopt when malformed or out of range.
std::optional<std::int64_t> parseDecimal(std::string_view text);

}  // namespace kv

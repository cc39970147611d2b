#include "base/decimal.h"

#include <gtest/gtest.h>

#include "base/hex.h"

namespace kv {
namespace {

// The former copies: the relay's query numbers (sign, overflow), the key codes' F-numbers (sign, leading
// zeros), and ports, prefixes and database numbers (digits only).
TEST(Decimal, SignedAndDigitsOnly) {
  struct Case {
    std::string_view text;
    std::optional<std::int64_t> decimal;
    std::optional<std::uint64_t> digits;
  } cases[] = {
      {"0", 0, 0},
      {"007", 7, 7},
      {"+1", 1, std::nullopt},
      {"-1", -1, std::nullopt},
      {"-0", 0, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"+", std::nullopt, std::nullopt},
      {"-", std::nullopt, std::nullopt},
      {" 1", std::nullopt, std::nullopt},
      {"1 ", std::nullopt, std::nullopt},
      {"1x", std::nullopt, std::nullopt},
      {"0x10", std::nullopt, std::nullopt},
      {"9223372036854775807", INT64_MAX, 9223372036854775807u},
      {"9223372036854775808", std::nullopt, 9223372036854775808u},
      {"-9223372036854775807", -INT64_MAX, std::nullopt},
      {"-9223372036854775808", std::nullopt, std::nullopt},
      {"18446744073709551615", std::nullopt, UINT64_MAX},
      {"18446744073709551616", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseDecimal(c.text), c.decimal) << c.text;
    EXPECT_EQ(parseDigits(c.text), c.digits) << c.text;
  }
}

TEST(Hex, BothCases) {
  const std::uint8_t bytes[] = {0x00, 0x0f, 0xa5, 0xff};
  EXPECT_EQ(hexText(bytes), "000fa5ff");
  EXPECT_EQ(hexText(bytes, HexCase::upper), "000FA5FF");
  std::string out = "%";
  appendHex(out, 0x2f, HexCase::upper);
  EXPECT_EQ(out, "%2F");
}

}  // namespace
}  // namespace kv

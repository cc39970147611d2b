#include "base/base64.h"

#include <gtest/gtest.h>

namespace kv {
namespace {

TEST(Base64, EncodesUnpaddedUrlSafe) {
  struct Case {
    std::string in, out;
  } cases[] = {{"", ""}, {"f", "Zg"}, {"fo", "Zm8"}, {"foo", "Zm9v"}, {"\xfb\xff", "-_8"}, {"\xff\xff\xfe", "___-"}};
  for (const auto& c : cases) EXPECT_EQ(base64Encode(c.in), c.out) << c.in;
}

TEST(Base64, LengthOfEncodedBytes) {
  EXPECT_EQ(base64Length(16), 22u);
  EXPECT_EQ(base64Length(32), 43u);
  EXPECT_EQ(base64Length(33), 44u);
  EXPECT_EQ(base64Length(0), 0u);
}

TEST(Base64, DecodingModes) {
  struct Case {
    std::string text;
    bool lenientOk, strictOk;
  } cases[] = {
      {"Zm9v", true, true},
      {"Zg", true, true},
      {"Zh", true, false},  // leftover bits set
      {"Zm8", true, true},
      {"Zm9", true, false},
      {"Zm-", true, false},
      {"Zm9v\r\nZg", true, true},  // line breaks are skipped
      {"Zg==", false, false},
      {"Z", false, false},  // a dangling character
      {"Zm+v", false, false},
      {"Zm/v", false, false},
      {"Zm v", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64Decode(c.text, Base64Mode::lenient).has_value(), c.lenientOk) << c.text;
    EXPECT_EQ(base64Decode(c.text, Base64Mode::strict).has_value(), c.strictOk) << c.text;
  }
  EXPECT_EQ(*base64Decode("Zh", Base64Mode::lenient), Bytes{'f'});
}

TEST(Base64, TokensAreCanonical) {
  std::string key32 = base64Encode(std::string(32, '\x5a'));
  ASSERT_EQ(key32.size(), 43u);
  EXPECT_TRUE(isToken(key32, 32));
  EXPECT_FALSE(isToken(key32, 16));
  EXPECT_FALSE(isToken(key32 + "A", 32));  // 44 characters
  EXPECT_FALSE(isToken(key32.substr(0, 42) + "=", 32));
  // The last character of a 32-byte token carries 2 leftover bits; "B" sets one of them.
  std::string zeros = base64Encode(std::string(32, '\0'));
  EXPECT_TRUE(isToken(zeros, 32));
  EXPECT_FALSE(isToken(zeros.substr(0, 42) + "B", 32));
  EXPECT_FALSE(isToken(zeros.substr(0, 21) + "\n" + zeros.substr(22), 32));
  EXPECT_TRUE(isToken(base64Encode(std::string(16, '\x01')), 16));
  EXPECT_FALSE(isToken("", 16));
}

TEST(ConstantTime, ComparesWholeStrings) {
  EXPECT_TRUE(constantTimeEqual(std::string_view("abc"), std::string_view("abc")));
  EXPECT_FALSE(constantTimeEqual(std::string_view("abc"), std::string_view("abd")));
  EXPECT_FALSE(constantTimeEqual(std::string_view("abc"), std::string_view("abcd")));
  EXPECT_TRUE(constantTimeEqual(std::string_view(""), std::string_view("")));
}

}  // namespace
}  // namespace kv

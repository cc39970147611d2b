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

// The desktop program's checks of session ids, nonces and public keys.
TEST(Base64, TokenTable) {
  struct Case {
    std::string text;
    std::size_t n;
    bool ok;
  };
  const Case cases[] = {
      {"AAAAAAAAAAAAAAAAAAAAAA", 16, true},
      {"_-_-_-_-_-_-_-_-_-_-_w", 16, true},
      {"AAAAAAAAAAAAAAAAAAAAA", 16, false},
      {"AAAAAAAAAAAAAAAAAAAAAAA", 16, false},
      {"AAAAAAAAAAAAAAAAAAAA==", 16, false},
      {"AAAAAAAAAAAAAAAAAAAA+A", 16, false},
      {"AAAAAAAAAAAAAAAAAAAA/A", 16, false},
      {"AAAAAAAAAAAAAAAAAAAAAB", 16, false},  // spare bits set
      {"AAAAAAAAAAAAAAAAAAAAAQ", 16, true},   // value 16: a multiple of 16
      {"AAAAAAAAAAAAAAAAAAAA\nA", 16, false},
      {std::string(43, 'A'), 32, true},
      {std::string(44, 'A'), 33, true},
      {std::string(43, 'A'), 33, false},
  };
  for (const auto& c : cases) EXPECT_EQ(isToken(c.text, c.n), c.ok) << c.text << " n=" << c.n;
}

// The padded standard alphabet of the profile's JSON and TURN credentials.
TEST(Base64, StandardPaddedCodec) {
  struct Case {
    std::string bytes, text;
  } cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"\xfb\xff", "+/8="}, {"\xff\xff\xfe", "///+"}};
  for (const auto& c : cases) {
    EXPECT_EQ(standardBase64Encode(std::span(reinterpret_cast<const std::uint8_t*>(c.bytes.data()), c.bytes.size())),
              c.text) << c.text;
    auto back = standardBase64Decode(c.text);
    ASSERT_TRUE(back) << c.text;
    EXPECT_EQ(std::string(back->begin(), back->end()), c.bytes) << c.text;
  }
  // What the profile's decoder has always refused, and the line breaks it skips.
  struct Refused {
    const char* text;
    bool ok;
  } refused[] = {
      {"Zg", false},    {"Zg=", false},   {"Z===", false},   {"Zh==", false},  {"Zm9=", false},
      {"Zm-v", false},  {"Zm_v", false},  {"Zg==Zg==", false}, {"Z=g=", false}, {"Zm 9v", false},
      {"Zm9v\r\nZg==", true}, {"Zm8=", true},
  };
  for (const auto& c : refused) EXPECT_EQ(standardBase64Decode(c.text).has_value(), c.ok) << c.text;
}

TEST(ConstantTime, ComparesWholeStrings) {
  EXPECT_TRUE(constantTimeEqual(std::string_view("abc"), std::string_view("abc")));
  EXPECT_FALSE(constantTimeEqual(std::string_view("abc"), std::string_view("abd")));
  EXPECT_FALSE(constantTimeEqual(std::string_view("abc"), std::string_view("abcd")));
  EXPECT_TRUE(constantTimeEqual(std::string_view(""), std::string_view("")));
}

}  // namespace
}  // namespace kv

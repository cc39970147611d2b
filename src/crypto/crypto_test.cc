#include "crypto/crypto.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace kv::crypto {
namespace {

Bytes hex(std::string_view h) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

// Made with the openssl command-line tool: a SEC 1 key, its compressed public point, and a signature of
// SHA-256("korvelin test message").
const Bytes kKey = hex(
    "307702010104204bbdf12a046ef19752711d0dc1c3feb4e2a71b684b9aa8fe1fa6cb773eaebcf3a00a06082a8648ce3d030107a14403"
    "4200040ec8d322ffaf19570ced53b05e47d41fd23a048eecbd7fc6447ba1d781b831d2e91b7a82a814871681059aaa48a4f8c3f787c1"
    "b71fc8e9f7ed6bc8fde731431b");
const Bytes kPoint = hex("030ec8d322ffaf19570ced53b05e47d41fd23a048eecbd7fc6447ba1d781b831d2");
const Bytes kSignature = hex(
    "30450221008d7e47fd06d0775582956ddf12e5b4f714c2693502b17724697552b82f37df3c022039cc863a81d45a6d78844c59be1f51"
    "f121af2d529d143e1cd985c8925e2c1cad");

TEST(Ecdsa, InteroperatesWithTheOpenSSLTool) {
  Digest d = sha256("korvelin test message");
  EXPECT_TRUE(ecVerify(kPoint, d, kSignature));
  Bytes point;
  ASSERT_TRUE(ecPublicKey(kKey, point));
  EXPECT_EQ(point, kPoint);
  Bytes sig;
  ASSERT_TRUE(ecSign(kKey, d, sig));
  EXPECT_TRUE(ecVerify(kPoint, d, sig));
}

TEST(Ecdsa, RefusesWrongDigestsKeysAndMalformedInput) {
  Digest d = sha256("korvelin test message");
  EXPECT_FALSE(ecVerify(kPoint, sha256("another message"), kSignature));
  Bytes flipped = kPoint;
  flipped[0] ^= 1;  // the other point with the same x
  EXPECT_FALSE(ecVerify(flipped, d, kSignature));
  Bytes offCurve(33, 0xFF);
  offCurve[0] = 0x02;
  EXPECT_FALSE(ecVerify(offCurve, d, kSignature));
  Bytes uncompressed(65, 0x04);
  EXPECT_FALSE(ecVerify(uncompressed, d, kSignature));
  Bytes truncated(kSignature.begin(), kSignature.end() - 1);
  EXPECT_FALSE(ecVerify(kPoint, d, truncated));
  EXPECT_FALSE(ecVerify(kPoint, d, {}));
  Bytes trailing = kSignature;
  trailing.push_back(0);
  EXPECT_FALSE(ecVerify(kPoint, d, trailing));

  Bytes point;
  EXPECT_FALSE(ecPublicKey(Bytes{0x30, 0x03, 0x02, 0x01, 0x01}, point));
  Bytes longer = kKey;
  longer.push_back(0);
  EXPECT_FALSE(ecPublicKey(longer, point)) << "trailing bytes after the key";
  Bytes sig;
  EXPECT_FALSE(ecSign(Bytes{}, d, sig));
}

TEST(Ecdsa, GeneratedKeysAreSec1NamingTheCurve) {
  Bytes a, b;
  ASSERT_TRUE(ecGenerate(a));
  ASSERT_TRUE(ecGenerate(b));
  EXPECT_NE(a, b);
  const Bytes oid = hex("06082a8648ce3d030107");  // prime256v1
  EXPECT_EQ(a[0], 0x30);
  EXPECT_NE(std::search(a.begin(), a.end(), oid.begin(), oid.end()), a.end());
  Bytes point;
  ASSERT_TRUE(ecPublicKey(a, point));
  ASSERT_EQ(point.size(), 33u);
  EXPECT_TRUE(point[0] == 2 || point[0] == 3);
  Digest d = sha256("x");
  Bytes s1, s2;
  ASSERT_TRUE(ecSign(a, d, s1));
  ASSERT_TRUE(ecSign(a, d, s2));
  EXPECT_NE(s1, s2) << "randomised signatures";
  EXPECT_TRUE(ecVerify(point, d, s1));
  EXPECT_TRUE(ecVerify(point, d, s2));
}

TEST(Hmac, KnownVector) {
  // RFC 4231 test case 2.
  std::string key = "Jefe", data = "what do ya want for nothing?";
  Digest d = hmacSha256({reinterpret_cast<const std::uint8_t*>(key.data()), key.size()},
                        {reinterpret_cast<const std::uint8_t*>(data.data()), data.size()});
  EXPECT_EQ(Bytes(d.begin(), d.end()), hex("5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"));
}

}  // namespace
}  // namespace kv::crypto

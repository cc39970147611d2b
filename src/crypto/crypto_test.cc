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

// Signatures by the openssl tool of SHA-256("edge") whose integers take the uncommon DER forms: r with a zero
// byte in front of a high first bit, and s one byte short.
const Bytes kEdgeKey = hex(
    "30770201010420771642ac8ba935acbfd03690436e2b7e7bbbe7907687586a43a8b8afa62cbdfca00a06082a8648ce3d030107a14403"
    "4200041c49f0780eb59b6b8d54c0fad177b7c79317f8d286c73099d18d003181383a28d07a37e4b94c38a48ba198713c748d73cb3beb"
    "97fbf7aa12990800178840405d");
const Bytes kEdgePoint = hex("031c49f0780eb59b6b8d54c0fad177b7c79317f8d286c73099d18d003181383a28");

TEST(Ecdsa, VerifiesUncommonIntegerForms) {
  const Digest d = sha256("edge");
  Bytes point;
  ASSERT_TRUE(ecPublicKey(kEdgeKey, point));
  EXPECT_EQ(point, kEdgePoint);
  for (std::string_view sig : {
           "3045022100c10d65405ddc9f3a1b251b4d3c8ff123266eca60bf74a5d34c9ebafcfaa708b30220061fdabb62d8bbfd489d56c8a4"
           "0407425d6566d0b17a9d9dccebd1003d2db382",
           "304302203171328535040b77ec697da3559d41caf99c926534e44ed5b6613de068161cfe021f410d1c93e80501e45eb54e30193e"
           "8c7b0bc7127d3045f6facf481322ea5974",
       }) {
    EXPECT_TRUE(ecVerify(kEdgePoint, d, hex(sig))) << sig;
    EXPECT_FALSE(ecVerify(kEdgePoint, sha256("edges"), hex(sig))) << sig;
  }
  // The same r and s with a needless zero byte, and with the short s padded to 32 bytes: not DER, refused.
  EXPECT_FALSE(ecVerify(kEdgePoint, d,
                        hex("304402203171328535040b77ec697da3559d41caf99c926534e44ed5b6613de068161cfe022000410d1c93e80"
                            "501e45eb54e30193e8c7b0bc7127d3045f6facf481322ea5974")));
}

TEST(Hash, KnownAnswers) {
  struct Case {
    std::string key, data, sha, hmac;
  } cases[] = {
      // FIPS 180-2 examples; RFC 4231 test cases 1, 2, 3 and 6 (a key longer than the block).
      {"", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad", ""},
      {"", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855", ""},
      {"", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1", ""},
      {"", "", "", "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},  // empty key and message
      {std::string(20, '\x0b'), "Hi There", "", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?", "", "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::string(20, '\xaa'), std::string(50, '\xdd'), "",
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First", "",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
  };
  auto bytes = [](const std::string& s) { return std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()); };
  for (const Case& c : cases) {
    if (!c.sha.empty()) {
      const Digest d = sha256(c.data);
      EXPECT_EQ(Bytes(d.begin(), d.end()), hex(c.sha)) << c.data;
    }
    if (!c.hmac.empty()) {
      const Digest d = hmacSha256(bytes(c.key), bytes(c.data));
      EXPECT_EQ(Bytes(d.begin(), d.end()), hex(c.hmac)) << c.data;
    }
  }
}

TEST(Hash, HmacSha1KnownAnswers) {
  // RFC 2202 test cases 1, 2 and 6 (a key longer than the block).
  struct Case {
    std::string key, data, mac;
  } cases[] = {
      {std::string(20, '\x0b'), "Hi There", "b617318655057264e28bc0b6fb378c8ef146be00"},
      {"Jefe", "what do ya want for nothing?", "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
      {std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
  };
  auto bytes = [](const std::string& s) { return std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()); };
  for (const Case& c : cases) {
    const Sha1Mac m = hmacSha1(bytes(c.key), bytes(c.data));
    EXPECT_EQ(Bytes(m.begin(), m.end()), hex(c.mac)) << c.data;
  }
}

TEST(Random, FillsFromTheSystemSource) {
  std::array<std::uint8_t, 32> a{}, b{};
  ASSERT_TRUE(randomBytes(a));
  ASSERT_TRUE(randomBytes(b));
  EXPECT_NE(a, b);
  EXPECT_NE(a, decltype(a){});
  EXPECT_TRUE(randomBytes(std::span<std::uint8_t>()));
}

}  // namespace
}  // namespace kv::crypto

#include "crypto/ec_encoding.h"

#include <gtest/gtest.h>

#include <string>

namespace kv::crypto::ec {
namespace {

Bytes hex(std::string_view h) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

Scalar scalar(std::string_view h) {
  Bytes b = hex(h);
  Scalar s{};
  std::copy(b.begin(), b.end(), s.end() - b.size());
  return s;
}

const Scalar kGx = scalar("6b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296");
const Scalar kGy = scalar("4fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5");
const std::string kOrder = "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551";

// A key written by the openssl tool (SEC 1 DER with the curve and the uncompressed public point).
const std::string kKeyHex =
    "30770201010420771642ac8ba935acbfd03690436e2b7e7bbbe7907687586a43a8b8afa62cbdfca00a06082a8648ce3d030107a14403"
    "4200041c49f0780eb59b6b8d54c0fad177b7c79317f8d286c73099d18d003181383a28d07a37e4b94c38a48ba198713c748d73cb3beb"
    "97fbf7aa12990800178840405d";

std::string replace(std::string text, std::string_view from, std::string_view to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  return text.replace(at, from.size(), to);
}

TEST(Point, DecompressionFindsTheOtherCoordinate) {
  Point q;
  Bytes g = hex("03");
  g.insert(g.end(), kGx.begin(), kGx.end());
  ASSERT_TRUE(decompress(g, q));
  EXPECT_EQ(q.y, kGy);
  EXPECT_EQ(compress(q)[0], 0x03);
  EXPECT_TRUE(onCurve(q));

  g[0] = 0x02;  // the even root: p - Gy
  ASSERT_TRUE(decompress(g, q));
  EXPECT_EQ(q.y, scalar("b01cbd1c01e58065711814b583f061e9d431cca994cea1313449bf97c840ae0a"));
  EXPECT_TRUE(onCurve(q));

  // The public point of the openssl key: its y is known from the uncompressed form.
  ASSERT_TRUE(decompress(hex("031c49f0780eb59b6b8d54c0fad177b7c79317f8d286c73099d18d003181383a28"), q));
  EXPECT_EQ(q.y, scalar("d07a37e4b94c38a48ba198713c748d73cb3beb97fbf7aa12990800178840405d"));
}

TEST(Point, RefusesWhatIsNotACompressedCurvePoint) {
  const std::string gx = "6b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296";
  const std::string p = "ffffffff00000001000000000000000000000000ffffffffffffffffffffffff";
  for (const std::string& text : {
           "02" + std::string(63, '0') + "1",  // x = 1: x^3 - 3x + b has no square root
           "03" + std::string(63, '0') + "2",  // x = 2: neither
           "02" + p,                           // x = p
           "03" + std::string(64, 'f'),        // x above p
           "04" + gx,                          // not a compressed prefix
           "00" + gx,
           "03" + gx + "00",                   // too long
           "03" + gx.substr(0, 62),            // too short
       }) {
    Point q;
    EXPECT_FALSE(decompress(hex(text), q)) << text;
  }
  Point q;
  q.x = kGx;
  q.y = kGy;
  q.y[31] ^= 1;
  EXPECT_FALSE(onCurve(q));
  q.y = scalar("ffffffff00000001000000000000000000000000ffffffffffffffffffffffff");
  EXPECT_FALSE(onCurve(q)) << "coordinate equal to p";
}

TEST(PrivateKey, ReadsAndWritesTheOpenSSLForm) {
  const Bytes der = hex(kKeyHex);
  PrivateKey key;
  ASSERT_TRUE(parsePrivateKey(der, key));
  EXPECT_EQ(key.d, scalar("771642ac8ba935acbfd03690436e2b7e7bbbe7907687586a43a8b8afa62cbdfc"));
  EXPECT_EQ(key.q.x, scalar("1c49f0780eb59b6b8d54c0fad177b7c79317f8d286c73099d18d003181383a28"));
  EXPECT_EQ(encodePrivateKey(key), der) << "byte for byte what openssl writes";

  // The public point may also come compressed; the key is the same.
  std::string compressed = replace(kKeyHex, "a144034200041c49", "a124032200031c49");
  compressed = replace(compressed, "d07a37e4b94c38a48ba198713c748d73cb3beb97fbf7aa12990800178840405d", "");
  PrivateKey again;
  ASSERT_TRUE(parsePrivateKey(hex(replace(compressed, "30770201", "30570201")), again));
  EXPECT_EQ(again.q.y, key.q.y);

  // A short secret is left-padded; secrets of 1 and n - 1 are keys.
  PrivateKey k1;
  k1.q = key.q;
  k1.d = scalar("01");
  ASSERT_TRUE(parsePrivateKey(encodePrivateKey(k1), again));
  EXPECT_EQ(again.d, k1.d);
  PrivateKey shortSecret;
  ASSERT_TRUE(parsePrivateKey(hex(replace(kKeyHex, "30770201010420771642", "3076020101041f1642")), shortSecret));
  EXPECT_EQ(shortSecret.d, scalar("1642ac8ba935acbfd03690436e2b7e7bbbe7907687586a43a8b8afa62cbdfc"));
}

TEST(PrivateKey, RefusesMalformedKeys) {
  const std::string d = "771642ac8ba935acbfd03690436e2b7e7bbbe7907687586a43a8b8afa62cbdfc";
  const std::string nMinus1 = kOrder.substr(0, 62) + "50";
  const std::string cases[] = {
      "",
      kKeyHex + "00",                                                   // trailing byte
      kKeyHex.substr(0, kKeyHex.size() - 2),                            // truncated
      replace(kKeyHex, "3077020101", "3077020100"),                     // version 0
      replace(kKeyHex, "3077020101", "3077020102"),                     // version 2
      replace(kKeyHex, "0420" + d, "0420" + std::string(64, '0')),      // secret 0
      replace(kKeyHex, "0420" + d, "0420" + kOrder),                    // secret n
      replace(kKeyHex, "2a8648ce3d030107", "2a8648ce3d030106"),         // another curve
      replace(kKeyHex, "a144034200041c49", "a144034201041c49"),         // unused bits in the point
      replace(kKeyHex, "a144034200041c49", "a144034200051c49"),         // not a point form
      replace(kKeyHex, "40405d", "40405e"),                             // point off the curve
      replace(kKeyHex, "3077", "308177"),                               // length not in its shortest form
      replace(kKeyHex.substr(0, 4 + 2 * (3 + 34 + 12)), "3077", "3031"),  // no public point
  };
  for (const std::string& text : cases) {
    PrivateKey key;
    EXPECT_FALSE(parsePrivateKey(hex(text), key)) << text;
  }
  PrivateKey key;
  EXPECT_TRUE(parsePrivateKey(hex(replace(kKeyHex, "0420" + d, "0420" + nMinus1)), key)) << "n - 1 is a key";
}

TEST(Signature, EncodesMinimalPositiveIntegers) {
  struct Case {
    std::string r, s, der;
  } cases[] = {
      {"7f" + std::string(62, '1'), "01" + std::string(62, '2'),
       "3044" "0220" "7f" + std::string(62, '1') + "0220" "01" + std::string(62, '2')},
      // a high first bit needs a zero byte in front
      {"80" + std::string(62, '3'), "ff" + std::string(62, '4'),
       "3046" "022100" "80" + std::string(62, '3') + "022100" "ff" + std::string(62, '4')},
      // leading zero bytes are dropped, down to one byte
      {"0000" + std::string(60, '5'), std::string(62, '0') + "07",
       "3023" "021e" + std::string(60, '5') + "0201" "07"},
      {std::string(62, '0') + "80", "00" + std::string(62, '3'),
       "3025" "02020080" "021f" + std::string(62, '3')},
  };
  for (const Case& c : cases) {
    Bytes rs = hex(c.r + c.s);
    std::array<std::uint8_t, 64> raw{};
    std::copy(rs.begin(), rs.end(), raw.begin());
    EXPECT_EQ(encodeSignature(raw), hex(c.der)) << c.r << " " << c.s;
    std::array<std::uint8_t, 64> back{};
    ASSERT_TRUE(parseSignature(hex(c.der), back)) << c.der;
    EXPECT_EQ(back, raw);
  }
}

TEST(Signature, RefusesWhatIsNotStrictDer) {
  const std::string r = "0220" "11" + std::string(62, '1'), s = "0220" "22" + std::string(62, '2');
  const std::string cases[] = {
      "",
      "3044" + r + s + "00",                                  // trailing byte
      "3044" + r + s.substr(0, s.size() - 2),                 // truncated
      "308144" + r + s,                                       // long length form for a short length
      "3144" + r + s,                                         // not a sequence
      "3022" + r,                                             // one integer
      "3047" + r + s + "020101",                              // three integers
      "3045" "022100" "11" + std::string(62, '1') + s,        // needless zero byte
      "3044" "0220" "81" + std::string(62, '1') + s,          // negative
      "3024" "0200" + s,                                      // empty integer
      "3025" "020100" + s,                                    // r = 0
      "3045" "022100" + kOrder + s,                           // r = n
      "3046" + r + "022200" "ff" + std::string(64, 'f'),      // s longer than 32 bytes
      "3044" + r + "0420" "22" + std::string(62, '2'),        // s not an integer
  };
  for (const std::string& text : cases) {
    std::array<std::uint8_t, 64> rs{};
    EXPECT_FALSE(parseSignature(hex(text), rs)) << text;
  }
}

}  // namespace
}  // namespace kv::crypto::ec

// The device-proof decoder: challenges as the native bridge decodes them, their digest and signature check,
// and the P-256 encodings under them (compressed points, DER signatures, SEC 1 keys), compared with OpenSSL.
#include <fuzzer/FuzzedDataProvider.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/obj_mac.h>

#include "crypto/crypto.h"
#include "crypto/ec_encoding.h"
#include "desktop/native_bridge.h"
#include "desktop/profile_store.h"
#include "fuzz_check.h"

namespace {

using kv::Bytes;
namespace ec = kv::crypto::ec;

struct Signer {
  Bytes key, publicKey;
  Signer() {
    FUZZ_CHECK(kv::crypto::ecGenerate(key) && kv::crypto::ecPublicKey(key, publicKey));
  }
};

bool opensslPoint(std::span<const std::uint8_t> bytes) {
  static EC_GROUP* const group = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
  EC_POINT* point = EC_POINT_new(group);
  bool ok = EC_POINT_oct2point(group, point, bytes.data(), bytes.size(), nullptr) == 1 &&
            EC_POINT_is_on_curve(group, point, nullptr) == 1 && EC_POINT_is_at_infinity(group, point) == 0;
  EC_POINT_free(point);
  return ok;
}

void challenge(std::string_view body) {
  static const Signer signer;
  kv::desktop::NativeRequest r;
  if (!kv::desktop::decodeNativeRequest(body, r)) return;
  auto& c = r.challenge;
  auto digest = kv::desktop::challengeDigest(c);
  bool valid = kv::desktop::verifyChallenge(c);
  if (valid) {
    FUZZ_CHECK(digest && c.proof && kv::isToken(c.proof->publicKey, 33));
    FUZZ_CHECK(!kv::desktop::deviceLabel(c.proof->publicKey).empty());
  }
  if (!digest) return;
  // A proof made for this challenge verifies; the same proof for a changed challenge does not.
  Bytes signature;
  FUZZ_CHECK(kv::crypto::ecSign(signer.key, *digest, signature));
  c.proof = kv::desktop::DeviceProof{kv::base64Encode(signer.publicKey), kv::base64Encode(signature)};
  FUZZ_CHECK(kv::desktop::verifyChallenge(c));
  auto changed = c;
  changed.nonce[0] = changed.nonce[0] == 'A' ? 'B' : 'A';
  if (kv::desktop::challengeDigest(changed)) FUZZ_CHECK(!kv::desktop::verifyChallenge(changed));
}

void point(std::span<const std::uint8_t> bytes) {
  ec::Point q;
  bool ours = ec::decompress(bytes, q);
  if (bytes.size() == 33 && (bytes[0] == 2 || bytes[0] == 3)) FUZZ_CHECK(ours == opensslPoint(bytes));
  else FUZZ_CHECK(!ours);
  if (ours) {
    FUZZ_CHECK(ec::onCurve(q));
    auto again = ec::compress(q);
    FUZZ_CHECK(std::equal(again.begin(), again.end(), bytes.begin(), bytes.end()));
  }
}

void signature(std::span<const std::uint8_t> der) {
  std::array<std::uint8_t, 64> rs{};
  bool ours = ec::parseSignature(der, rs);
  const unsigned char* p = der.data();
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size()));
  if (ours) {
    // Strict DER: one encoding per value, and OpenSSL reads the same numbers.
    Bytes again = ec::encodeSignature(rs);
    FUZZ_CHECK(again == Bytes(der.begin(), der.end()));
    FUZZ_CHECK(sig && p == der.data() + der.size());
    std::uint8_t r[32], s[32];
    FUZZ_CHECK(BN_bn2binpad(ECDSA_SIG_get0_r(sig), r, 32) == 32 && BN_bn2binpad(ECDSA_SIG_get0_s(sig), s, 32) == 32);
    FUZZ_CHECK(std::equal(r, r + 32, rs.begin()) && std::equal(s, s + 32, rs.begin() + 32));
  }
  ECDSA_SIG_free(sig);
  // OpenSSL's own reading of the same bytes, as the Linux build verifies them.
  static const Signer signer;
  (void)kv::crypto::ecVerify(signer.publicKey, kv::crypto::Digest{}, der);
}

void privateKey(std::span<const std::uint8_t> der) {
  ec::PrivateKey key;
  bool ours = ec::parsePrivateKey(der, key);
  Bytes theirs;
  bool openssl = kv::crypto::ecPublicKey(der, theirs);
  if (ours) {
    FUZZ_CHECK(ec::onCurve(key.q));
    if (openssl) {
      auto compressed = ec::compress(key.q);
      FUZZ_CHECK(std::equal(compressed.begin(), compressed.end(), theirs.begin(), theirs.end()));
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::span<const std::uint8_t> rest(data + 1, size - 1);
  switch (data[0] % 4) {
    case 0: challenge({reinterpret_cast<const char*>(rest.data()), rest.size()}); break;
    case 1: point(rest); break;
    case 2: signature(rest); break;
    case 3: privateKey(rest); break;
  }
  return 0;
}

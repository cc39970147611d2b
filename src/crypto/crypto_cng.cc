// Cryptography on Windows through CNG (bcrypt.dll), a system library.
#include <windows.h>
#include <bcrypt.h>

#include <cstdlib>
#include <cstring>

#include "crypto/crypto.h"
#include "crypto/ec_encoding.h"

namespace kv::crypto {
namespace {

bool ok(NTSTATUS s) { return s >= 0; }

// Algorithm providers are opened once and shared: CNG handles are safe to use from several threads.
BCRYPT_ALG_HANDLE provider(const wchar_t* id, ULONG flags) {
  BCRYPT_ALG_HANDLE h = nullptr;
  if (!ok(BCryptOpenAlgorithmProvider(&h, id, nullptr, flags))) return nullptr;
  return h;
}

// The interface has no room for a hashing failure, and a made-up digest would let unequal inputs compare
// equal, so a failure (only a broken system library could cause one) stops the program.
template <typename Out = Digest>
Out hash(BCRYPT_ALG_HANDLE alg, std::span<const std::uint8_t> key, std::span<const std::uint8_t> data) {
  Out d{};
  BCRYPT_HASH_HANDLE h = nullptr;
  if (!alg || !ok(BCryptCreateHash(alg, &h, nullptr, 0, const_cast<PUCHAR>(key.data()),
                                   static_cast<ULONG>(key.size()), 0)))
    std::abort();
  const bool done = ok(BCryptHashData(h, const_cast<PUCHAR>(data.data()), static_cast<ULONG>(data.size()), 0)) &&
                    ok(BCryptFinishHash(h, d.data(), static_cast<ULONG>(d.size()), 0));
  BCryptDestroyHash(h);
  if (!done) std::abort();
  return d;
}

}  // namespace

Digest sha256(std::span<const std::uint8_t> data) {
  static const BCRYPT_ALG_HANDLE alg = provider(BCRYPT_SHA256_ALGORITHM, 0);
  return hash(alg, {}, data);
}

Digest hmacSha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data) {
  static const BCRYPT_ALG_HANDLE alg = provider(BCRYPT_SHA256_ALGORITHM, BCRYPT_ALG_HANDLE_HMAC_FLAG);
  return hash(alg, key, data);
}

Sha1Mac hmacSha1(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data) {
  static const BCRYPT_ALG_HANDLE alg = provider(BCRYPT_SHA1_ALGORITHM, BCRYPT_ALG_HANDLE_HMAC_FLAG);
  return hash<Sha1Mac>(alg, key, data);
}

bool randomBytes(std::span<std::uint8_t> out) {
  if (out.empty()) return true;  // CNG refuses an empty buffer; there is nothing to fill
  return ok(BCryptGenRandom(nullptr, out.data(), static_cast<ULONG>(out.size()), BCRYPT_USE_SYSTEM_PREFERRED_RNG));
}

// ---- ECDSA P-256 ----
// CNG holds keys as blobs: a BCRYPT_ECCKEY_BLOB header, then x and y (and the secret d for a private key),
// each 32 big-endian bytes. It signs and verifies the raw r || s; the DER and SEC 1 forms are ours.

namespace {

constexpr ULONG kCoord = 32;

BCRYPT_ALG_HANDLE ecdsa() {
  static const BCRYPT_ALG_HANDLE alg = provider(BCRYPT_ECDSA_P256_ALGORITHM, 0);
  return alg;
}

struct KeyHandle {
  BCRYPT_KEY_HANDLE h = nullptr;
  KeyHandle() = default;
  KeyHandle(const KeyHandle&) = delete;
  KeyHandle& operator=(const KeyHandle&) = delete;
  ~KeyHandle() {
    if (h) BCryptDestroyKey(h);
  }
};

// A key blob, wiped when it goes since a private one holds the secret.
struct Blob {
  std::array<std::uint8_t, sizeof(BCRYPT_ECCKEY_BLOB) + 3 * kCoord> bytes{};
  ~Blob() { ec::wipe(bytes.data(), bytes.size()); }
  BCRYPT_ECCKEY_BLOB header() const {
    BCRYPT_ECCKEY_BLOB h;
    std::memcpy(&h, bytes.data(), sizeof h);
    return h;
  }
  std::uint8_t* part(int i) { return bytes.data() + sizeof(BCRYPT_ECCKEY_BLOB) + i * kCoord; }
  void fill(ULONG magic, const ec::Point& q, const ec::Scalar* d) {
    const BCRYPT_ECCKEY_BLOB h{magic, kCoord};
    std::memcpy(bytes.data(), &h, sizeof h);
    std::memcpy(part(0), q.x.data(), kCoord);
    std::memcpy(part(1), q.y.data(), kCoord);
    if (d) std::memcpy(part(2), d->data(), kCoord);
  }
  ULONG size(bool withSecret) const { return sizeof(BCRYPT_ECCKEY_BLOB) + (withSecret ? 3 : 2) * kCoord; }
};

bool importKey(const ec::Point& q, const ec::Scalar* d, KeyHandle& key) {
  if (!ecdsa()) return false;
  Blob blob;
  blob.fill(d ? BCRYPT_ECDSA_PRIVATE_P256_MAGIC : BCRYPT_ECDSA_PUBLIC_P256_MAGIC, q, d);
  return ok(BCryptImportKeyPair(ecdsa(), nullptr, d ? BCRYPT_ECCPRIVATE_BLOB : BCRYPT_ECCPUBLIC_BLOB, &key.h,
                                blob.bytes.data(), blob.size(d != nullptr), 0));
}

}  // namespace

bool ecGenerate(Bytes& sec1Der) {
  KeyHandle key;
  if (!ecdsa() || !ok(BCryptGenerateKeyPair(ecdsa(), &key.h, 256, 0)) || !ok(BCryptFinalizeKeyPair(key.h, 0)))
    return false;
  Blob blob;
  ULONG len = 0;
  if (!ok(BCryptExportKey(key.h, nullptr, BCRYPT_ECCPRIVATE_BLOB, blob.bytes.data(),
                          static_cast<ULONG>(blob.bytes.size()), &len, 0)) ||
      len != blob.size(true))
    return false;
  const BCRYPT_ECCKEY_BLOB h = blob.header();
  if (h.dwMagic != BCRYPT_ECDSA_PRIVATE_P256_MAGIC || h.cbKey != kCoord) return false;
  ec::PrivateKey k;
  std::memcpy(k.q.x.data(), blob.part(0), kCoord);
  std::memcpy(k.q.y.data(), blob.part(1), kCoord);
  std::memcpy(k.d.data(), blob.part(2), kCoord);
  sec1Der = ec::encodePrivateKey(k);
  return true;
}

bool ecPublicKey(std::span<const std::uint8_t> sec1Der, Bytes& compressed) {
  ec::PrivateKey k;
  if (!ec::parsePrivateKey(sec1Der, k)) return false;
  const auto point = ec::compress(k.q);
  compressed.assign(point.begin(), point.end());
  return true;
}

bool ecSign(std::span<const std::uint8_t> sec1Der, const Digest& digest, Bytes& derSignature) {
  ec::PrivateKey k;
  KeyHandle key;
  if (!ec::parsePrivateKey(sec1Der, k) || !importKey(k.q, &k.d, key)) return false;
  std::array<std::uint8_t, 64> rs{};
  ULONG len = 0;
  Digest d = digest;
  if (!ok(BCryptSignHash(key.h, nullptr, d.data(), static_cast<ULONG>(d.size()), rs.data(),
                         static_cast<ULONG>(rs.size()), &len, 0)) ||
      len != rs.size())
    return false;
  derSignature = ec::encodeSignature(rs);
  return true;
}

bool ecVerify(std::span<const std::uint8_t> compressed, const Digest& digest,
              std::span<const std::uint8_t> derSignature) {
  ec::Point q;
  std::array<std::uint8_t, 64> rs{};
  KeyHandle key;
  if (!ec::decompress(compressed, q) || !ec::parseSignature(derSignature, rs) || !importKey(q, nullptr, key))
    return false;
  Digest d = digest;
  return BCryptVerifySignature(key.h, nullptr, d.data(), static_cast<ULONG>(d.size()), rs.data(),
                               static_cast<ULONG>(rs.size()), 0) == 0;  // STATUS_SUCCESS
}

}  // namespace kv::crypto

// Cryptography on Windows through CNG (bcrypt.dll), a system library.
#include <windows.h>
#include <bcrypt.h>

#include "crypto/crypto.h"

namespace kv::crypto {
namespace {

bool ok(NTSTATUS s) { return s >= 0; }

// Algorithm providers are opened once and shared: CNG handles are safe to use from several threads.
BCRYPT_ALG_HANDLE provider(const wchar_t* id, ULONG flags) {
  BCRYPT_ALG_HANDLE h = nullptr;
  if (!ok(BCryptOpenAlgorithmProvider(&h, id, nullptr, flags))) return nullptr;
  return h;
}

Digest hash(BCRYPT_ALG_HANDLE alg, std::span<const std::uint8_t> key, std::span<const std::uint8_t> data) {
  Digest d{};
  BCRYPT_HASH_HANDLE h = nullptr;
  if (alg && ok(BCryptCreateHash(alg, &h, nullptr, 0, const_cast<PUCHAR>(key.data()), static_cast<ULONG>(key.size()), 0))) {
    BCryptHashData(h, const_cast<PUCHAR>(data.data()), static_cast<ULONG>(data.size()), 0);
    BCryptFinishHash(h, d.data(), static_cast<ULONG>(d.size()), 0);
    BCryptDestroyHash(h);
  }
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

bool randomBytes(std::span<std::uint8_t> out) {
  return ok(BCryptGenRandom(nullptr, out.data(), static_cast<ULONG>(out.size()), BCRYPT_USE_SYSTEM_PREFERRED_RNG));
}

// ECDSA is not there yet: every call fails.
bool ecGenerate(Bytes&) { return false; }
bool ecPublicKey(std::span<const std::uint8_t>, Bytes&) { return false; }
bool ecSign(std::span<const std::uint8_t>, const Digest&, Bytes&) { return false; }
bool ecVerify(std::span<const std::uint8_t>, const Digest&, std::span<const std::uint8_t>) { return false; }

}  // namespace kv::crypto

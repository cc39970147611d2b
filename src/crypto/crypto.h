#pragma once
#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "base/base64.h"

// One interface over the platform's cryptography: OpenSSL on Linux, CNG on Windows.
namespace kv::crypto {

using Digest = std::array<std::uint8_t, 32>;

Digest sha256(std::span<const std::uint8_t> data);
inline Digest sha256(std::string_view text) {
  return sha256(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

Digest hmacSha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data);

// HMAC-SHA-1, only for protocols that fix it (TURN's time-limited credentials); never for new designs.
using Sha1Mac = std::array<std::uint8_t, 20>;
Sha1Mac hmacSha1(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data);

// Fills out from the system's cryptographic random source; false when the source fails.
bool randomBytes(std::span<std::uint8_t> out);

// ECDSA over P-256. Private keys travel as SEC 1 (RFC 5915) DER naming the curve, public keys as 33-byte
// compressed points, signatures as ASN.1 DER SEQUENCE { r, s }. Every function returns false on failure and
// leaves its outputs unspecified.

// Draws a new key from the secure random source and encodes it.
bool ecGenerate(Bytes& sec1Der);
// Parses a SEC 1 DER key and gives its compressed public point.
bool ecPublicKey(std::span<const std::uint8_t> sec1Der, Bytes& compressed);
// Signs a 32-byte digest (randomised ECDSA).
bool ecSign(std::span<const std::uint8_t> sec1Der, const Digest& digest, Bytes& derSignature);
// True only when the compressed point lies on the curve and the DER signature verifies for the digest.
bool ecVerify(std::span<const std::uint8_t> compressed, const Digest& digest,
              std::span<const std::uint8_t> derSignature);

}  // namespace kv::crypto

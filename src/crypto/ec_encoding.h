#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "base/base64.h"

// The P-256 encodings a system library may not offer: SEC 1 private keys, DER signatures and compressed
// points. Portable code, so it is tested on every platform; CNG uses it on Windows.
namespace kv::crypto::ec {

using Scalar = std::array<std::uint8_t, 32>;  // big-endian, as every encoding writes it

struct Point {
  Scalar x{}, y{};
};

// A private key with its public point. Its secret is wiped when it goes.
struct PrivateKey {
  Scalar d{};
  Point q;
  PrivateKey() = default;
  PrivateKey(const PrivateKey&) = delete;
  PrivateKey& operator=(const PrivateKey&) = delete;
  ~PrivateKey();
};

// Overwrites memory in a way the compiler may not drop.
void wipe(void* data, std::size_t size);

// True when the affine point satisfies y^2 = x^3 - 3x + b with both coordinates below p.
bool onCurve(const Point& q);

// 33 bytes: 0x02 or 0x03 after the parity of y, then x.
std::array<std::uint8_t, 33> compress(const Point& q);
// The inverse; false unless the input is 33 bytes naming a point of the curve.
bool decompress(std::span<const std::uint8_t> compressed, Point& q);

// SEC 1 (RFC 5915) ECPrivateKey: version 1, the 32-byte secret, the named curve and the uncompressed public point.
Bytes encodePrivateKey(const PrivateKey& key);
// Accepts exactly one DER ECPrivateKey naming P-256 and carrying its public point (uncompressed or compressed,
// on the curve), with a secret in [1, n-1]. Nothing may follow it.
bool parsePrivateKey(std::span<const std::uint8_t> der, PrivateKey& key);

// ECDSA-Sig-Value: DER SEQUENCE { INTEGER r, INTEGER s } <-> the 64 bytes r || s that CNG signs and verifies.
Bytes encodeSignature(std::span<const std::uint8_t, 64> rs);
// Strict DER: minimal lengths and integers, positive, r and s in [1, n-1], nothing after the sequence.
bool parseSignature(std::span<const std::uint8_t> der, std::array<std::uint8_t, 64>& rs);

}  // namespace kv::crypto::ec

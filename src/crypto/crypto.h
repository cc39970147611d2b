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

// Fills out from the system's cryptographic random source; false when the source fails.
bool randomBytes(std::span<std::uint8_t> out);

}  // namespace kv::crypto

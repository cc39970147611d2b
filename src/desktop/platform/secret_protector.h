#pragma once
// Protection of the profile for the current user: DPAPI on Windows, a per-user key elsewhere.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace kv::desktop {

class SecretProtector {
 public:
  virtual ~SecretProtector() = default;
  static std::unique_ptr<SecretProtector> Create();

  // Encrypts (encrypt true) or decrypts data for the current user. Returns false and sets error (the
  // system's error text) on failure. The size check of 1..8192 bytes is done by the caller.
  virtual bool protect(std::span<const std::uint8_t> data, bool encrypt, std::vector<std::uint8_t>& out,
                       std::string& error) = 0;
};

}  // namespace kv::desktop

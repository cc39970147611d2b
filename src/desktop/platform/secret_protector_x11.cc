// The profile is sealed with AES-256-GCM under a per-user key file in the configuration folder.
#include "desktop/platform/x11.h"

namespace kv::desktop {
namespace {

class SecretProtectorX11 final : public SecretProtector {
 public:
  bool protect(std::span<const std::uint8_t> data, bool encrypt, std::vector<std::uint8_t>& out,
               std::string& error) override {
    Folders f = x11::dataFolders();
    if (f.roaming.empty()) {
      error = "no configuration folder";
      return false;
    }
    return x11::protectWithKeyFile(f.roaming + "/Korvelin/profile.key", data, encrypt, out, error);
  }
};

}  // namespace

std::unique_ptr<SecretProtector> SecretProtector::Create() { return std::make_unique<SecretProtectorX11>(); }

}  // namespace kv::desktop

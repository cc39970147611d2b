// The profile is protected with DPAPI for the current Windows user.
#include "desktop/platform/win.h"  // windows.h first: the crypt32 header needs it
#include <wincrypt.h>

#include <memory>

#include "desktop/platform/secret_protector.h"
#include "desktop/platform/win.h"

namespace kv::desktop {
namespace {

class SecretProtectorWin final : public SecretProtector {
 public:
  bool protect(std::span<const std::uint8_t> data, bool encrypt, std::vector<std::uint8_t>& out,
               std::string& error) override {
    DATA_BLOB in{static_cast<DWORD>(data.size()), const_cast<BYTE*>(data.data())};
    DATA_BLOB result{0, nullptr};
    BOOL ok = encrypt ? CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &result)
                      : CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &result);
    if (!ok) {
      error = win::errorText(GetLastError());
      return false;
    }
    out.assign(result.pbData, result.pbData + result.cbData);
    // A decrypted profile is a secret: the system's copy is cleared before it is freed.
    SecureZeroMemory(result.pbData, result.cbData);
    LocalFree(result.pbData);
    return true;
  }
};

}  // namespace

std::unique_ptr<SecretProtector> SecretProtector::Create() { return std::make_unique<SecretProtectorWin>(); }

}  // namespace kv::desktop

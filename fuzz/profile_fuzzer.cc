// The profile decoder: the JSON form, the whole read path of the profile store (a protected file on disk,
// read, changed and written back), and the per-user AES-GCM sealing of the Linux build.
#include <fuzzer/FuzzedDataProvider.h>

#include <fstream>

#include "desktop/platform/x11.h"
#include "desktop/profile_store.h"
#include "desktop/testing/test_platform.h"
#include "fuzz_check.h"

namespace {

using kv::desktop::DeviceProfile;
namespace testing = kv::desktop::testing;

struct Folder {
  std::filesystem::path path = testing::uniqueTempFolder("kv-fuzz-profile-");
  Folder() { std::filesystem::create_directories(path); }
  ~Folder() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

Folder& folder() {
  static Folder f;
  return f;
}

void decoder(std::string_view text) {
  DeviceProfile p;
  if (!kv::desktop::parseProfile(text, p)) return;
  // What decodes encodes back to the same profile, with or without its device key.
  DeviceProfile again;
  FUZZ_CHECK(kv::desktop::parseProfile(kv::desktop::profileJSON(p, true), again) && again == p);
  FUZZ_CHECK(kv::desktop::parseProfile(kv::desktop::profileJSON(p, false), again));
  p.devicePrivate.clear();
  FUZZ_CHECK(again == p);
}

void store(std::string_view text) {
  static testing::FakeSecrets secrets;
  static testing::FakeFolders files;
  const auto path = folder().path / "pairing.dat";
  kv::Bytes sealed;
  std::string error;
  bool protectable = secrets.protect({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}, true, sealed, error);
  FUZZ_CHECK(protectable);
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(sealed.data()), static_cast<std::streamsize>(sealed.size()));
  }
  DeviceProfile parsed;
  bool decodes = sealed.size() <= kv::desktop::kMaxProfileBytes && kv::desktop::parseProfile(text, parsed);
  kv::desktop::ProfileStore profiles(secrets, files, path);
  auto read = profiles.profile();
  if (!decodes) {
    FUZZ_CHECK(read.error == kv::desktop::StoreError::failed);
    return;
  }
  FUZZ_CHECK(read.ok());
  DeviceProfile expected = parsed;
  expected.devicePrivate.clear();
  FUZZ_CHECK(read.value == expected);
  // A change keeps everything else, the device key included.
  auto untrusted = profiles.pairUntrust();
  if (!untrusted.ok()) return;  // the profile may have grown past what can be protected
  expected.trustedPeer.clear();
  FUZZ_CHECK(untrusted.value == expected);
  DeviceProfile stored;
  FUZZ_CHECK(profiles.readLocked(stored).empty());
  parsed.trustedPeer.clear();
  FUZZ_CHECK(stored == parsed);
}

void sealing(FuzzedDataProvider& in) {
  const std::string keyFile = (folder().path / "keys" / "profile.key").string();
  std::vector<std::uint8_t> plain = in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange<std::size_t>(0, 9000));
  std::vector<std::uint8_t> sealed, opened;
  std::string error;
  // Foreign bytes never open.
  std::vector<std::uint8_t> foreign = in.ConsumeRemainingBytes<std::uint8_t>();
  FUZZ_CHECK(!kv::desktop::x11::protectWithKeyFile(keyFile, foreign, false, opened, error));
  FUZZ_CHECK(kv::desktop::x11::protectWithKeyFile(keyFile, plain, true, sealed, error));
  FUZZ_CHECK(kv::desktop::x11::protectWithKeyFile(keyFile, sealed, false, opened, error) && opened == plain);
  // Any changed bit, in the nonce, the text or the tag, is refused.
  sealed[plain.size() * 7 % sealed.size()] ^= 1;
  FUZZ_CHECK(!kv::desktop::x11::protectWithKeyFile(keyFile, sealed, false, opened, error));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 3) {
    case 0: decoder(text); break;
    case 1: store(text); break;
    case 2: {
      FuzzedDataProvider in(data + 1, size - 1);
      sealing(in);
      break;
    }
  }
  return 0;
}

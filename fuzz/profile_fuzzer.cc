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

std::string fileBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// One change from the script after the profile text: an operation byte, then the lengths and bytes of its
// values. Returns false once the script is used up.
bool change(FuzzedDataProvider& script, kv::desktop::ProfileStore& profiles,
            kv::desktop::StoreResult<DeviceProfile>& result) {
  if (script.remaining_bytes() == 0) return false;
  auto value = [&] { return script.ConsumeRandomLengthString(400); };
  switch (script.ConsumeIntegral<std::uint8_t>() % 5) {
    case 0: {
      std::string address = value();
      result = profiles.pairAddress(address);
      break;
    }
    case 1: {
      std::string key = value();
      std::string address = value();
      result = profiles.pairPeer(key, address);
      break;
    }
    case 2: result = profiles.pairReset(value()); break;
    case 3: result = profiles.pairUntrust(); break;
    case 4: {
      // Signing makes the device key on first use: the one change that adds a long value by itself.
      kv::desktop::DeviceChallenge c{"RD1." + std::string(43, 'A'), "AAAAAAAAAAAAAAAAAAAAAg", "request", "", {}};
      auto signedChallenge = profiles.deviceSign(c);
      result = {signedChallenge.error, {}};
      if (signedChallenge.ok()) result = profiles.profile();
      break;
    }
  }
  return true;
}

// The input is a profile file's plain text, optionally followed by a NUL byte (never part of a JSON text)
// and a script of changes.
void store(std::string_view input) {
  static testing::FakeSecrets secrets;
  static testing::FakeFolders files;
  std::string_view text = input.substr(0, input.find('\0'));
  std::string_view rest = text.size() < input.size() ? input.substr(text.size() + 1) : std::string_view{};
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
  std::string before = fileBytes(path);
  auto untrusted = profiles.pairUntrust();
  if (untrusted.ok()) {
    expected.trustedPeer.clear();
    FUZZ_CHECK(untrusted.value == expected);
    DeviceProfile stored;
    FUZZ_CHECK(profiles.readLocked(stored).empty());
    parsed.trustedPeer.clear();
    FUZZ_CHECK(stored == parsed);
  } else {
    // Refused (the profile may have grown past what a read takes): the old file stays as it was.
    FUZZ_CHECK(fileBytes(path) == before);
  }
  // Every change that succeeds leaves a profile that reads back as it answered; one that fails leaves the
  // file untouched.
  FuzzedDataProvider script(reinterpret_cast<const std::uint8_t*>(rest.data()), rest.size());
  kv::desktop::StoreResult<DeviceProfile> result;
  for (int n = 0; n < 8; ++n) {
    before = fileBytes(path);
    if (!change(script, profiles, result)) break;
    if (!result.ok()) {
      FUZZ_CHECK(fileBytes(path) == before);
      continue;
    }
    FUZZ_CHECK(fileBytes(path).size() <= kv::desktop::kMaxProfileBytes);
    auto again = profiles.profile();
    FUZZ_CHECK(again.ok() && again.value == result.value);
  }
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

// Secrets kept under a private key file.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "desktop/platform/platform.h"

#include "support/x11_platform_test.h"

namespace kv::desktop {
namespace {

namespace fs = std::filesystem;
using x11test::TempHome;
using x11test::mode;

TEST_F(TempHome, ProtectionRoundTripsUnderAPrivateKeyFile) {
  auto p = SecretProtector::Create();
  std::string text = R"({"hostKey":"","hostOwner":""})";
  std::vector<std::uint8_t> plain(text.begin(), text.end()), sealed, opened;
  std::string error;
  ASSERT_TRUE(p->protect(plain, true, sealed, error)) << error;
  EXPECT_EQ(sealed.size(), plain.size() + 28);
  EXPECT_EQ(std::search(sealed.begin(), sealed.end(), plain.begin(), plain.begin() + 10), sealed.end());
  std::string keyDir = dir_ + "/.config/Korvelin", keyFile = keyDir + "/profile.key";
  EXPECT_EQ(mode(keyDir), 0700);
  EXPECT_EQ(mode(keyFile), 0600);
  EXPECT_EQ(fs::file_size(keyFile), 32u);
  ASSERT_TRUE(p->protect(sealed, false, opened, error)) << error;
  EXPECT_EQ(opened, plain);

  // Two seals of the same data differ (fresh nonce); both open.
  std::vector<std::uint8_t> again;
  ASSERT_TRUE(p->protect(plain, true, again, error));
  EXPECT_NE(again, sealed);

  // Any changed byte is refused.
  for (std::size_t i : {std::size_t{0}, std::size_t{20}, sealed.size() - 1}) {
    auto bad = sealed;
    bad[i] ^= 1;
    EXPECT_FALSE(p->protect(bad, false, opened, error)) << i;
  }
  std::vector<std::uint8_t> tiny(20, 0);
  EXPECT_FALSE(p->protect(tiny, false, opened, error));

  // A key file others can read is not trusted.
  chmod(keyFile.c_str(), 0644);
  EXPECT_FALSE(p->protect(sealed, false, opened, error));
  chmod(keyFile.c_str(), 0600);
  ASSERT_TRUE(p->protect(sealed, false, opened, error));

  // Another user's (another) key cannot open it.
  fs::remove(keyFile);
  EXPECT_FALSE(p->protect(sealed, false, opened, error));
}

TEST_F(TempHome, AnExistingLooseFolderIsMadePrivate) {
  fs::create_directories(dir_ + "/.config/Korvelin");
  chmod((dir_ + "/.config/Korvelin").c_str(), 0755);
  auto p = SecretProtector::Create();
  std::vector<std::uint8_t> plain{1, 2, 3}, sealed;
  std::string error;
  ASSERT_TRUE(p->protect(plain, true, sealed, error)) << error;
  EXPECT_EQ(mode(dir_ + "/.config/Korvelin"), 0700);
}

}  // namespace
}  // namespace kv::desktop

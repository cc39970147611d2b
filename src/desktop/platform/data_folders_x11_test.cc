// The XDG data folders and the private files in them.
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

TEST_F(TempHome, DataFoldersFollowXdgWithHomeDefaults) {
  auto p = DataFolders::Create();
  EXPECT_EQ(p->folders().local, dir_ + "/.local/share");
  EXPECT_EQ(p->folders().roaming, dir_ + "/.config");
  setenv("XDG_DATA_HOME", "/srv/data", 1);
  setenv("XDG_CONFIG_HOME", "relative/is/ignored", 1);
  EXPECT_EQ(p->folders().local, "/srv/data");
  EXPECT_EQ(p->folders().roaming, dir_ + "/.config");
  unsetenv("HOME");
  EXPECT_EQ(p->folders().local, "/srv/data");
  EXPECT_EQ(p->folders().roaming, "");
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

TEST_F(TempHome, ReplaceFileSwapsInTheNewContent) {
  std::ofstream(dir_ + "/a") << "new";
  std::ofstream(dir_ + "/b") << "old";
  std::string error;
  ASSERT_TRUE(DataFolders::Create()->replaceFile(dir_ + "/a", dir_ + "/b", error)) << error;
  std::ifstream in(dir_ + "/b");
  std::string s;
  in >> s;
  EXPECT_EQ(s, "new");
  EXPECT_FALSE(fs::exists(dir_ + "/a"));
  EXPECT_FALSE(DataFolders::Create()->replaceFile(dir_ + "/missing", dir_ + "/b", error));
}

}  // namespace
}  // namespace kv::desktop

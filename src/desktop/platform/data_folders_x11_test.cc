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

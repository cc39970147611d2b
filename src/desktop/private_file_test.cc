#include "desktop/private_file.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "desktop/testing/profile_fixture.h"

namespace kv::desktop {
namespace {

namespace fs = std::filesystem;

std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string contentOf(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

unsigned modeOf(const fs::path& p) {
  struct stat st {};
  lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// Files of this process may grow to at most `limit` bytes while it lives (a disk that is full).
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t limit) {
    getrlimit(RLIMIT_FSIZE, &saved_);
    oldHandler_ = signal(SIGXFSZ, SIG_IGN);  // the write fails with EFBIG instead of ending the process
    rlimit r = saved_;
    r.rlim_cur = limit;
    setrlimit(RLIMIT_FSIZE, &r);
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &saved_);
    signal(SIGXFSZ, oldHandler_);
  }

 private:
  rlimit saved_{};
  sighandler_t oldHandler_;
};

class PrivateFile : public ::testing::Test {
 protected:
  PrivateFile() : dir(testing::uniqueTempFolder("kv-private-")) {
    fs::create_directories(dir);
    oldMask = umask(022);  // the usual mask, which would leave new files readable by all
  }
  ~PrivateFile() override {
    umask(oldMask);
    fs::remove_all(dir);
  }
  fs::path dir;
  mode_t oldMask;
};

TEST_F(PrivateFile, NewFileIsThisUsersOnlyAndHoldsEveryByte) {
  std::string data(100000, 'x');
  std::string error;
  ASSERT_TRUE(writeNewFile(dir / "f", bytes(data), error)) << error;
  EXPECT_EQ(contentOf(dir / "f"), data);
  EXPECT_EQ(modeOf(dir / "f"), 0600u);
}

TEST_F(PrivateFile, AnExistingNameIsNeverOpened) {
  // A link planted at the name: not followed, its target neither created nor written.
  fs::path target = dir / "target";
  fs::create_symlink(target, dir / "link");
  std::string error;
  bool taken = false;
  EXPECT_FALSE(writeNewFile(dir / "link", bytes("secret"), error, &taken));
  EXPECT_TRUE(taken);
  EXPECT_FALSE(fs::exists(target));
  EXPECT_TRUE(fs::is_symlink(dir / "link")) << "left as it was";

  // A link to an existing file, and an existing file: neither is truncated or written.
  std::ofstream(target) << "old";
  EXPECT_FALSE(writeNewFile(dir / "link", bytes("secret"), error));
  EXPECT_FALSE(writeNewFile(target, bytes("secret"), error));
  EXPECT_EQ(contentOf(target), "old");
}

TEST_F(PrivateFile, AFullDiskIsAFailureAndLeavesNoFile) {
  std::string error;
  bool ok;
  {
    FileSizeLimit full(16);
    ok = writeNewFile(dir / "f", bytes(std::string(64, 'x')), error);
  }
  EXPECT_FALSE(ok);
  EXPECT_NE(error.find("write"), std::string::npos) << error;
  EXPECT_FALSE(fs::exists(dir / "f"));
}

TEST_F(PrivateFile, FolderIsMadePrivateAndParentsAreLeftAlone) {
  std::string error;
  fs::path folder = dir / "a" / "Korvelin";
  ASSERT_TRUE(makePrivateFolder(folder, error)) << error;
  EXPECT_EQ(modeOf(folder), 0700u);
  EXPECT_EQ(modeOf(dir / "a"), 0755u);
  // An existing folder open to others is narrowed.
  fs::permissions(folder, fs::perms(0755));
  ASSERT_TRUE(makePrivateFolder(folder, error)) << error;
  EXPECT_EQ(modeOf(folder), 0700u);
  // A file in its place, or a folder of another user, is refused.
  std::ofstream(dir / "file") << "x";
  EXPECT_FALSE(makePrivateFolder(dir / "file", error));
  if (geteuid() == 0) {
    fs::create_directory(dir / "theirs");
    ASSERT_EQ(chown((dir / "theirs").c_str(), 65534, 65534), 0);
    EXPECT_FALSE(makePrivateFolder(dir / "theirs", error));
  }
}

TEST_F(PrivateFile, KeepingUnderANewNameNeverReplaces) {
  std::ofstream(dir / "a") << "a";
  std::ofstream(dir / "b") << "b";
  std::string error;
  bool moved = true;
  EXPECT_FALSE(keepUnderNewName(dir / "a", dir / "b", moved, error));
  EXPECT_EQ(contentOf(dir / "b"), "b");
  ASSERT_TRUE(keepUnderNewName(dir / "a", dir / "c", moved, error)) << error;
  EXPECT_FALSE(moved);
  EXPECT_EQ(contentOf(dir / "a"), "a");
  EXPECT_EQ(contentOf(dir / "c"), "a");
}

// The profile store on a real disk: modes of what it creates, and a full disk.
using ProfileFiles = testing::ProfileFixture;

TEST_F(ProfileFiles, ProfileAndFolderAreThisUsersOnly) {
  mode_t old = umask(022);
  testing::Answer a = call("pair-address", "", "https://a.example");
  umask(old);
  ASSERT_EQ(a.status, 200u);
  EXPECT_EQ(modeOf(store->path()), 0600u);
  EXPECT_EQ(modeOf(store->path().parent_path()), 0700u);
}

TEST_F(ProfileFiles, AFullDiskFailsTheChangeAndKeepsTheOldProfile) {
  ASSERT_EQ(call("pair-address", "", "https://a.example").status, 200u);
  std::string before = fileBytes();
  unsigned status;
  {
    FileSizeLimit full(before.size() / 2);
    status = call("pair-address", "", "https://b.example").status;
  }
  EXPECT_EQ(status, 500u);
  EXPECT_EQ(fileBytes(), before);
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(store->path().parent_path())) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"pairing.dat"}) << "no temporary file left behind";
  EXPECT_EQ(call("profile").field("hostAddress"), "https://a.example");
}

}  // namespace
}  // namespace kv::desktop
#endif

// Per-user folders and profile protection on Linux.
//
// Windows protects the profile with DPAPI, bound to the user's logon secret. Here the profile is
// encrypted with AES-256-GCM under a random key kept in a file that only the user can read (0600 in a
// 0700 folder). That keeps the profile from other users and from copies of the data folder alone, but
// anything running as the user, or anyone with the user's files, can read the key.
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "desktop/platform/x11.h"

namespace kv::desktop::x11 {
namespace {

constexpr std::size_t kKeySize = 32, kNonceSize = 12, kTagSize = 16;
// Binds the ciphertext to its purpose, so no other file encrypted under the same key passes for a profile.
constexpr unsigned char kAad[] = "korvelin profile v1";

std::string xdgDir(const char* var, const char* fallback) {
  const char* v = std::getenv(var);
  if (v && v[0] == '/') return v;
  const char* home = std::getenv("HOME");
  if (!home || home[0] != '/') return {};
  return std::string(home) + "/" + fallback;
}

std::string sysError(const std::string& what) { return what + ": " + std::strerror(errno); }

bool readKey(int fd, unsigned char* key, std::string& error) {
  struct stat st;
  if (fstat(fd, &st) != 0) return error = sysError("profile key"), false;
  if (!S_ISREG(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077) != 0 || st.st_size != kKeySize) {
    error = "profile key file has the wrong owner, mode or size";
    return false;
  }
  std::size_t got = 0;
  while (got < kKeySize) {
    ssize_t n = read(fd, key + got, kKeySize - got);
    if (n <= 0) return error = sysError("profile key"), false;
    got += std::size_t(n);
  }
  return true;
}

// Reads the key, creating it on first use. Two programs starting together agree on one key: the file is
// written under a temporary name and linked into place, and whoever links second reads the winner's key.
bool loadKey(const std::string& keyFile, unsigned char* key, std::string& error) {
  std::filesystem::path path(keyFile);
  if (!makePrivateDir(path.parent_path().string(), error)) return false;
  int fd = open(keyFile.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd >= 0) {
    bool ok = readKey(fd, key, error);
    close(fd);
    return ok;
  }
  if (errno != ENOENT) return error = sysError("profile key"), false;
  if (RAND_bytes(key, kKeySize) != 1) return error = "random source failed", false;
  std::string tmp = keyFile + ".new-" + std::to_string(getpid());
  fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return error = sysError("profile key"), false;
  bool written = write(fd, key, kKeySize) == ssize_t(kKeySize) && fsync(fd) == 0;
  written = close(fd) == 0 && written;
  bool linked = written && link(tmp.c_str(), keyFile.c_str()) == 0;
  int linkErr = errno;
  unlink(tmp.c_str());
  if (linked) return true;
  if (!written || linkErr != EEXIST) return error = "cannot create the profile key", false;
  fd = open(keyFile.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return error = sysError("profile key"), false;
  bool ok = readKey(fd, key, error);
  close(fd);
  return ok;
}

}  // namespace

Folders dataFolders() {
  return {xdgDir("XDG_DATA_HOME", ".local/share"), xdgDir("XDG_CONFIG_HOME", ".config")};
}

bool makePrivateDir(const std::string& dir, std::string& error) {
  std::error_code ec;
  std::filesystem::path p(dir);
  if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path(), ec);
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return error = sysError(dir), false;
  struct stat st;
  if (lstat(dir.c_str(), &st) != 0) return error = sysError(dir), false;
  if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid()) return error = dir + ": not a folder of this user", false;
  if ((st.st_mode & 077) != 0 && chmod(dir.c_str(), 0700) != 0) return error = sysError(dir), false;
  return true;
}

bool protectWithKeyFile(const std::string& keyFile, std::span<const std::uint8_t> data, bool encrypt,
                        std::vector<std::uint8_t>& out, std::string& error) {
  unsigned char key[kKeySize];
  if (!loadKey(keyFile, key, error)) {
    OPENSSL_cleanse(key, sizeof key);
    return false;
  }
  out.clear();
  bool ok = false;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0, fin = 0;
  if (!ctx) {
    error = "cipher unavailable";
  } else if (encrypt) {
    std::vector<std::uint8_t> buf(kNonceSize + data.size() + kTagSize);
    ok = RAND_bytes(buf.data(), kNonceSize) == 1 &&
         EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key, buf.data()) == 1 &&
         EVP_EncryptUpdate(ctx, nullptr, &len, kAad, sizeof kAad - 1) == 1 &&
         EVP_EncryptUpdate(ctx, buf.data() + kNonceSize, &len, data.data(), int(data.size())) == 1 &&
         EVP_EncryptFinal_ex(ctx, buf.data() + kNonceSize + len, &fin) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, kTagSize, buf.data() + kNonceSize + data.size()) == 1;
    if (ok) out = std::move(buf);
    else error = "profile encryption failed";
  } else if (data.size() < kNonceSize + kTagSize) {
    error = "profile data too short";
  } else {
    std::size_t n = data.size() - kNonceSize - kTagSize;
    std::vector<std::uint8_t> buf(n + 1);
    std::vector<std::uint8_t> tag(data.end() - kTagSize, data.end());
    ok = EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key, data.data()) == 1 &&
         EVP_DecryptUpdate(ctx, nullptr, &len, kAad, sizeof kAad - 1) == 1 &&
         EVP_DecryptUpdate(ctx, buf.data(), &len, data.data() + kNonceSize, int(n)) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) == 1 &&
         EVP_DecryptFinal_ex(ctx, buf.data() + len, &fin) == 1;
    if (ok) {
      buf.resize(n);
      out = std::move(buf);
    } else {
      OPENSSL_cleanse(buf.data(), buf.size());
      error = "profile cannot be decrypted";
    }
  }
  if (ctx) EVP_CIPHER_CTX_free(ctx);
  OPENSSL_cleanse(key, sizeof key);
  return ok;
}

}  // namespace kv::desktop::x11

namespace kv::desktop {
namespace {

class DataFoldersX11 final : public DataFolders {
 public:
  Folders folders() override { return x11::dataFolders(); }
  bool replaceFile(const std::filesystem::path& from, const std::filesystem::path& to, std::string& error) override;
};

}  // namespace

std::unique_ptr<DataFolders> DataFolders::Create() { return std::make_unique<DataFoldersX11>(); }

// The new file's bytes and the rename both reach the disk before the call returns.
bool DataFoldersX11::replaceFile(const std::filesystem::path& from, const std::filesystem::path& to,
                                 std::string& error) {
  int fd = open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    fsync(fd);
    close(fd);
  }
  std::error_code ec;
  std::filesystem::rename(from, to, ec);
  if (ec) {
    error = ec.message();
    return false;
  }
  int dir = open(to.parent_path().empty() ? "." : to.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    fsync(dir);
    close(dir);
  }
  return true;
}

}  // namespace kv::desktop

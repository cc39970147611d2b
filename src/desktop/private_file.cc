#include "desktop/private_file.h"

#ifdef _WIN32
#include <windows.h>

#include <algorithm>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#endif

namespace kv::desktop {

#ifdef _WIN32

namespace {

std::string failure(const char* what) { return std::string(what) + ": Windows error " + std::to_string(GetLastError()); }

}  // namespace

bool makePrivateFolder(const std::filesystem::path& folder, std::string& error) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return error = ec.message(), false;
  if (!std::filesystem::is_directory(folder, ec)) return error = "not a folder", false;
  return true;
}

bool writeNewFile(const std::filesystem::path& file, std::span<const std::uint8_t> bytes, std::string& error,
                  bool* nameTaken) {
  // CREATE_NEW never opens an existing name (file or link); no one else may open it while it is written.
  HANDLE h = CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_WRITE_THROUGH, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD code = GetLastError();
    if (nameTaken) *nameTaken = code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS;
    return error = failure("create"), false;
  }
  bool ok = true;
  for (std::size_t done = 0; ok && done < bytes.size();) {
    DWORD n = 0;
    DWORD chunk = DWORD(std::min<std::size_t>(bytes.size() - done, 1u << 20));
    ok = WriteFile(h, bytes.data() + done, chunk, &n, nullptr) && n > 0;
    if (!ok) error = failure("write");
    done += n;
  }
  if (ok && !FlushFileBuffers(h)) ok = false, error = failure("flush");
  if (!CloseHandle(h) && ok) ok = false, error = failure("close");
  if (!ok) DeleteFileW(file.c_str());
  return ok;
}

bool keepUnderNewName(const std::filesystem::path& from, const std::filesystem::path& to, bool& movedAway,
                      std::string& error) {
  movedAway = false;
  // Without MOVEFILE_REPLACE_EXISTING an existing target is a failure.
  if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH)) return error = failure("move"), false;
  movedAway = true;
  return true;
}

#else

namespace {

std::string failure(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

}  // namespace

bool makePrivateFolder(const std::filesystem::path& folder, std::string& error) {
  std::error_code ec;
  if (folder.has_parent_path()) std::filesystem::create_directories(folder.parent_path(), ec);
  if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return error = failure("folder"), false;
  struct stat st;
  if (stat(folder.c_str(), &st) != 0) return error = failure("folder"), false;
  if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid()) return error = "the folder is not this user's", false;
  if ((st.st_mode & 077) != 0 && chmod(folder.c_str(), 0700) != 0) return error = failure("folder mode"), false;
  return true;
}

bool writeNewFile(const std::filesystem::path& file, std::span<const std::uint8_t> bytes, std::string& error,
                  bool* nameTaken) {
  int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (nameTaken) *nameTaken = errno == EEXIST;
    return error = failure("create"), false;
  }
  bool ok = true;
  for (std::size_t done = 0; ok && done < bytes.size();) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      ok = false, error = failure("write");
      break;
    }
    done += std::size_t(n);
  }
  if (ok && fsync(fd) != 0) ok = false, error = failure("flush");
  // A close is not retried after EINTR: the descriptor is gone either way on Linux.
  if (close(fd) != 0 && ok) ok = false, error = failure("close");
  if (!ok) unlink(file.c_str());
  return ok;
}

bool keepUnderNewName(const std::filesystem::path& from, const std::filesystem::path& to, bool& movedAway,
                      std::string& error) {
  movedAway = false;
  // A second hard link: never replaces `to`, and the file stays where it was until it is replaced.
  if (link(from.c_str(), to.c_str()) != 0) return error = failure("link"), false;
  return true;
}

#endif

}  // namespace kv::desktop

#pragma once
// The per-user folders the program keeps its files in, and the one-step file replace its profile uses.
#include <filesystem>
#include <memory>
#include <string>

namespace kv::desktop {

struct Folders {
  std::string local;    // Windows: %LOCALAPPDATA%; Linux: $XDG_DATA_HOME or ~/.local/share
  std::string roaming;  // Windows: %AppData%;      Linux: $XDG_CONFIG_HOME or ~/.config
};

class DataFolders {
 public:
  virtual ~DataFolders() = default;
  static std::unique_ptr<DataFolders> Create();

  // The folders as UTF-8 texts; a member is empty when the platform has none.
  virtual Folders folders() = 0;

  // Replaces the file at `to` by the file at `from` in one step, so a reader sees the old file or the new
  // one, never a mix, and the result is on disk when the call returns (MoveFileExW with REPLACE_EXISTING |
  // WRITE_THROUGH on Windows; fsync, rename and a folder fsync elsewhere). False with error on failure.
  virtual bool replaceFile(const std::filesystem::path& from, const std::filesystem::path& to,
                           std::string& error) = 0;
};

}  // namespace kv::desktop

// %LOCALAPPDATA% and %AppData%, and the profile's one-step replace with MoveFileExW.
#include <memory>

#include "desktop/platform/data_folders.h"
#include "desktop/platform/win.h"

namespace kv::desktop {
namespace {

std::string environment(const wchar_t* name) {
  DWORD n = GetEnvironmentVariableW(name, nullptr, 0);
  if (n == 0) return {};
  std::wstring value(n, L'\0');
  n = GetEnvironmentVariableW(name, value.data(), n);
  value.resize(n);
  return win::narrow(value);
}

class DataFoldersWin final : public DataFolders {
 public:
  Folders folders() override { return {environment(L"LOCALAPPDATA"), environment(L"AppData")}; }

  bool replaceFile(const std::filesystem::path& from, const std::filesystem::path& to, std::string& error) override {
    if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      error = win::errorText(GetLastError());
      return false;
    }
    return true;
  }
};

}  // namespace

std::unique_ptr<DataFolders> DataFolders::Create() { return std::make_unique<DataFoldersWin>(); }

}  // namespace kv::desktop

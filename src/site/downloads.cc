#include "site/downloads.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "base/hex.h"
#include "crypto/crypto.h"
#include "site/content.h"

namespace kv {
namespace {

namespace bhttp = boost::beast::http;
namespace fs = std::filesystem;

// The page's path; every file is below it by its bare name.
constexpr std::string_view kPrefix = "/windows/";
// Larger files are not installers of this program (Korvelin.exe is a few MiB).
constexpr std::uintmax_t kMaxInstallerBytes = 512ull << 20;

struct Installer {
  std::string name, version;
  std::shared_ptr<const std::string> data;
  std::string sha256;  // lower-case hex
};

// A file read whole, with what it was read at; read again when its size or time changes.
struct Cached {
  std::uintmax_t size = 0;
  fs::file_time_type time;
  std::shared_ptr<const std::string> data;
  std::string sha256;
};

// Reads a regular file that is no symbolic link, whole. The link check and the read go through one open
// (O_NOFOLLOW; on Windows the reparse point itself), so a file swapped for a link in between is refused too.
std::optional<std::string> readRegular(const fs::path& file, std::uintmax_t& size) {
#ifndef _WIN32
  int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::optional<std::string> out;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uintmax_t>(st.st_size) <= kMaxInstallerBytes) {
    std::string data(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t got = 0;
    while (got < data.size()) {
      ssize_t n = ::read(fd, data.data() + got, data.size() - got);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    if (got == data.size()) {
      size = got;
      out = std::move(data);
    }
  }
  ::close(fd);
  return out;
#else
  // Opened as the entry itself (a reparse point, that is a link or a junction, is not followed), then
  // refused unless it is a plain file.
  HANDLE h = CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                         FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::nullopt;
  std::optional<std::string> out;
  BY_HANDLE_FILE_INFORMATION info{};
  if (GetFileInformationByHandle(h, &info) &&
      !(info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE))) {
    const std::uintmax_t bytes = (static_cast<std::uintmax_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    if (bytes <= kMaxInstallerBytes) {
      std::string data(static_cast<std::size_t>(bytes), '\0');
      std::size_t got = 0;
      while (got < data.size()) {
        DWORD n = 0;
        const DWORD want = static_cast<DWORD>(std::min<std::size_t>(data.size() - got, 1u << 20));
        if (!ReadFile(h, data.data() + got, want, &n, nullptr) || n == 0) break;
        got += n;
      }
      if (got == data.size()) {
        size = got;
        out = std::move(data);
      }
    }
  }
  CloseHandle(h);
  return out;
#endif
}

class Folder {
 public:
  explicit Folder(fs::path dir) : dir_(std::move(dir)) {}

  // The installer of that name, or nullopt when the name is no installer's or the file is not there.
  std::optional<Installer> find(std::string_view name) {
    auto version = installerVersion(name);
    if (!version) return std::nullopt;
    const fs::path file = dir_ / fs::path(std::string(name));
    std::error_code ec;
    auto status = fs::symlink_status(file, ec);
    if (ec || !fs::is_regular_file(status)) return std::nullopt;
    auto size = fs::file_size(file, ec);
    if (ec) return std::nullopt;
    auto time = fs::last_write_time(file, ec);
    if (ec) return std::nullopt;
    std::string key(name);
    {
      std::lock_guard lock(mutex_);
      auto it = cache_.find(key);
      if (it != cache_.end() && it->second.size == size && it->second.time == time)
        return Installer{key, *version, it->second.data, it->second.sha256};
    }
    std::uintmax_t read = 0;
    auto data = readRegular(file, read);
    if (!data) return std::nullopt;
    auto digest = crypto::sha256(*data);
    Cached entry{read, time, std::make_shared<const std::string>(std::move(*data)), hexText(digest)};
    std::lock_guard lock(mutex_);
    cache_[key] = entry;
    return Installer{key, *version, entry.data, entry.sha256};
  }

  // Every installer in the folder, the newest version first.
  std::vector<Installer> list() {
    std::vector<Installer> out;
    std::error_code ec;
    std::vector<std::string> seen;
    for (fs::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
      std::string name = it->path().filename().string();
      if (auto found = find(name)) out.push_back(std::move(*found));
      seen.push_back(std::move(name));
    }
    {
      // Files gone from the folder leave the cache too.
      std::lock_guard lock(mutex_);
      std::erase_if(cache_, [&](const auto& e) { return std::find(seen.begin(), seen.end(), e.first) == seen.end(); });
    }
    auto numbers = [](const std::string& v) {
      std::vector<unsigned long> n;
      for (std::size_t at = 0; at <= v.size();) {
        auto dot = v.find('.', at);
        n.push_back(std::stoul(v.substr(at, dot - at)));
        if (dot == std::string::npos) break;
        at = dot + 1;
      }
      return n;
    };
    std::sort(out.begin(), out.end(), [&](const Installer& a, const Installer& b) {
      return numbers(a.version) > numbers(b.version);
    });
    return out;
  }

 private:
  const fs::path dir_;
  std::mutex mutex_;
  std::map<std::string, Cached> cache_;
};

std::string sizeText(std::size_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / (1024.0 * 1024.0));
  return text;
}

std::string page(const std::vector<Installer>& installers) {
  // Names and versions are digits, dots, letters and "-" only (installerVersion), so they need no escaping.
  std::string rows;
  for (const auto& i : installers) {
    rows += "<tr><td><a href=\"" + i.name + "\" download>" + i.name + "</a></td><td>" + i.version + "</td><td>" +
            sizeText(i.data->size()) + "<br><small>" + std::to_string(i.data->size()) +
            " 字节</small></td><td><code>" + i.sha256 + "</code></td></tr>\n";
  }
  std::string list = installers.empty()
                         ? "<p class=\"status\">此服务器上暂时没有可下载的 Windows 安装程序。</p>\n"
                         : "<table class=\"downloads\">\n<thead><tr><th>文件</th><th>版本</th><th>大小</th>"
                           "<th>SHA-256</th></tr></thead>\n<tbody>\n" + rows + "</tbody>\n</table>\n";
  return "<!doctype html>\n<html lang=\"zh-CN\">\n<head>\n<meta charset=\"utf-8\">\n"
         "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
         "<meta name=\"referrer\" content=\"no-referrer\">\n"
         "<title>沃岚 · Windows 下载与说明</title>\n"
         "<link rel=\"icon\" href=\"../mark.svg\" type=\"image/svg+xml\">\n"
         "<link rel=\"stylesheet\" href=\"../style.css\">\n</head>\n<body class=\"downloads-page\">\n"
         "<header class=\"top\">\n  <div class=\"top-content\">\n"
         "    <a class=\"brand\" href=\"../\"><img src=\"../mark.svg\" width=\"38\" height=\"38\" alt=\"\">沃岚</a>\n"
         "    <span class=\"environment\">Windows 下载</span>\n"
         "    <a class=\"back\" href=\"../\">返回网页控制端</a>\n  </div>\n</header>\n<main>\n"
         "<section class=\"intro\">\n  <div class=\"intro-copy\">\n    <h1>Windows 下载与说明</h1>\n"
         "    <p>在 Windows 10/11 电脑上安装沃岚桌面程序，让别人通过邀请或配对码连接到这台电脑。</p>\n"
         "  </div>\n</section>\n"
         "<section class=\"panel\">\n<h2>安装程序</h2>\n" + list +
         "</section>\n<section class=\"panel support\">\n<h2>说明</h2>\n<ol class=\"steps\">\n"
         "<li>下载安装程序并运行。它只为当前用户安装（无需管理员权限），装在本机用户的程序目录（%LOCALAPPDATA%\\Programs\\Korvelin）。</li>\n"
         "<li>从开始菜单打开“沃岚”。窗口使用 Microsoft Edge WebView2 Runtime，Windows 10/11 通常已经自带。</li>\n"
         "<li>升级时直接运行新版本的安装程序，旧版本会被原地替换。配对资料保存在 %LOCALAPPDATA%\\Korvelin，升级和卸载都会保留它。</li>\n"
         "<li>卸载：在“设置 → 应用”里找到 Korvelin 并卸载。</li>\n"
         "<li>核对下载的文件：在命令提示符中运行 <code>certutil -hashfile 文件名 SHA256</code>，结果应与上表一致。</li>\n"
         "</ol>\n</section>\n</main>\n</body>\n</html>\n";
}

void securityHeaders(http::Response& res) {
  res.set("X-Content-Type-Options", "nosniff");
  res.set("Referrer-Policy", "no-referrer");
  res.set("X-Frame-Options", "DENY");
  res.set("Content-Security-Policy", "default-src 'none'; style-src 'self'; img-src 'self'; base-uri 'none'; form-action 'none'");
}

}  // namespace

std::optional<std::string> installerVersion(std::string_view name) {
  constexpr std::string_view kHead = "Korvelin-", kTail = ".msi";
  if (!name.starts_with(kHead) || !name.ends_with(kTail) || name.size() > 64) return std::nullopt;
  std::string_view v = name.substr(kHead.size(), name.size() - kHead.size() - kTail.size());
  // Three numbers of the form Windows Installer compares: x.y.z, no leading zeros, no sign.
  int fields = 0;
  for (std::size_t at = 0;;) {
    auto dot = v.find('.', at);
    std::string_view n = v.substr(at, dot == std::string_view::npos ? std::string_view::npos : dot - at);
    if (n.empty() || n.size() > 5 || (n.size() > 1 && n[0] == '0')) return std::nullopt;
    if (!std::all_of(n.begin(), n.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
    ++fields;
    if (dot == std::string_view::npos) break;
    at = dot + 1;
  }
  if (fields != 3) return std::nullopt;
  return std::string(v);
}

http::Handler Downloads(fs::path folder) {
  auto dir = std::make_shared<Folder>(std::move(folder));
  return [dir](http::Request& req, http::Response& res) -> boost::asio::awaitable<void> {
    securityHeaders(res);
    // The router hands over clean paths only, so a name has no "/" and no ".." in it.
    std::string_view rest = std::string_view(req.path).substr(kPrefix.size());
    if (rest.empty()) {
      res.result(200);
      res.set(bhttp::field::content_type, "text/html; charset=utf-8");
      res.set(bhttp::field::cache_control, "no-cache");
      res.body() = page(dir->list());
      co_return;
    }
    auto installer = rest.find('/') == std::string_view::npos ? dir->find(rest) : std::nullopt;
    if (!installer) {
      http::writeError(res, 404, "404 page not found");
      co_return;
    }
    res.set(bhttp::field::content_type, "application/x-msi");
    res.set(bhttp::field::content_disposition, "attachment; filename=\"" + installer->name + "\"");
    res.set(bhttp::field::cache_control, "no-cache");
    site::serveContent(req, res, installer->name, *installer->data);
  };
}

}  // namespace kv

// The Windows clipboard's text: CF_UNICODETEXT through OpenClipboard.
//
// The clipboard is a shared, locked resource: another program may hold it open for a moment, so opening it
// is tried a few times. Writing needs an owner window (with none, SetClipboardData fails); a message-only
// window made for the write serves, and the text stays on the clipboard after the window has gone, as
// it is rendered at once rather than on demand.
#include <chrono>
#include <cwchar>
#include <thread>

#include "desktop/platform/clipboard.h"
#include "desktop/platform/win.h"

namespace kv::desktop {
namespace {

bool openClipboard(HWND owner) {
  for (int attempt = 0; attempt < 20; ++attempt) {
    if (OpenClipboard(owner)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

struct ClipboardCloser {
  ~ClipboardCloser() { CloseClipboard(); }
};

class ClipboardWin final : public Clipboard {
 public:
  ClipboardText read() override {
    if (!IsClipboardFormatAvailable(CF_UNICODETEXT)) return {ClipboardText::none, {}};
    if (!openClipboard(nullptr)) return {};
    ClipboardCloser closer;
    HANDLE data = GetClipboardData(CF_UNICODETEXT);
    if (!data) return {ClipboardText::none, {}};
    const auto* units = static_cast<const wchar_t*>(GlobalLock(data));
    if (!units) return {};
    std::size_t count = wcsnlen(units, GlobalSize(data) / sizeof(wchar_t));
    ClipboardText out;
    // Every UTF-16 unit takes at least one UTF-8 byte: a text of more units is too long for certain.
    if (count > kMaxClipboardText) {
      out.kind = ClipboardText::tooLong;
    } else {
      out.value = win::narrow(std::wstring_view(units, count));
      out.kind = out.value.empty() ? ClipboardText::none
                 : out.value.size() > kMaxClipboardText ? ClipboardText::tooLong
                                                         : ClipboardText::text;
      if (out.kind != ClipboardText::text) out.value.clear();
    }
    GlobalUnlock(data);
    return out;
  }

  bool write(const std::string& text) override {
    if (text.size() > kMaxClipboardText) return false;
    std::wstring units = win::wide(text);
    HGLOBAL memory = GlobalAlloc(GMEM_MOVEABLE, (units.size() + 1) * sizeof(wchar_t));
    if (!memory) return false;
    if (auto* p = static_cast<wchar_t*>(GlobalLock(memory))) {
      std::wmemcpy(p, units.c_str(), units.size() + 1);
      GlobalUnlock(memory);
    } else {
      GlobalFree(memory);
      return false;
    }
    HWND owner = CreateWindowExW(0, L"STATIC", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
    bool ok = false;
    if (owner && openClipboard(owner)) {
      // Once SetClipboardData succeeds the memory belongs to the system.
      ok = EmptyClipboard() && SetClipboardData(CF_UNICODETEXT, memory) != nullptr;
      CloseClipboard();
    }
    if (!ok) GlobalFree(memory);
    if (owner) DestroyWindow(owner);
    return ok;
  }
};

}  // namespace

std::unique_ptr<Clipboard> Clipboard::Create() { return std::make_unique<ClipboardWin>(); }

}  // namespace kv::desktop

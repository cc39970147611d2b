// A window host for black-box runs of the real program under Wine, where no WebView2 runtime exists. It
// opens the window address the way a browser would: it fetches the page from the program's own server,
// takes the key from the fragment, and hands the address to the test through a file in the folder named
// by KORVELIN_TEST_HANDOFF. Then it shows an ordinary window with the program's title and runs its message
// loop until the window is closed (the test posts WM_CLOSE to it). Built only into the test program.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <string>

#include "desktop/platform/window_host.h"

namespace kv::desktop {
namespace {

constexpr wchar_t kWindowClass[] = L"KorvelinScriptedWindow";
constexpr wchar_t kTitle[] = L"沃岚 · 远程控制";

// GET path from 127.0.0.1:port with the Host a browser sends; returns the status code, 0 on failure.
int fetch(unsigned short port, const std::string& host, const std::string& path) {
  WSADATA wsa;
  if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return 0;
  int status = 0;
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (s != INVALID_SOCKET && connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
    std::string request = "GET " + path + " HTTP/1.1\r\nHost: " + host +
                          "\r\nAccept: text/html\r\nConnection: close\r\n\r\n";
    if (send(s, request.data(), static_cast<int>(request.size()), 0) == static_cast<int>(request.size())) {
      std::string answer;
      char buffer[4096];
      for (int n; (n = recv(s, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, static_cast<std::size_t>(n));
      if (answer.rfind("HTTP/1.1 ", 0) == 0 && answer.size() > 12 && answer.find("<html") != std::string::npos)
        status = std::stoi(answer.substr(9, 3));
    }
  }
  if (s != INVALID_SOCKET) closesocket(s);
  WSACleanup();
  return status;
}

LRESULT CALLBACK windowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_DESTROY) {
    PostQuitMessage(0);
    return 0;
  }
  return DefWindowProcW(hwnd, message, wParam, lParam);
}

class ScriptedWindow final : public WindowHost {
 public:
  WindowFailure run(const std::string& address, const std::string&) override {
    // http://127.0.0.1:<port>/desktop/#<key>
    constexpr std::string_view origin = "http://127.0.0.1:";
    std::size_t slash = address.find('/', origin.size());
    std::size_t hash = address.find('#');
    if (!address.starts_with(origin) || slash == std::string::npos || hash == std::string::npos || hash < slash)
      return WindowFailure::browserFailed;
    std::string host = address.substr(7, slash - 7);
    unsigned short port = static_cast<unsigned short>(std::stoi(address.substr(origin.size(), slash - origin.size())));
    std::string path = address.substr(slash, hash - slash);
    std::string key = address.substr(hash + 1);
    if (key.size() != 43 || fetch(port, host, path) != 200) return WindowFailure::browserFailed;

    HINSTANCE instance = GetModuleHandleW(nullptr);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = windowProc;
    wc.hInstance = instance;
    wc.hIcon = static_cast<HICON>(LoadImageW(instance, MAKEINTRESOURCEW(1), IMAGE_ICON, 0, 0, LR_DEFAULTSIZE));
    wc.lpszClassName = kWindowClass;
    if (!wc.hIcon || !RegisterClassExW(&wc)) return WindowFailure::windowFailed;
    HWND hwnd = CreateWindowExW(0, kWindowClass, kTitle, WS_OVERLAPPEDWINDOW | WS_VISIBLE, CW_USEDEFAULT,
                                CW_USEDEFAULT, 1130, 890, nullptr, nullptr, instance, nullptr);
    if (!hwnd) return WindowFailure::windowFailed;

    // The hand-off file appears whole: written under another name, then renamed.
    std::wstring folder = _wgetenv(L"KORVELIN_TEST_HANDOFF") ? _wgetenv(L"KORVELIN_TEST_HANDOFF") : L"";
    if (!folder.empty()) {
      std::wstring part = folder + L"\\address.part", done = folder + L"\\address";
      HANDLE f = CreateFileW(part.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
      DWORD written = 0;
      bool ok = f != INVALID_HANDLE_VALUE &&
                WriteFile(f, address.data(), static_cast<DWORD>(address.size()), &written, nullptr) &&
                written == address.size();
      if (f != INVALID_HANDLE_VALUE) CloseHandle(f);
      if (!ok || !MoveFileExW(part.c_str(), done.c_str(), MOVEFILE_REPLACE_EXISTING)) {
        DestroyWindow(hwnd);
        return WindowFailure::windowFailed;
      }
    }

    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    return WindowFailure::none;
  }
};

}  // namespace

std::unique_ptr<WindowHost> WindowHost::Create() { return std::make_unique<ScriptedWindow>(); }

}  // namespace kv::desktop

// A small Win32 helper the Wine black-box test runs beside the program, in the same Wine session:
//   probe cursor         prints the pointer position "x y"
//   probe screen         prints the primary screen size "w h"
//   probe close [CLASS]  posts WM_CLOSE to the program's window (default: the scripted one's class); exit
//                        status 1 when there is none
//   probe window CLASS   prints "outer-width outer-height client-width client-height" and then the title
//   probe shown CLASS    prints "visible topmost no-activate foreground" (each 0 or 1) of a window of that class
//   probe resize CLASS W H   sets the window's outer size
//   probe activate CLASS     activates a window of its own, then the program's window again
//   probe minimize CLASS     minimises the program's window, leaving it active
//   probe restore CLASS      restores the program's window and brings it to the foreground
//   probe paint RRGGBB X Y W H   shows a top-most window of that colour there, prints "ready" once the
//                        screen shows it, and keeps it until the end of its standard input
//   probe decode FILE    decodes a JPEG with the system's image codecs and prints "w h"
//   probe dialog         prints the text of the program's error box (UTF-8) and presses its OK button;
//                        exit status 1 when no such box is open
//   probe record SECONDS prints "ready", then one line for each injected input record the system takes, in
//                        order, as low-level hooks see it: "key VK down|up" (hex), "char UNIT down|up" (a
//                        Unicode record, hex), "move X Y", "button left|middle|right down|up", "wheel N",
//                        "hwheel N"; ends at the end of its standard input, or after SECONDS
#include <windows.h>
#include <wincodec.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cwchar>

namespace {

__attribute__((format(printf, 1, 2))) void emit(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vprintf(format, args);
  va_end(args);
  std::fflush(stdout);
}

// Only what was injected: the pointer's own motion on the X display comes back as input too.
LRESULT CALLBACK keyboardHook(int code, WPARAM wParam, LPARAM lParam) {
  const auto* k = reinterpret_cast<const KBDLLHOOKSTRUCT*>(lParam);
  if (code == HC_ACTION && (k->flags & LLKHF_INJECTED)) {
    // The message, not LLKHF_UP: Wine 8 leaves that flag off for a Unicode record's release.
    const char* way = wParam == WM_KEYUP || wParam == WM_SYSKEYUP ? "up" : "down";
    if (k->vkCode == VK_PACKET) emit("char %04lx %s\n", static_cast<unsigned long>(k->scanCode), way);
    else emit("key %02lx %s\n", static_cast<unsigned long>(k->vkCode), way);
  }
  return CallNextHookEx(nullptr, code, wParam, lParam);
}

LRESULT CALLBACK mouseHook(int code, WPARAM wParam, LPARAM lParam) {
  const auto* m = reinterpret_cast<const MSLLHOOKSTRUCT*>(lParam);
  if (code == HC_ACTION && (m->flags & LLMHF_INJECTED)) {
    const short amount = static_cast<short>(HIWORD(m->mouseData));
    switch (wParam) {
      case WM_MOUSEMOVE: emit("move %ld %ld\n", m->pt.x, m->pt.y); break;
      case WM_LBUTTONDOWN: emit("button left down\n"); break;
      case WM_LBUTTONUP: emit("button left up\n"); break;
      case WM_MBUTTONDOWN: emit("button middle down\n"); break;
      case WM_MBUTTONUP: emit("button middle up\n"); break;
      case WM_RBUTTONDOWN: emit("button right down\n"); break;
      case WM_RBUTTONUP: emit("button right up\n"); break;
      case WM_MOUSEWHEEL: emit("wheel %d\n", amount); break;
      case WM_MOUSEHWHEEL: emit("hwheel %d\n", amount); break;
      default: break;
    }
  }
  return CallNextHookEx(nullptr, code, wParam, lParam);
}

DWORD WINAPI watchInput(void* thread) {
  char buffer[256];
  DWORD n = 0;
  while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), buffer, sizeof buffer, &n, nullptr) && n > 0) {
  }
  PostThreadMessageW(static_cast<DWORD>(reinterpret_cast<UINT_PTR>(thread)), WM_QUIT, 0, 0);
  return 0;
}

int record(int seconds) {
  HHOOK keyboard = SetWindowsHookExW(WH_KEYBOARD_LL, keyboardHook, GetModuleHandleW(nullptr), 0);
  HHOOK mouse = SetWindowsHookExW(WH_MOUSE_LL, mouseHook, GetModuleHandleW(nullptr), 0);
  if (!keyboard || !mouse) return 1;
  MSG msg;
  PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);  // this thread's queue exists before anyone posts to it
  const auto self = reinterpret_cast<void*>(static_cast<UINT_PTR>(GetCurrentThreadId()));
  HANDLE watcher = CreateThread(nullptr, 0, watchInput, self, 0, nullptr);
  SetTimer(nullptr, 0, static_cast<UINT>(seconds) * 1000, nullptr);
  emit("ready\n");
  while (GetMessageW(&msg, nullptr, 0, 0) > 0 && msg.message != WM_TIMER) DispatchMessageW(&msg);
  UnhookWindowsHookEx(keyboard);
  UnhookWindowsHookEx(mouse);
  if (watcher) CloseHandle(watcher);
  return 0;
}

COLORREF paintColour = 0;

LRESULT CALLBACK paintProc(HWND h, UINT m, WPARAM w, LPARAM l) {
  if (m == WM_PAINT) {
    PAINTSTRUCT ps;
    HDC dc = BeginPaint(h, &ps);
    RECT r;
    GetClientRect(h, &r);
    HBRUSH brush = CreateSolidBrush(paintColour);
    FillRect(dc, &r, brush);
    DeleteObject(brush);
    EndPaint(h, &ps);
    return 0;
  }
  if (m == WM_ERASEBKGND) return 1;
  return DefWindowProcW(h, m, w, l);
}

int paint(const wchar_t* colour, int x, int y, int w, int h) {
  const unsigned long rgb = std::wcstoul(colour, nullptr, 16);
  paintColour = RGB((rgb >> 16) & 0xff, (rgb >> 8) & 0xff, rgb & 0xff);
  WNDCLASSW wc{};
  wc.lpfnWndProc = paintProc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = L"KorvelinProbePaint";
  RegisterClassW(&wc);
  HWND window = CreateWindowExW(WS_EX_TOPMOST | WS_EX_TOOLWINDOW | WS_EX_NOACTIVATE, wc.lpszClassName, L"paint",
                                WS_POPUP | WS_VISIBLE, x, y, w, h, nullptr, nullptr, wc.hInstance, nullptr);
  if (!window) return 1;
  MSG msg;
  PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);
  const auto self = reinterpret_cast<void*>(static_cast<UINT_PTR>(GetCurrentThreadId()));
  HANDLE watcher = CreateThread(nullptr, 0, watchInput, self, 0, nullptr);
  // "ready" once the screen shows the colour in the window's middle; the window stays meanwhile.
  bool shown = false;
  SetTimer(nullptr, 0, 50, nullptr);
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    DispatchMessageW(&msg);
    if (!shown && msg.message == WM_TIMER) {
      HDC screen = GetDC(nullptr);
      shown = GetPixel(screen, x + w / 2, y + h / 2) == paintColour;
      ReleaseDC(nullptr, screen);
      if (shown) emit("ready\n");
    }
  }
  DestroyWindow(window);
  if (watcher) CloseHandle(watcher);
  return 0;
}

int decode(const wchar_t* file) {
  if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) return 2;
  IWICImagingFactory* factory = nullptr;
  IWICBitmapDecoder* decoder = nullptr;
  IWICBitmapFrameDecode* frame = nullptr;
  UINT w = 0, h = 0;
  GUID format{};
  bool ok = SUCCEEDED(CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER,
                                       IID_IWICImagingFactory, reinterpret_cast<void**>(&factory))) &&
            SUCCEEDED(factory->CreateDecoderFromFilename(file, nullptr, GENERIC_READ, WICDecodeMetadataCacheOnDemand,
                                                         &decoder)) &&
            SUCCEEDED(decoder->GetContainerFormat(&format)) && format == GUID_ContainerFormatJpeg &&
            SUCCEEDED(decoder->GetFrame(0, &frame)) && SUCCEEDED(frame->GetSize(&w, &h));
  // Every pixel must decode, not only the header.
  if (ok) {
    IWICFormatConverter* rgb = nullptr;
    ok = SUCCEEDED(factory->CreateFormatConverter(&rgb)) &&
         SUCCEEDED(rgb->Initialize(frame, GUID_WICPixelFormat32bppBGRA, WICBitmapDitherTypeNone, nullptr, 0,
                                   WICBitmapPaletteTypeCustom));
    if (ok) {
      UINT stride = w * 4;
      auto* pixels = new BYTE[static_cast<size_t>(stride) * h];
      ok = SUCCEEDED(rgb->CopyPixels(nullptr, stride, stride * h, pixels));
      delete[] pixels;
    }
    if (rgb) rgb->Release();
  }
  if (frame) frame->Release();
  if (decoder) decoder->Release();
  if (factory) factory->Release();
  CoUninitialize();
  if (!ok) return 1;
  std::printf("%u %u\n", w, h);
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc >= 2 && std::wcscmp(argv[1], L"cursor") == 0) {
    POINT p;
    if (!GetCursorPos(&p)) return 1;
    std::printf("%ld %ld\n", p.x, p.y);
    return 0;
  }
  if (argc >= 2 && std::wcscmp(argv[1], L"screen") == 0) {
    std::printf("%d %d\n", GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN));
    return 0;
  }
  if (argc >= 2 && std::wcscmp(argv[1], L"close") == 0) {
    HWND window = FindWindowW(argc >= 3 ? argv[2] : L"KorvelinScriptedWindow", nullptr);
    return window && PostMessageW(window, WM_CLOSE, 0, 0) ? 0 : 1;
  }
  HWND target = argc >= 3 ? FindWindowW(argv[2], nullptr) : nullptr;
  if (argc >= 3 && std::wcscmp(argv[1], L"window") == 0) {
    RECT outer, client;
    wchar_t title[256] = {};
    char utf8[1024] = {};
    if (!target || !GetWindowRect(target, &outer) || !GetClientRect(target, &client)) return 1;
    GetWindowTextW(target, title, 256);
    WideCharToMultiByte(CP_UTF8, 0, title, -1, utf8, sizeof utf8, nullptr, nullptr);
    std::printf("%ld %ld %ld %ld\n%s\n", outer.right - outer.left, outer.bottom - outer.top, client.right,
                client.bottom, utf8);
    return 0;
  }
  if (argc >= 3 && std::wcscmp(argv[1], L"shown") == 0) {
    if (!target) return 1;
    LONG_PTR ex = GetWindowLongPtrW(target, GWL_EXSTYLE);
    std::printf("%d %d %d %d\n", IsWindowVisible(target) ? 1 : 0, (ex & WS_EX_TOPMOST) ? 1 : 0,
                (ex & WS_EX_NOACTIVATE) ? 1 : 0, GetForegroundWindow() == target ? 1 : 0);
    return 0;
  }
  if (argc >= 5 && std::wcscmp(argv[1], L"resize") == 0) {
    return target && SetWindowPos(target, nullptr, 0, 0, _wtoi(argv[3]), _wtoi(argv[4]),
                                  SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE)
               ? 0
               : 1;
  }
  if (argc >= 3 && std::wcscmp(argv[1], L"activate") == 0) {
    if (!target) return 1;
    HWND own = CreateWindowExW(0, L"STATIC", L"probe", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0, 200, 100, nullptr,
                               nullptr, GetModuleHandleW(nullptr), nullptr);
    bool ok = own && SetForegroundWindow(own) && SetForegroundWindow(target);
    if (own) DestroyWindow(own);
    return ok ? 0 : 1;
  }
  if (argc >= 3 && std::wcscmp(argv[1], L"minimize") == 0) {
    if (!target) return 1;
    ShowWindow(target, SW_SHOWMINIMIZED);
    return IsIconic(target) ? 0 : 1;
  }
  if (argc >= 3 && std::wcscmp(argv[1], L"restore") == 0) {
    if (!target) return 1;
    ShowWindow(target, SW_RESTORE);
    return !IsIconic(target) && SetForegroundWindow(target) ? 0 : 1;
  }
  if (argc >= 3 && std::wcscmp(argv[1], L"decode") == 0) return decode(argv[2]);
  if (argc >= 7 && std::wcscmp(argv[1], L"paint") == 0)
    return paint(argv[2], _wtoi(argv[3]), _wtoi(argv[4]), _wtoi(argv[5]), _wtoi(argv[6]));
  if (argc >= 3 && std::wcscmp(argv[1], L"record") == 0) return record(_wtoi(argv[2]));
  if (argc >= 2 && std::wcscmp(argv[1], L"dialog") == 0) {
    // A message box is a dialog of class #32770; its text is the static control with id 0xFFFF.
    HWND box = FindWindowW(L"#32770", L"沃岚");
    wchar_t text[512] = {};
    if (!box || !GetDlgItemTextW(box, 0xFFFF, text, 512)) return 1;
    char utf8[2048] = {};
    WideCharToMultiByte(CP_UTF8, 0, text, -1, utf8, sizeof utf8, nullptr, nullptr);
    std::printf("%s\n", utf8);
    std::fflush(stdout);
    return PostMessageW(box, WM_COMMAND, IDOK, 0) ? 0 : 1;
  }
  // For the runner's own test: a program that ends with a given status, and one that dies of a page fault.
  if (argc >= 3 && std::wcscmp(argv[1], L"exit") == 0) return _wtoi(argv[2]);
  if (argc >= 2 && std::wcscmp(argv[1], L"crash") == 0) {
    std::fprintf(stderr, "probe: crashing\n");
    std::fflush(stderr);
    volatile int* volatile nowhere = nullptr;
    *nowhere = 1;
    return 0;
  }
  std::fprintf(stderr, "usage: probe cursor | screen | close [CLASS] | decode FILE | dialog | window CLASS |"
               " resize CLASS W H | activate CLASS | minimize CLASS | restore CLASS | record SECONDS |"
               " paint RRGGBB X Y W H | exit STATUS | crash\n");
  return 2;
}

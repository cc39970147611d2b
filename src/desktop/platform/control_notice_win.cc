// The remote-control notice on Windows: a small topmost tool window at the top of the primary monitor,
// on a thread of its own with its own message loop. WS_EX_NOACTIVATE keeps it from ever becoming the
// active window, also when clicked, and the tool-window style keeps it off the taskbar and Alt+Tab. Its
// 停止 is painted by the window itself rather than a button control, which would take the focus.
#include <windows.h>

#include <atomic>
#include <thread>

#include "desktop/platform/control_notice.h"

namespace kv::desktop {
namespace {

constexpr wchar_t kClass[] = L"KorvelinControlNotice";
constexpr wchar_t kText[] = L"正在被远程控制";
constexpr wchar_t kStop[] = L"停止";
constexpr int kWidth = 320, kHeight = 40, kButtonWidth = 76, kMargin = 6;
constexpr UINT kShow = WM_APP + 1;  // wParam: shown or not

class ControlNoticeWin final : public ControlNotice {
 public:
  ~ControlNoticeWin() override {
    if (thread_.joinable()) {
      PostThreadMessageW(threadId_.load(), WM_QUIT, 0, 0);
      thread_.join();
    }
  }

  void start(std::function<void()> stop) override {
    if (thread_.joinable()) return;
    stop_ = std::move(stop);
    thread_ = std::thread([this] { loop(); });
  }

  void show(bool shown) override {
    if (wanted_.exchange(shown) == shown) return;
    if (HWND w = hwnd_.load()) PostMessageW(w, kShow, shown ? 1 : 0, 0);
  }

 private:
  RECT button() const { return {kWidth - kButtonWidth - kMargin, kMargin, kWidth - kMargin, kHeight - kMargin}; }

  static LRESULT CALLBACK proc(HWND w, UINT m, WPARAM wp, LPARAM lp) {
    if (m == WM_NCCREATE) SetWindowLongPtrW(w, GWLP_USERDATA, LONG_PTR(reinterpret_cast<CREATESTRUCTW*>(lp)->lpCreateParams));
    auto* self = reinterpret_cast<ControlNoticeWin*>(GetWindowLongPtrW(w, GWLP_USERDATA));
    return self ? self->handle(w, m, wp, lp) : DefWindowProcW(w, m, wp, lp);
  }

  LRESULT handle(HWND w, UINT m, WPARAM wp, LPARAM lp) {
    switch (m) {
      case kShow:
        ShowWindow(w, wp ? SW_SHOWNOACTIVATE : SW_HIDE);
        if (wp) SetWindowPos(w, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
        return 0;
      case WM_MOUSEACTIVATE:
        return MA_NOACTIVATE;
      case WM_LBUTTONDOWN:
        pressed_ = inButton(lp);
        return 0;
      case WM_LBUTTONUP:
        if (pressed_ && inButton(lp) && stop_) stop_();
        pressed_ = false;
        return 0;
      case WM_PAINT: {
        PAINTSTRUCT ps;
        HDC dc = BeginPaint(w, &ps);
        RECT all{0, 0, kWidth, kHeight};
        HBRUSH red = CreateSolidBrush(RGB(0xb3, 0x26, 0x1e));
        HBRUSH dark = CreateSolidBrush(RGB(0x7a, 0x17, 0x12));
        FillRect(dc, &all, red);
        RECT b = button();
        FillRect(dc, &b, dark);
        SetBkMode(dc, TRANSPARENT);
        SetTextColor(dc, RGB(255, 255, 255));
        HGDIOBJ old = SelectObject(dc, GetStockObject(DEFAULT_GUI_FONT));
        RECT label{14, 0, b.left, kHeight};
        DrawTextW(dc, kText, -1, &label, DT_SINGLELINE | DT_VCENTER | DT_LEFT);
        DrawTextW(dc, kStop, -1, &b, DT_SINGLELINE | DT_VCENTER | DT_CENTER);
        SelectObject(dc, old);
        DeleteObject(red);
        DeleteObject(dark);
        EndPaint(w, &ps);
        return 0;
      }
      default:
        return DefWindowProcW(w, m, wp, lp);
    }
  }

  bool inButton(LPARAM lp) const {
    POINT p{short(LOWORD(lp)), short(HIWORD(lp))};
    RECT b = button();
    return PtInRect(&b, p) != 0;
  }

  void loop() {
    threadId_ = GetCurrentThreadId();
    HINSTANCE instance = GetModuleHandleW(nullptr);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = proc;
    wc.hInstance = instance;
    wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    wc.lpszClassName = kClass;
    RegisterClassExW(&wc);
    int left = (GetSystemMetrics(SM_CXSCREEN) - kWidth) / 2;
    HWND w = CreateWindowExW(WS_EX_TOPMOST | WS_EX_TOOLWINDOW | WS_EX_NOACTIVATE, kClass, L"沃岚 · 远程控制提示", WS_POPUP,
                             left, 0, kWidth, kHeight, nullptr, nullptr, instance, this);
    if (!w) return;
    hwnd_ = w;
    if (wanted_) PostMessageW(w, kShow, 1, 0);
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    hwnd_ = nullptr;
    DestroyWindow(w);
  }

  std::function<void()> stop_;
  std::atomic<bool> wanted_{false};
  std::atomic<HWND> hwnd_{nullptr};
  std::atomic<DWORD> threadId_{0};
  bool pressed_ = false;
  std::thread thread_;
};

}  // namespace

std::unique_ptr<ControlNotice> ControlNotice::Create() { return std::make_unique<ControlNoticeWin>(); }

}  // namespace kv::desktop

// The Windows window host: a top-level window holding a WebView2 browser control on the installed
// Evergreen runtime. The runtime is found and loaded here, without Microsoft's loader library: the
// runtime registers its versioned folder under EdgeUpdate's ClientState key, and that folder's
// EBWebView\x64\EmbeddedBrowserWebView.dll creates the browser environment. Like Microsoft's loader,
// WEBVIEW2_BROWSER_EXECUTABLE_FOLDER names a runtime folder that takes the place of the search, and the
// Edge preview channels (which carry the same DLL) serve when no stable runtime is installed.
//
// Everything runs on the calling (main) thread, a single-threaded COM apartment: WebView2 calls the
// completion handlers from that thread's message loop.
#include <windows.h>

#include <atomic>
#include <cwchar>
#include <functional>
#include <string>
#include <utility>

#include "desktop/platform/webview2_win.h"
#include "desktop/platform/win.h"
#include "desktop/platform/window_host.h"

namespace kv::desktop {
namespace {

namespace wv = webview2;

constexpr wchar_t kWindowClass[] = L"KorvelinWindow";
constexpr wchar_t kTitle[] = L"沃岚 · 远程控制";
constexpr int kInitialWidth = 1130, kInitialHeight = 890;
constexpr int kMinimumWidth = 470, kMinimumHeight = 480;
constexpr int kIconResource = 1;
constexpr UINT kAttention = WM_APP + 1;  // wParam: flash or stop

// EdgeUpdate's client ids of the channels that carry the runtime, most stable first (the loader's default
// search order): the WebView2 Runtime, then Edge Beta, Dev and Canary.
constexpr const wchar_t* kChannelClientStates[] = {
    L"Software\\Microsoft\\EdgeUpdate\\ClientState\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}",
    L"Software\\Microsoft\\EdgeUpdate\\ClientState\\{2CD8A007-E189-409D-A2C8-9AF4EF3C72AA}",
    L"Software\\Microsoft\\EdgeUpdate\\ClientState\\{0D50BFEC-CD6A-4F9A-964C-C7416E3ACB10}",
    L"Software\\Microsoft\\EdgeUpdate\\ClientState\\{65C35B14-6C1D-4122-AC46-7148CC9D6497}",
};
// A runtime folder chosen by whoever starts the program (a fixed-version runtime, or a channel to test
// with); when set, nothing else is searched.
constexpr wchar_t kBrowserFolderVariable[] = L"WEBVIEW2_BROWSER_EXECUTABLE_FOLDER";
// The oldest runtime whose environment export the loader accepts.
constexpr unsigned kMinimumRuntime[4] = {86, 0, 616, 0};

// Reads the runtime folder (…\Application\<version>) the channel recorded for root. Empty when it has none.
std::wstring runtimeFolder(HKEY root, const wchar_t* clientState) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(root, clientState, 0, KEY_QUERY_VALUE | KEY_WOW64_32KEY, &key) != ERROR_SUCCESS) return {};
  wchar_t buffer[MAX_PATH] = {};
  DWORD bytes = sizeof buffer - sizeof(wchar_t);  // room left for a terminator RegGetValueW guarantees
  LSTATUS rc = RegGetValueW(key, nullptr, L"EBWebView", RRF_RT_REG_SZ, nullptr, buffer, &bytes);
  RegCloseKey(key);
  return rc == ERROR_SUCCESS ? std::wstring(buffer) : std::wstring();
}

// True when the folder's last component is a version a.b.c.d at least kMinimumRuntime.
bool recentEnough(const std::wstring& folder) {
  std::size_t slash = folder.find_last_of(L'\\');
  if (slash == std::wstring::npos) return false;
  const wchar_t* p = folder.c_str() + slash + 1;
  unsigned version[4];
  for (int i = 0; i < 4; ++i) {
    wchar_t* end = nullptr;
    unsigned long v = std::wcstoul(p, &end, 10);
    if (end == p || (i < 3 ? *end != L'.' : *end != L'\0')) return false;
    version[i] = static_cast<unsigned>(v);
    p = end + 1;
  }
  for (int i = 0; i < 4; ++i)
    if (version[i] != kMinimumRuntime[i]) return version[i] > kMinimumRuntime[i];
  return true;
}

// The environment export of the runtime in folder (…\Application\<version>, or a fixed-version runtime's
// folder). Null when the folder holds no loadable runtime.
wv::CreateWebViewEnvironmentWithOptionsInternal loadRuntimeFrom(const std::wstring& folder) {
  std::wstring dll = folder + L"\\EBWebView\\x64\\EmbeddedBrowserWebView.dll";
  // Our DLL search is limited to System32; the runtime's own dependencies sit beside it.
  HMODULE module =
      LoadLibraryExW(dll.c_str(), nullptr, LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (!module) return nullptr;
  // The module stays loaded for the rest of the process: the browser objects live in it.
  if (auto create = reinterpret_cast<wv::CreateWebViewEnvironmentWithOptionsInternal>(
          reinterpret_cast<void*>(GetProcAddress(module, "CreateWebViewEnvironmentWithOptionsInternal"))))
    return create;
  FreeLibrary(module);
  return nullptr;
}

struct Runtime {
  wv::CreateWebViewEnvironmentWithOptionsInternal create = nullptr;
  int kind = wv::kRuntimeInstalled;
};

// Finds and loads the runtime: the folder named by the environment variable if one is, else the first
// channel, most stable first, with a recent enough runtime, per user before per machine. No create
// function when no usable runtime is found.
Runtime loadRuntime() {
  if (DWORD length = GetEnvironmentVariableW(kBrowserFolderVariable, nullptr, 0); length > 1) {
    std::wstring folder(length, L'\0');
    folder.resize(GetEnvironmentVariableW(kBrowserFolderVariable, folder.data(), length));
    while (!folder.empty() && (folder.back() == L'\\' || folder.back() == L'/')) folder.pop_back();
    // A folder named here need not carry its version in its name (a fixed-version runtime does not), so
    // the choice is taken as given: it loads or the window fails.
    return {loadRuntimeFrom(folder), wv::kRuntimeFixedVersion};
  }
  for (const wchar_t* channel : kChannelClientStates) {
    for (HKEY root : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE}) {
      std::wstring folder = runtimeFolder(root, channel);
      if (folder.empty() || !recentEnough(folder)) continue;
      if (auto create = loadRuntimeFrom(folder)) return {create, wv::kRuntimeInstalled};
    }
  }
  return {};
}

// A completion handler object that forwards Invoke to a function. Handler is one of the two WebView2
// completion handler interfaces; Object is what its Invoke receives.
template <class Handler, class Object>
class Completion final : public Handler {
 public:
  explicit Completion(std::function<void(HRESULT, Object*)> done) : done_(std::move(done)) {}

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (!out) return E_POINTER;
    if (riid == IID_IUnknown || riid == Handler::iid) {
      *out = static_cast<Handler*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }
  HRESULT STDMETHODCALLTYPE Invoke(HRESULT result, Object* object) override {
    done_(result, object);
    return S_OK;
  }

 private:
  std::atomic<ULONG> refs_{1};
  std::function<void(HRESULT, Object*)> done_;
};

// Releases a COM pointer when it goes out of scope.
template <class T>
struct Ref {
  T* p = nullptr;
  Ref() = default;
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  ~Ref() { reset(); }
  void reset() {
    if (p) p->Release();
    p = nullptr;
  }
  T* operator->() const { return p; }
  explicit operator bool() const { return p != nullptr; }
};

class WebViewWindow final : public WindowHost {
 public:
  WindowFailure run(const std::string& address, const std::string& userDataFolder) override;
  // From any thread: the window flashes its taskbar entry in its own thread, until told to stop.
  void attention(bool on) override {
    if (HWND w = window_.load()) PostMessageW(w, kAttention, on ? 1 : 0, 0);
  }

 private:
  static LRESULT CALLBACK windowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
  LRESULT handle(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
  void fitToWindow();
  void focusContent();
  void createEnvironment();
  void onEnvironment(HRESULT result, wv::ICoreWebView2Environment* environment);
  void onController(HRESULT result, wv::ICoreWebView2Controller* controller);
  void fail(WindowFailure kind);

  enum class State { creating, ready, failed };
  HWND hwnd_ = nullptr;
  std::atomic<HWND> window_{nullptr};  // hwnd_ for other threads
  State state_ = State::creating;
  WindowFailure failure_ = WindowFailure::none;
  std::wstring address_;
  std::wstring userData_;
  Runtime runtime_;
  int environmentAttempts_ = 0;
  bool minimized_ = false;
  Ref<wv::ICoreWebView2Controller> controller_;
  Ref<wv::ICoreWebView2> webView_;
};

WindowFailure WebViewWindow::run(const std::string& address, const std::string& userDataFolder) {
  address_ = win::wide(address);
  userData_ = win::wide(userDataFolder);

  HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  if (FAILED(com)) return WindowFailure::browserFailed;
  struct ComScope {
    ~ComScope() { CoUninitialize(); }
  } comScope;

  runtime_ = loadRuntime();
  if (!runtime_.create) return WindowFailure::runtimeMissing;

  HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = windowProc;
  wc.hInstance = instance;
  wc.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));  // IDC_ARROW
  wc.hIcon = static_cast<HICON>(LoadImageW(instance, MAKEINTRESOURCEW(kIconResource), IMAGE_ICON,
                                           GetSystemMetrics(SM_CXICON), GetSystemMetrics(SM_CYICON), 0));
  wc.hIconSm = static_cast<HICON>(LoadImageW(instance, MAKEINTRESOURCEW(kIconResource), IMAGE_ICON,
                                             GetSystemMetrics(SM_CXSMICON), GetSystemMetrics(SM_CYSMICON), 0));
  wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
  wc.lpszClassName = kWindowClass;
  if (!RegisterClassExW(&wc)) return WindowFailure::windowFailed;

  // Position chosen by the system; the size is the outer size, frame included.
  hwnd_ = CreateWindowExW(0, kWindowClass, kTitle, WS_OVERLAPPEDWINDOW | WS_VISIBLE, CW_USEDEFAULT, CW_USEDEFAULT,
                          kInitialWidth, kInitialHeight, nullptr, nullptr, instance, this);
  if (!hwnd_) return WindowFailure::windowFailed;
  window_ = hwnd_;
  UpdateWindow(hwnd_);

  createEnvironment();

  // The message loop: first while the browser control is being created, then until the window is closed.
  MSG msg;
  while (hwnd_ && GetMessageW(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  if (hwnd_) DestroyWindow(hwnd_);  // the loop was ended by a quit message
  webView_.reset();
  controller_.reset();
  return failure_;
}

// Starts the browser environment. A first failure is retried once: the runtime can refuse a start while a
// browser process of the same user-data folder is still closing (an instance just ended, an update
// swapping the runtime's folder).
void WebViewWindow::createEnvironment() {
  constexpr int kAttempts = 2;
  while (environmentAttempts_ < kAttempts && state_ == State::creating && hwnd_) {
    ++environmentAttempts_;
    auto* done =
        new Completion<wv::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, wv::ICoreWebView2Environment>(
            [this](HRESULT r, wv::ICoreWebView2Environment* e) { onEnvironment(r, e); });
    HRESULT started = runtime_.create(TRUE, runtime_.kind, userData_.c_str(), nullptr, done);
    done->Release();
    if (SUCCEEDED(started)) return;
  }
  fail(WindowFailure::browserFailed);
}

void WebViewWindow::onEnvironment(HRESULT result, wv::ICoreWebView2Environment* environment) {
  if (state_ != State::creating || !hwnd_) return;
  if (FAILED(result) || !environment) return createEnvironment();
  auto* controllerDone =
      new Completion<wv::ICoreWebView2CreateCoreWebView2ControllerCompletedHandler, wv::ICoreWebView2Controller>(
          [this](HRESULT r, wv::ICoreWebView2Controller* c) { onController(r, c); });
  HRESULT started = environment->CreateCoreWebView2Controller(hwnd_, controllerDone);
  controllerDone->Release();
  if (FAILED(started)) fail(WindowFailure::browserFailed);
}

void WebViewWindow::onController(HRESULT result, wv::ICoreWebView2Controller* controller) {
  if (state_ != State::creating || !hwnd_) return;
  if (FAILED(result) || !controller) return fail(WindowFailure::browserFailed);
  controller->AddRef();
  controller_.p = controller;
  if (FAILED(controller_->get_CoreWebView2(&webView_.p)) || !webView_) return fail(WindowFailure::browserFailed);

  Ref<wv::ICoreWebView2Settings> settings;
  if (FAILED(webView_->get_Settings(&settings.p)) || !settings ||
      FAILED(settings->put_AreDevToolsEnabled(FALSE)) || FAILED(settings->put_AreDefaultContextMenusEnabled(FALSE)))
    return fail(WindowFailure::browserFailed);

  state_ = State::ready;
  fitToWindow();
  if (FAILED(webView_->Navigate(address_.c_str()))) return fail(WindowFailure::browserFailed);
  if (GetActiveWindow() == hwnd_) focusContent();
}

// Hands the keyboard to the content. Not while the window is minimised: the control is hidden then, and
// focus moved into it would take keys typed while the window sits in the taskbar; the content gets the
// focus when the window is restored.
void WebViewWindow::focusContent() {
  if (state_ == State::ready && hwnd_ && !IsIconic(hwnd_)) controller_->MoveFocus(wv::kMoveFocusProgrammatic);
}

// Ends a start that did not reach the page: the window goes, and the loop in run() ends with it.
void WebViewWindow::fail(WindowFailure kind) {
  if (state_ == State::failed) return;
  state_ = State::failed;
  failure_ = kind;
  if (controller_) controller_->Close();
  if (hwnd_) DestroyWindow(hwnd_);
}

void WebViewWindow::fitToWindow() {
  if (state_ != State::ready) return;
  RECT client;
  GetClientRect(hwnd_, &client);
  controller_->put_Bounds(client);
}

LRESULT CALLBACK WebViewWindow::windowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_NCCREATE) {
    auto* create = reinterpret_cast<CREATESTRUCTW*>(lParam);
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
  }
  auto* self = reinterpret_cast<WebViewWindow*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (!self) return DefWindowProcW(hwnd, message, wParam, lParam);
  return self->handle(hwnd, message, wParam, lParam);
}

LRESULT WebViewWindow::handle(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_GETMINMAXINFO: {
      auto* limits = reinterpret_cast<MINMAXINFO*>(lParam);
      limits->ptMinTrackSize.x = kMinimumWidth;
      limits->ptMinTrackSize.y = kMinimumHeight;
      return 0;
    }
    case WM_SIZE: {
      bool restored = minimized_ && wParam != SIZE_MINIMIZED;
      minimized_ = wParam == SIZE_MINIMIZED;
      if (state_ == State::ready) {
        controller_->put_IsVisible(!minimized_);
        if (!minimized_) fitToWindow();
        // Activation while minimised left the focus on the frame.
        if (restored && GetActiveWindow() == hwnd) focusContent();
      }
      return 0;
    }
    case WM_MOVE:
      if (state_ == State::ready) controller_->NotifyParentWindowPositionChanged();
      return 0;
    case WM_DPICHANGED: {
      // Per-monitor awareness: take the size the system suggests for the new monitor.
      const RECT* suggested = reinterpret_cast<const RECT*>(lParam);
      SetWindowPos(hwnd, nullptr, suggested->left, suggested->top, suggested->right - suggested->left,
                   suggested->bottom - suggested->top, SWP_NOZORDER | SWP_NOACTIVATE);
      return 0;
    }
    case WM_ACTIVATE:
      // The content, not the frame, takes the keyboard whenever the window is activated (the high word is
      // set when it is activated minimised).
      if (LOWORD(wParam) != WA_INACTIVE && !HIWORD(wParam) && state_ == State::ready && !IsIconic(hwnd)) {
        focusContent();
        return 0;
      }
      break;
    case WM_SETFOCUS:
      focusContent();
      return 0;
    case kAttention: {
      // Flash until the window comes to the foreground, or until the page says the request is settled.
      FLASHWINFO flash{sizeof flash, hwnd, wParam ? UINT(FLASHW_ALL | FLASHW_TIMERNOFG) : UINT(FLASHW_STOP), 0, 0};
      FlashWindowEx(&flash);
      return 0;
    }
    case WM_DESTROY:
      window_ = nullptr;
      // No WM_QUIT: run() leaves its loop when hwnd_ is gone, and a quit message left in the queue
      // would close the error box shown after a failed start at once.
      if (state_ == State::ready) controller_->Close();
      hwnd_ = nullptr;
      return 0;
    default:
      break;
  }
  return DefWindowProcW(hwnd, message, wParam, lParam);
}

}  // namespace

std::unique_ptr<WindowHost> WindowHost::Create() { return std::make_unique<WebViewWindow>(); }

}  // namespace kv::desktop

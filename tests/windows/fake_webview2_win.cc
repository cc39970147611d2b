// A stand-in for the WebView2 runtime's EmbeddedBrowserWebView.dll, for running the real window host under
// Wine. It exports the environment entry point and serves the environment, controller, web view and
// settings objects with vtables built here slot by slot from the published method order, independently of
// the program's own declarations, so a call through a wrong slot shows up as "slot N" in the log. Every
// call is appended to the file named by KORVELIN_FAKE_WEBVIEW2_LOG. KORVELIN_FAKE_WEBVIEW2_FAIL=controller
// makes the controller creation fail. Completion handlers are invoked later from the caller's message loop,
// as the runtime does.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

namespace {

void log(const std::string& line) {
  const wchar_t* path = _wgetenv(L"KORVELIN_FAKE_WEBVIEW2_LOG");
  if (!path) return;
  if (FILE* f = _wfopen(path, L"ab")) {
    std::fputs((line + "\n").c_str(), f);
    std::fclose(f);
  }
}

std::string utf8(const wchar_t* text) {
  if (!text) return "(null)";
  char out[2048] = {};
  WideCharToMultiByte(CP_UTF8, 0, text, -1, out, sizeof out - 1, nullptr, nullptr);
  return out;
}

// A COM object is a pointer to its vtable; these objects live until the process ends.
struct Object {
  void** vtable;
};
using Fn = void*;

HRESULT __stdcall queryInterface(Object* self, REFIID, void** out) {
  *out = self;
  return S_OK;
}
ULONG __stdcall addRef(Object*) { return 2; }
ULONG __stdcall release(Object*) { return 1; }

// Any slot the program is not expected to call.
template <int N>
HRESULT __stdcall unexpected(Object*) {
  log("slot " + std::to_string(N));
  return E_NOTIMPL;
}
template <int... N>
void fillUnexpected(void** table, std::integer_sequence<int, N...>) {
  ((table[N] = reinterpret_cast<Fn>(&unexpected<N>)), ...);
}
template <int Size>
void** newTable() {
  auto** table = new void*[Size];
  fillUnexpected(table, std::make_integer_sequence<int, Size>());
  table[0] = reinterpret_cast<Fn>(&queryInterface);
  table[1] = reinterpret_cast<Fn>(&addRef);
  table[2] = reinterpret_cast<Fn>(&release);
  return table;
}

// The caller's handlers: IUnknown, then Invoke(HRESULT, object) in slot 3.
using Invoke = HRESULT(__stdcall*)(Object* handler, HRESULT result, Object* object);
void invokeLater(Object* handler, HRESULT result, Object* object) {
  static Object* pendingHandler;
  static HRESULT pendingResult;
  static Object* pendingObject;
  pendingHandler = handler, pendingResult = result, pendingObject = object;
  reinterpret_cast<ULONG(__stdcall*)(Object*)>(handler->vtable[1])(handler);  // AddRef
  SetTimer(nullptr, 0, 10, [](HWND, UINT, UINT_PTR timer, DWORD) {
    KillTimer(nullptr, timer);
    // Invoke may start the next step, which replaces the pending call.
    Object* h = pendingHandler;
    reinterpret_cast<Invoke>(h->vtable[3])(h, pendingResult, pendingObject);
    reinterpret_cast<ULONG(__stdcall*)(Object*)>(h->vtable[2])(h);  // Release
  });
}

// Settings: slot 12 put_AreDevToolsEnabled, slot 14 put_AreDefaultContextMenusEnabled.
HRESULT __stdcall putDevTools(Object*, BOOL on) { return log("devtools " + std::to_string(on)), S_OK; }
HRESULT __stdcall putContextMenus(Object*, BOOL on) { return log("contextmenus " + std::to_string(on)), S_OK; }
Object settings{[] {
  void** t = newTable<21>();
  t[12] = reinterpret_cast<Fn>(&putDevTools);
  t[14] = reinterpret_cast<Fn>(&putContextMenus);
  return t;
}()};

// Web view: slot 3 get_Settings, slot 5 Navigate.
HRESULT __stdcall getSettings(Object*, Object** out) { return *out = &settings, S_OK; }
HRESULT __stdcall navigate(Object*, const wchar_t* uri) { return log("navigate " + utf8(uri)), S_OK; }
Object webView{[] {
  void** t = newTable<60>();
  t[3] = reinterpret_cast<Fn>(&getSettings);
  t[5] = reinterpret_cast<Fn>(&navigate);
  return t;
}()};

// Controller: 4 put_IsVisible, 6 put_Bounds, 12 MoveFocus, 23 NotifyParentWindowPositionChanged, 24 Close,
// 25 get_CoreWebView2.
HRESULT __stdcall putVisible(Object*, BOOL on) { return log("visible " + std::to_string(on)), S_OK; }
HRESULT __stdcall putBounds(Object*, RECT r) {
  log("bounds " + std::to_string(r.left) + " " + std::to_string(r.top) + " " + std::to_string(r.right) + " " +
      std::to_string(r.bottom));
  return S_OK;
}
HRESULT __stdcall moveFocus(Object*, int reason) { return log("focus " + std::to_string(reason)), S_OK; }
HRESULT __stdcall parentMoved(Object*) { return log("moved"), S_OK; }
HRESULT __stdcall closeController(Object*) { return log("close"), S_OK; }
HRESULT __stdcall getWebView(Object*, Object** out) { return *out = &webView, S_OK; }
Object controller{[] {
  void** t = newTable<26>();
  t[4] = reinterpret_cast<Fn>(&putVisible);
  t[6] = reinterpret_cast<Fn>(&putBounds);
  t[12] = reinterpret_cast<Fn>(&moveFocus);
  t[23] = reinterpret_cast<Fn>(&parentMoved);
  t[24] = reinterpret_cast<Fn>(&closeController);
  t[25] = reinterpret_cast<Fn>(&getWebView);
  return t;
}()};

// Environment: slot 3 CreateCoreWebView2Controller(parent, handler).
HRESULT __stdcall createController(Object*, HWND parent, Object* handler) {
  wchar_t title[256] = {};
  GetWindowTextW(parent, title, 256);
  log("controller " + utf8(title));
  const wchar_t* fail = _wgetenv(L"KORVELIN_FAKE_WEBVIEW2_FAIL");
  bool failed = fail && std::wstring(fail) == L"controller";
  invokeLater(handler, failed ? E_FAIL : S_OK, failed ? nullptr : &controller);
  return S_OK;
}
Object environment{[] {
  void** t = newTable<8>();
  t[3] = reinterpret_cast<Fn>(&createController);
  return t;
}()};

}  // namespace

extern "C" __declspec(dllexport) HRESULT __stdcall CreateWebViewEnvironmentWithOptionsInternal(
    BOOL checkRunningInstance, int runtimeKind, const wchar_t* userDataFolder, void* options, Object* handler) {
  log("environment " + std::to_string(checkRunningInstance) + " " + std::to_string(runtimeKind) + " " +
      (options ? "options" : "no-options") + " " + utf8(userDataFolder));
  invokeLater(handler, S_OK, &environment);
  return S_OK;
}

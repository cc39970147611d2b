// A stand-in for the WebView2 runtime's EmbeddedBrowserWebView.dll, for running the real window host under
// Wine. It exports the environment entry point and serves the environment, controller, web view and
// settings objects with vtables built here slot by slot from the published method order, independently of
// the program's own declarations, so a call through a wrong slot shows up as "slot N" in the log. Every
// call is appended to the file named by KORVELIN_FAKE_WEBVIEW2_LOG. KORVELIN_FAKE_WEBVIEW2_FAIL makes a step
// fail: "controller" the controller creation, "environment" every environment creation, "environment-once"
// only the first. Completion handlers are invoked later from the caller's message loop, as the runtime does,
// and only through the interface the handler gives out for its own interface id, which it must refuse for
// any other. The objects served here answer QueryInterface only for IUnknown and their own interface.
#include <windows.h>
#include <objbase.h>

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

// The interface ids, as the reference pages print them.
GUID iid(const wchar_t* text) {
  GUID id{};
  if (FAILED(IIDFromString(text, &id))) std::abort();
  return id;
}
const GUID kUnknown = iid(L"{00000000-0000-0000-C000-000000000046}");
const GUID kEnvironment = iid(L"{B96D755E-0319-4E92-A296-23436F46A1FC}");
const GUID kController = iid(L"{4D00C0D1-9434-4EB6-8078-8697A560334F}");
const GUID kWebView = iid(L"{76ECEACB-0462-4D94-AC83-423A6793775E}");
const GUID kSettings = iid(L"{E562E4F0-D7FA-43AC-8D71-C05150499F00}");
const GUID kEnvironmentCompleted = iid(L"{4E8A3389-C9D8-4BD2-B6B5-124FEE6CC14D}");
const GUID kControllerCompleted = iid(L"{6C4819F3-C9B7-4260-8127-C9F5BDE7F68C}");

// A COM object is a pointer to its vtable; these objects live until the process ends.
struct Object {
  void** vtable;
  const GUID* iid;
};
using Fn = void*;

HRESULT __stdcall queryInterface(Object* self, REFIID riid, void** out) {
  if (!out) return E_POINTER;
  if (IsEqualGUID(riid, kUnknown) || IsEqualGUID(riid, *self->iid)) {
    *out = self;
    return S_OK;
  }
  *out = nullptr;
  return E_NOINTERFACE;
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
using QueryInterface = HRESULT(__stdcall*)(Object* handler, REFIID riid, void** out);
using Invoke = HRESULT(__stdcall*)(Object* handler, HRESULT result, Object* object);
ULONG releaseOf(Object* o) { return reinterpret_cast<ULONG(__stdcall*)(Object*)>(o->vtable[2])(o); }

// The handler's interface for its own id, as the runtime asks for it before calling Invoke; null (and a log
// line) when the handler refuses it, or answers for the other handler's id as well.
Object* handlerInterface(Object* handler, const GUID& own, const GUID& other, const char* name) {
  void* foreign = reinterpret_cast<void*>(1);
  HRESULT refused = reinterpret_cast<QueryInterface>(handler->vtable[0])(handler, other, &foreign);
  if (refused != E_NOINTERFACE || foreign != nullptr) {
    log(std::string("handler ") + name + " answers a foreign iid");
    if (SUCCEEDED(refused) && foreign) releaseOf(static_cast<Object*>(foreign));
    return nullptr;
  }
  void* out = nullptr;
  if (FAILED(reinterpret_cast<QueryInterface>(handler->vtable[0])(handler, own, &out)) || !out) {
    log(std::string("handler ") + name + " refuses its iid");
    return nullptr;
  }
  return static_cast<Object*>(out);
}

// Calls the handler's Invoke from the message loop after this call has returned. The handler's reference
// is taken now, through its own interface.
void invokeLater(Object* handler, const GUID& own, const GUID& other, const char* name, HRESULT result,
                 Object* object) {
  static Object* pendingHandler;
  static HRESULT pendingResult;
  static Object* pendingObject;
  Object* typed = handlerInterface(handler, own, other, name);
  if (!typed) return;  // the real runtime cannot call it either: the start never completes
  pendingHandler = typed, pendingResult = result, pendingObject = object;
  SetTimer(nullptr, 0, 10, [](HWND, UINT, UINT_PTR timer, DWORD) {
    KillTimer(nullptr, timer);
    // Invoke may start the next step, which replaces the pending call.
    Object* h = pendingHandler;
    reinterpret_cast<Invoke>(h->vtable[3])(h, pendingResult, pendingObject);
    releaseOf(h);  // the reference QueryInterface gave
  });
}

bool failing(const wchar_t* step) {
  const wchar_t* fail = _wgetenv(L"KORVELIN_FAKE_WEBVIEW2_FAIL");
  return fail && std::wstring(fail) == step;
}

// Settings: slot 12 put_AreDevToolsEnabled, slot 14 put_AreDefaultContextMenusEnabled.
HRESULT __stdcall putDevTools(Object*, BOOL on) { return log("devtools " + std::to_string(on)), S_OK; }
HRESULT __stdcall putContextMenus(Object*, BOOL on) { return log("contextmenus " + std::to_string(on)), S_OK; }
Object settings{[] {
  void** t = newTable<21>();
  t[12] = reinterpret_cast<Fn>(&putDevTools);
  t[14] = reinterpret_cast<Fn>(&putContextMenus);
  return t;
}(), &kSettings};

// Web view: slot 3 get_Settings, slot 5 Navigate.
HRESULT __stdcall getSettings(Object*, Object** out) { return *out = &settings, S_OK; }
HRESULT __stdcall navigate(Object*, const wchar_t* uri) { return log("navigate " + utf8(uri)), S_OK; }
Object webView{[] {
  void** t = newTable<60>();
  t[3] = reinterpret_cast<Fn>(&getSettings);
  t[5] = reinterpret_cast<Fn>(&navigate);
  return t;
}(), &kWebView};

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
}(), &kController};

// Environment: slot 3 CreateCoreWebView2Controller(parent, handler).
HRESULT __stdcall createController(Object*, HWND parent, Object* handler) {
  wchar_t title[256] = {};
  GetWindowTextW(parent, title, 256);
  log("controller " + utf8(title));
  bool failed = failing(L"controller");
  invokeLater(handler, kControllerCompleted, kEnvironmentCompleted, "controller", failed ? E_FAIL : S_OK,
              failed ? nullptr : &controller);
  return S_OK;
}
Object environment{[] {
  void** t = newTable<8>();
  t[3] = reinterpret_cast<Fn>(&createController);
  return t;
}(), &kEnvironment};

// This DLL's own path, so a test sees which of several installed copies the program loaded.
std::string modulePath() {
  HMODULE self = nullptr;
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                     reinterpret_cast<LPCWSTR>(&modulePath), &self);
  wchar_t path[MAX_PATH] = {};
  GetModuleFileNameW(self, path, MAX_PATH);
  return utf8(path);
}

}  // namespace

extern "C" __declspec(dllexport) HRESULT __stdcall CreateWebViewEnvironmentWithOptionsInternal(
    BOOL checkRunningInstance, int runtimeKind, const wchar_t* userDataFolder, void* options, Object* handler) {
  static int calls = 0;
  log("environment " + std::to_string(checkRunningInstance) + " " + std::to_string(runtimeKind) + " " +
      (options ? "options" : "no-options") + " " + utf8(userDataFolder));
  log("runtime " + modulePath());
  bool failed = failing(L"environment") || (failing(L"environment-once") && calls == 0);
  ++calls;
  invokeLater(handler, kEnvironmentCompleted, kControllerCompleted, "environment",
              failed ? HRESULT_FROM_WIN32(ERROR_INVALID_STATE) : S_OK, failed ? nullptr : &environment);
  return S_OK;
}

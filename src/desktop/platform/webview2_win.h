#pragma once
// The few WebView2 COM interfaces the window host calls, declared by us from the published interface ids
// and vtable order (Microsoft's WebView2 Win32 reference). Only the slots up to the last one we call are
// listed; slots we never call keep their place under a placeholder name, because a COM vtable is nothing
// but its order. No WebView2 SDK header or loader is used.
#include <windows.h>
#include <unknwn.h>

namespace kv::desktop::webview2 {

struct ICoreWebView2Environment;
struct ICoreWebView2Controller;

// Shared shape of the two completion handlers: IUnknown, then Invoke(result, object).
struct ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler : IUnknown {
  static constexpr GUID iid = {0x4e8a3389, 0xc9d8, 0x4bd2, {0xb6, 0xb5, 0x12, 0x4f, 0xee, 0x6c, 0xc1, 0x4d}};
  virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT result, ICoreWebView2Environment* environment) = 0;
};

struct ICoreWebView2CreateCoreWebView2ControllerCompletedHandler : IUnknown {
  static constexpr GUID iid = {0x6c4819f3, 0xc9b7, 0x4260, {0x81, 0x27, 0xc9, 0xf5, 0xbd, 0xe7, 0xf6, 0x8c}};
  virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT result, ICoreWebView2Controller* controller) = 0;
};

struct ICoreWebView2Environment : IUnknown {
  static constexpr GUID iid = {0xb96d755e, 0x0319, 0x4e92, {0xa2, 0x96, 0x23, 0x43, 0x6f, 0x46, 0xa1, 0xfc}};
  virtual HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
      HWND parentWindow, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) = 0;  // 3
};

struct ICoreWebView2Settings : IUnknown {
  static constexpr GUID iid = {0xe562e4f0, 0xd7fa, 0x43ac, {0x8d, 0x71, 0xc0, 0x51, 0x50, 0x49, 0x9f, 0x00}};
  virtual HRESULT STDMETHODCALLTYPE get_IsScriptEnabled(BOOL*) = 0;                   // 3
  virtual HRESULT STDMETHODCALLTYPE put_IsScriptEnabled(BOOL) = 0;                    // 4
  virtual HRESULT STDMETHODCALLTYPE get_IsWebMessageEnabled(BOOL*) = 0;               // 5
  virtual HRESULT STDMETHODCALLTYPE put_IsWebMessageEnabled(BOOL) = 0;                // 6
  virtual HRESULT STDMETHODCALLTYPE get_AreDefaultScriptDialogsEnabled(BOOL*) = 0;    // 7
  virtual HRESULT STDMETHODCALLTYPE put_AreDefaultScriptDialogsEnabled(BOOL) = 0;     // 8
  virtual HRESULT STDMETHODCALLTYPE get_IsStatusBarEnabled(BOOL*) = 0;                // 9
  virtual HRESULT STDMETHODCALLTYPE put_IsStatusBarEnabled(BOOL) = 0;                 // 10
  virtual HRESULT STDMETHODCALLTYPE get_AreDevToolsEnabled(BOOL*) = 0;                // 11
  virtual HRESULT STDMETHODCALLTYPE put_AreDevToolsEnabled(BOOL) = 0;                 // 12
  virtual HRESULT STDMETHODCALLTYPE get_AreDefaultContextMenusEnabled(BOOL*) = 0;     // 13
  virtual HRESULT STDMETHODCALLTYPE put_AreDefaultContextMenusEnabled(BOOL) = 0;      // 14
};

struct ICoreWebView2 : IUnknown {
  static constexpr GUID iid = {0x76eceacb, 0x0462, 0x4d94, {0xac, 0x83, 0x42, 0x3a, 0x67, 0x93, 0x77, 0x5e}};
  virtual HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings** settings) = 0;  // 3
  virtual HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* uri) = 0;                          // 4
  virtual HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) = 0;                            // 5
};

// COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC
inline constexpr int kMoveFocusProgrammatic = 0;

struct ICoreWebView2Controller : IUnknown {
  static constexpr GUID iid = {0x4d00c0d1, 0x9434, 0x4eb6, {0x80, 0x78, 0x86, 0x97, 0xa5, 0x60, 0x33, 0x4f}};
  virtual HRESULT STDMETHODCALLTYPE get_IsVisible(BOOL*) = 0;                       // 3
  virtual HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL) = 0;                        // 4
  virtual HRESULT STDMETHODCALLTYPE get_Bounds(RECT*) = 0;                          // 5
  virtual HRESULT STDMETHODCALLTYPE put_Bounds(RECT) = 0;                           // 6
  virtual HRESULT STDMETHODCALLTYPE get_ZoomFactor(double*) = 0;                    // 7
  virtual HRESULT STDMETHODCALLTYPE put_ZoomFactor(double) = 0;                     // 8
  virtual HRESULT STDMETHODCALLTYPE unused9_add_ZoomFactorChanged() = 0;            // 9
  virtual HRESULT STDMETHODCALLTYPE unused10_remove_ZoomFactorChanged() = 0;        // 10
  virtual HRESULT STDMETHODCALLTYPE unused11_SetBoundsAndZoomFactor() = 0;          // 11
  virtual HRESULT STDMETHODCALLTYPE MoveFocus(int reason) = 0;                      // 12
  virtual HRESULT STDMETHODCALLTYPE unused13_add_MoveFocusRequested() = 0;          // 13
  virtual HRESULT STDMETHODCALLTYPE unused14_remove_MoveFocusRequested() = 0;       // 14
  virtual HRESULT STDMETHODCALLTYPE unused15_add_GotFocus() = 0;                    // 15
  virtual HRESULT STDMETHODCALLTYPE unused16_remove_GotFocus() = 0;                 // 16
  virtual HRESULT STDMETHODCALLTYPE unused17_add_LostFocus() = 0;                   // 17
  virtual HRESULT STDMETHODCALLTYPE unused18_remove_LostFocus() = 0;                // 18
  virtual HRESULT STDMETHODCALLTYPE unused19_add_AcceleratorKeyPressed() = 0;       // 19
  virtual HRESULT STDMETHODCALLTYPE unused20_remove_AcceleratorKeyPressed() = 0;    // 20
  virtual HRESULT STDMETHODCALLTYPE get_ParentWindow(HWND*) = 0;                    // 21
  virtual HRESULT STDMETHODCALLTYPE put_ParentWindow(HWND) = 0;                     // 22
  virtual HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() = 0;        // 23
  virtual HRESULT STDMETHODCALLTYPE Close() = 0;                                    // 24
  virtual HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** webView) = 0;  // 25
};

// The export of the runtime's EmbeddedBrowserWebView.dll that the SDK's loader calls. Microsoft does not
// document it; its shape is the one the public reimplementations of the loader use: (check for a running
// instance, runtime kind, user-data folder, environment options or null, completion handler).
// Runtime kinds: one found through EdgeUpdate's registration (any channel), or a folder named by the caller.
inline constexpr int kRuntimeInstalled = 0;
inline constexpr int kRuntimeFixedVersion = 1;

using CreateWebViewEnvironmentWithOptionsInternal = HRESULT(STDAPICALLTYPE*)(
    BOOL checkRunningInstance, int runtimeKind, PCWSTR userDataFolder, IUnknown* options,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler);

}  // namespace kv::desktop::webview2

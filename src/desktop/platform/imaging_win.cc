#include "desktop/platform/imaging_win.h"

#include <objbase.h>
#include <wincodec.h>

namespace kv::desktop::win {
namespace {

// The header template: 32 bits per pixel, uncompressed; width and height are filled in per bitmap.
constexpr BITMAPINFOHEADER kHeader = {sizeof(BITMAPINFOHEADER), 0, 0, 1, 32, BI_RGB, 0, 0, 0, 0, 0};
static_assert(sizeof(BITMAPINFOHEADER) == 40);

template <class T>
struct ComPtr {
  T* p = nullptr;
  ~ComPtr() {
    if (p) p->Release();
  }
  T** operator&() { return &p; }
  T* operator->() const { return p; }
};

}  // namespace

std::string hresultText(const char* what, HRESULT hr) {
  char hex[16];
  wsprintfA(hex, "%08lX", static_cast<unsigned long>(hr));
  return std::string(what) + " failed (0x" + hex + ")";
}

std::string DibBitmap::ensure(HDC like, int w, int h) {
  if (bitmap_ && w == w_ && h == h_) return {};
  drop();
  memory_ = CreateCompatibleDC(like);
  if (!memory_) return "capture context unavailable";
  BITMAPINFO info;
  ZeroMemory(&info, sizeof info);
  info.bmiHeader = kHeader;
  info.bmiHeader.biWidth = w;
  info.bmiHeader.biHeight = -h;  // rows run top to bottom
  bitmap_ = CreateDIBSection(memory_, &info, DIB_RGB_COLORS, &bits_, nullptr, 0);
  if (!bitmap_ || !bits_) return drop(), "capture bitmap unavailable";
  previous_ = SelectObject(memory_, bitmap_);
  if (!previous_ || previous_ == HGDI_ERROR) return previous_ = nullptr, drop(), "cannot select capture bitmap";
  w_ = w, h_ = h;
  return {};
}

void DibBitmap::drop() {
  if (previous_) SelectObject(memory_, previous_);
  if (bitmap_) DeleteObject(bitmap_);
  if (memory_) DeleteDC(memory_);
  previous_ = nullptr, bitmap_ = nullptr, memory_ = nullptr, bits_ = nullptr;
  w_ = h_ = 0;
}

void toBgr(const BYTE* src, int srcStride, int w, int h, std::vector<BYTE>& out) {
  out.resize(std::size_t(w) * h * 3);
  for (int y = 0; y < h; ++y) {
    const BYTE* s = src + std::size_t(y) * srcStride;
    BYTE* d = out.data() + std::size_t(y) * w * 3;
    for (int x = 0; x < w; ++x) d[x * 3] = s[x * 4], d[x * 3 + 1] = s[x * 4 + 1], d[x * 3 + 2] = s[x * 4 + 2];
  }
}

WicEncoder::~WicEncoder() {
  if (stream_) stream_->Release();
  if (factory_) factory_->Release();
}

bool WicEncoder::jpeg(const BYTE* bgr, int w, int h, UINT stride, int quality, std::vector<std::uint8_t>& out,
                      std::string& error) {
  return encode(Kind::jpeg, bgr, w, h, stride, 3, quality, out, error);
}

bool WicEncoder::png(const BYTE* pixels, int w, int h, UINT stride, bool alpha, std::vector<std::uint8_t>& out,
                     std::string& error) {
  return encode(Kind::png, pixels, w, h, stride, alpha ? 4 : 3, 0, out, error);
}

bool WicEncoder::encode(Kind kind, const BYTE* pixels, int w, int h, UINT stride, int bytesPerPixel, int quality,
                        std::vector<std::uint8_t>& out, std::string& error) {
  const char* name = kind == Kind::jpeg ? "jpeg" : "png";
  auto fail = [&](const char* what, HRESULT hr) {
    error = hresultText((std::string(name) + " " + what).c_str(), hr);
    return false;
  };
  HRESULT init = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  struct Uninit {
    bool on;
    ~Uninit() {
      if (on) CoUninitialize();
    }
  } uninit{SUCCEEDED(init)};  // a thread already in another apartment keeps it
  if (!ready(error)) return false;
  HRESULT hr;
  LARGE_INTEGER zero{};
  if (FAILED(hr = stream_->Seek(zero, STREAM_SEEK_SET, nullptr))) return fail("memory stream", hr);
  ComPtr<IWICBitmapEncoder> encoder;
  if (FAILED(hr = factory_->CreateEncoder(kind == Kind::jpeg ? GUID_ContainerFormatJpeg : GUID_ContainerFormatPng,
                                          nullptr, &encoder)))
    return fail("encoder", hr);
  if (FAILED(hr = encoder->Initialize(stream_, WICBitmapEncoderNoCache))) return fail("encoder", hr);
  ComPtr<IWICBitmapFrameEncode> frame;
  ComPtr<IPropertyBag2> options;
  if (FAILED(hr = encoder->CreateNewFrame(&frame, &options))) return fail("frame", hr);

  PROPBAG2 option;
  ZeroMemory(&option, sizeof option);
  VARIANT value;
  VariantInit(&value);
  if (kind == Kind::jpeg) {
    option.pstrName = const_cast<LPOLESTR>(L"ImageQuality");
    value.vt = VT_R4;
    value.fltVal = float(quality) / 100.0f;
    if (FAILED(hr = options->Write(1, &option, &value))) return fail("quality", hr);
  } else {
    // Rows unfiltered: the fastest, and on screen content (text, flat areas) no larger. An encoder that does
    // not know the option encodes as it likes.
    option.pstrName = const_cast<LPOLESTR>(L"FilterOption");
    value.vt = VT_UI1;
    value.bVal = WICPngFilterNone;
    (void)options->Write(1, &option, &value);
  }
  if (FAILED(hr = frame->Initialize(options.p))) return fail("frame", hr);
  if (FAILED(hr = frame->SetSize(UINT(w), UINT(h)))) return fail("size", hr);
  const GUID wanted = bytesPerPixel == 4 ? GUID_WICPixelFormat32bppBGRA : GUID_WICPixelFormat24bppBGR;
  WICPixelFormatGUID format = wanted;
  if (FAILED(hr = frame->SetPixelFormat(&format))) return fail("pixel format", hr);
  if (!IsEqualGUID(format, wanted)) return error = std::string(name) + " encoder refuses the pixel format", false;
  UINT bytes = stride * UINT(h - 1) + UINT(w) * UINT(bytesPerPixel);  // the last row ends at its pixels
  if (FAILED(hr = frame->WritePixels(UINT(h), stride, bytes, const_cast<BYTE*>(pixels)))) return fail("pixels", hr);
  if (FAILED(hr = frame->Commit())) return fail("frame commit", hr);
  if (FAILED(hr = encoder->Commit())) return fail("commit", hr);

  // The encoder writes from the start; where it stopped is the image's end (older bytes may follow).
  ULARGE_INTEGER end{};
  if (FAILED(hr = stream_->Seek(zero, STREAM_SEEK_CUR, &end))) return fail("size", hr);
  HGLOBAL memory = nullptr;
  if (FAILED(hr = GetHGlobalFromStream(stream_, &memory))) return fail("memory", hr);
  const BYTE* data = static_cast<const BYTE*>(GlobalLock(memory));
  if (!data) return error = std::string(name) + " memory unavailable", false;
  out.assign(data, data + end.QuadPart);
  GlobalUnlock(memory);
  return true;
}

bool WicEncoder::ready(std::string& error) {
  if (factory_ && stream_) return true;
  // The factory is kept across calls, so the multithreaded apartment it lives in must outlast them: this
  // one initialisation is never undone on the encoding thread.
  if (!anchored_) anchored_ = SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED));
  HRESULT hr;
  if (!factory_ && FAILED(hr = CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER,
                                                IID_IWICImagingFactory, reinterpret_cast<void**>(&factory_))))
    return factory_ = nullptr, error = hresultText("imaging factory", hr), false;
  if (!stream_ && FAILED(hr = CreateStreamOnHGlobal(nullptr, TRUE, &stream_)))
    return stream_ = nullptr, error = hresultText("memory stream", hr), false;
  return true;
}

}  // namespace kv::desktop::win

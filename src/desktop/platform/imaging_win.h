#pragma once
// GDI bitmaps and WIC encoders shared by the Windows capture ("frame", "frame-changes") and the screen
// stream.
#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

struct IWICImagingFactory;
struct IStream;

namespace kv::desktop::win {

// Copies of the screen include layered (translucent, top-most tool) windows.
inline constexpr DWORD kCopyWithLayers = SRCCOPY | CAPTUREBLT;  // 0x40CC0020
static_assert(kCopyWithLayers == 0x40CC0020);

// A DIB section selected into a memory context, both kept while the size stays the same: blue, green, red,
// unused per pixel, rows top to bottom, stride 4 × width.
class DibBitmap {
 public:
  DibBitmap() = default;
  DibBitmap(const DibBitmap&) = delete;
  DibBitmap& operator=(const DibBitmap&) = delete;
  ~DibBitmap() { drop(); }

  BYTE* bits() const { return static_cast<BYTE*>(bits_); }
  HDC dc() const { return memory_; }
  int width() const { return w_; }
  int height() const { return h_; }
  int stride() const { return w_ * 4; }

  // Makes the bitmap w × h (compatible with `like`); an empty text, or why it could not.
  std::string ensure(HDC like, int w, int h);

 private:
  void drop();

  HDC memory_ = nullptr;
  HBITMAP bitmap_ = nullptr;
  HGDIOBJ previous_ = nullptr;
  void* bits_ = nullptr;
  int w_ = 0, h_ = 0;
};

// The screen's device context for as long as the object lives, on the thread that made it.
struct ScreenDc {
  HDC dc = GetDC(nullptr);
  ScreenDc() = default;
  ScreenDc(const ScreenDc&) = delete;
  ScreenDc& operator=(const ScreenDc&) = delete;
  ~ScreenDc() {
    if (dc) ReleaseDC(nullptr, dc);
  }
};

// Blue, green, red, unused in (any stride); packed blue, green, red out.
void toBgr(const BYTE* src, int srcStride, int w, int h, std::vector<BYTE>& out);

// An image encoder kept from image to image: the imaging factory and one memory stream whose memory is
// written over by each image (only the encoder object itself is made per image, as WIC wants). One image at
// a time; any thread.
class WicEncoder {
 public:
  WicEncoder() = default;
  WicEncoder(const WicEncoder&) = delete;
  WicEncoder& operator=(const WicEncoder&) = delete;
  ~WicEncoder();

  // JPEG of packed blue, green, red rows, quality 1..100.
  bool jpeg(const BYTE* bgr, int w, int h, UINT stride, int quality, std::vector<std::uint8_t>& out, std::string& error);
  // PNG of packed blue, green, red rows (8 bits, no alpha), or of blue, green, red, alpha rows (straight
  // alpha) when `alpha`.
  bool png(const BYTE* pixels, int w, int h, UINT stride, bool alpha, std::vector<std::uint8_t>& out, std::string& error);

 private:
  enum class Kind { jpeg, png };
  bool encode(Kind kind, const BYTE* pixels, int w, int h, UINT stride, int bytesPerPixel, int quality,
              std::vector<std::uint8_t>& out, std::string& error);
  bool ready(std::string& error);

  IWICImagingFactory* factory_ = nullptr;
  IStream* stream_ = nullptr;
  bool anchored_ = false;
};

std::string hresultText(const char* what, HRESULT hr);

}  // namespace kv::desktop::win

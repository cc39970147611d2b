#pragma once
// The portable half of screen capture: the accepted request box and the fitting of the screen into it.
// Each platform's captureJPEG uses these before it touches the screen.
#include <cstdint>

namespace kv::desktop {

inline constexpr int kMinCaptureWidth = 320, kMaxCaptureWidth = 1920;
inline constexpr int kMinCaptureHeight = 240, kMaxCaptureHeight = 1080;
inline constexpr int kCaptureQuality = 80;

// Error texts of a capture. They never reach the user.
inline constexpr const char* kUnsupportedCaptureSize = "unsupported capture size";
inline constexpr const char* kDesktopUnavailable = "desktop unavailable";
inline constexpr const char* kInvalidCaptureDimensions = "invalid capture dimensions";

// True when the requested box is one the host page may ask for (bounds inclusive).
constexpr bool captureBoxValid(std::int64_t width, std::int64_t height) {
  return width >= kMinCaptureWidth && width <= kMaxCaptureWidth && height >= kMinCaptureHeight &&
         height <= kMaxCaptureHeight;
}

// True when a screen size read from the system is usable (1..16384 on each axis).
constexpr bool screenSizeValid(std::int64_t sw, std::int64_t sh) {
  return sw >= 1 && sw <= 16384 && sh >= 1 && sh <= 16384;
}

struct FittedSize {
  int width = 0;
  int height = 0;
  bool ok() const { return width >= 1 && height >= 1; }
};

// Fits a sw x sh screen inside the box without enlarging it, keeping its aspect ratio up to integer
// truncation: the width is fitted first, then the height. A result below 1 on either axis is not ok().
constexpr FittedSize fitCapture(int boxWidth, int boxHeight, int sw, int sh) {
  std::int64_t w, h;
  if (boxWidth < sw) {
    w = boxWidth;
    h = std::int64_t{boxWidth} * sh / sw;
  } else {
    w = sw;
    h = sh;
  }
  if (boxHeight < h) {
    w = w * boxHeight / h;
    h = boxHeight;
  }
  return {static_cast<int>(w), static_cast<int>(h)};
}

}  // namespace kv::desktop

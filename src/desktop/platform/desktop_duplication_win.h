#pragma once
// The screen as DXGI Desktop Duplication hands it out: each frame with the areas the system says changed
// (dirty rectangles, and the destinations of moved ones). Kept to what the screen stream's Windows source
// needs, behind an interface a test can stand in for.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "desktop/platform/screen_source.h"  // ChangeRect

namespace kv::desktop::win {

struct DuplicatedFrame {
  bool image = false;       // the picture changed; false: only the pointer moved
  bool everything = false;  // the picture changed and the system did not say where
  std::vector<ChangeRect> dirty;  // dirty rectangles and moved rectangles' destinations, output pixels
  std::vector<int> shifts;        // the vertical moves' shifts: source row minus destination row
  const std::uint8_t* pixels = nullptr;  // the whole output, blue, green, red, alpha; until release()
  int stride = 0;
};

class Duplication {
 public:
  enum class Next { frame, timeout, failed };
  virtual ~Duplication() = default;
  virtual int width() const = 0;
  virtual int height() const = 0;
  // Waits at most timeoutMs for the next frame. After `frame`, release() before the next call. `failed`
  // fills in `why`; the duplication is then of no further use.
  virtual Next next(unsigned timeoutMs, DuplicatedFrame& out, std::string& why) = 0;
  virtual void release() = 0;
};

// Opens a duplication; null with `why` when it cannot be had.
using OpenDuplication = std::function<std::unique_ptr<Duplication>(std::string& why)>;

// The system's Desktop Duplication of the primary output, through d3d11.dll loaded from the system folder:
// null (and why) without Direct3D 11, without an output on the first adapter, on a system before Windows 8,
// where the system refuses duplication, or for a rotated or non-32-bit output.
std::unique_ptr<Duplication> openDesktopDuplication(std::string& why);

}  // namespace kv::desktop::win

// The screen stream is not offered on Windows yet: the program answers 404 for "screen-channel" there and
// the host page keeps its picture path. A Windows source (Desktop Duplication, GDI as the fallback) and its
// encoders take the places of these.
#include "desktop/platform/screen_source.h"

namespace kv::desktop {

std::unique_ptr<ScreenSource> ScreenSource::Create() { return nullptr; }
std::unique_ptr<RectEncoder> RectEncoder::Create() { return nullptr; }

}  // namespace kv::desktop

#pragma once
// Remote input actions as a viewer sends them, for the tests of input injection.
#include <string>

#include "desktop/input_session.h"

namespace kv::desktop::testing {

inline Action action(std::string kind) {
  Action a;
  a.kind = std::move(kind);
  return a;
}
inline Action at(std::string kind, double x, double y) {
  Action a = action(std::move(kind));
  a.x = x;
  a.y = y;
  return a;
}
// A button at (x, x).
inline Action click(double x, int button, bool down) {
  Action a = at("button", x, x);
  a.button = button;
  a.down = down;
  return a;
}
// A wheel turn at the bottom-left corner.
inline Action scroll(int wheel, int pan) {
  Action a = at("wheel", 0, 1);
  a.wheel = wheel;
  a.pan = pan;
  return a;
}
inline Action key(std::string code, bool down) {
  Action a = action("key");
  a.code = std::move(code);
  a.down = down;
  return a;
}
inline Action text(std::string t) {
  Action a = action("text");
  a.text = std::move(t);
  return a;
}

}  // namespace kv::desktop::testing

#pragma once
// A private X server for tests: Xvfb on a display number it picks itself, with -noreset so keyboard map
// changes survive clients leaving. DISPLAY is set for the whole test program.
#include <string>

namespace kv::desktop::testing {

// Starts Xvfb (once per process) with the given screen size; returns the display name, e.g. ":7".
// Aborts the test program when Xvfb cannot be started.
std::string startXvfb(int width = 1280, int height = 800);

// Starts another Xvfb and returns its display name; it is stopped when the program ends. pid, when given,
// receives the server's process id (a test may end the server itself).
std::string startExtraXvfb(int width, int height, int* pid = nullptr);

}  // namespace kv::desktop::testing

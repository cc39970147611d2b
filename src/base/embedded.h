#pragma once
#include <string_view>
#include <vector>

namespace kv {

// One file compiled into the program: its path relative to the embedded folder and its bytes.
struct EmbeddedFile {
  std::string_view name;
  std::string_view data;
};

}  // namespace kv

#pragma once
// The system clipboard's text, for a viewer and the host to share while the host allows it.
#include <cstddef>
#include <memory>
#include <string>

namespace kv::desktop {

// The most text the clipboard is shared with, in UTF-8 bytes.
inline constexpr std::size_t kMaxClipboardText = 262144;

struct ClipboardText {
  enum Kind {
    text,     // `value` holds the text (UTF-8)
    none,     // the clipboard holds no text
    tooLong,  // it holds more than kMaxClipboardText bytes of text; `value` is empty
    failed,   // the clipboard could not be read now (held by another program, its owner did not answer)
  };
  Kind kind = failed;
  std::string value;
};

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  static std::unique_ptr<Clipboard> Create();

  virtual ClipboardText read() = 0;
  // Puts UTF-8 text (at most kMaxClipboardText bytes) on the clipboard; false when that failed.
  virtual bool write(const std::string& text) = 0;
};

}  // namespace kv::desktop

#pragma once
// The PNG writer and lossless WebP behind the Linux rectangle encoder, with the knobs the bench compares.
#include <zlib.h>

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace kv::desktop::x11 {

// PNG of B, G, R, X pixels (indexed colour when there are at most 256 colours, else 8-bit RGB with one filter
// for every row), or of R, G, B, A pixels (RGBA).
class PngWriter {
 public:
  enum class Filter : std::uint8_t { none = 0, sub = 1, up = 2 };
  PngWriter() = default;
  PngWriter(int level, int strategy, Filter filter, bool palette = true)
      : level_(level), strategy_(strategy), filter_(filter), palette_(palette) {}
  ~PngWriter();
  PngWriter(const PngWriter&) = delete;
  PngWriter& operator=(const PngWriter&) = delete;
  bool write(const std::uint8_t* pixels, int width, int height, int stride, bool bgrx, bool alpha,
             std::vector<std::uint8_t>& out);

 private:
  bool indexed(const std::uint8_t* pixels, int width, int height, int stride, std::vector<std::uint8_t>& palette);
  int level_ = 3;  // as fast as 1 on dense text, and 13 % smaller (screen_stream_bench)
  int strategy_ = Z_DEFAULT_STRATEGY;
  Filter filter_ = Filter::none;  // as RGB on dense text the fastest and the smallest (screen_stream_bench)
  bool palette_ = true;
  std::unique_ptr<z_stream> z_;
  std::vector<std::uint8_t> raw_, packed_;
};

// One continuing deflate stream (zlib format) written in sync-flushed pieces: the screen stream's encoding 5.
// Pieces up to kSmall bytes (a typed word, a menu; two-colour text packs eight pixels into a byte) get
// zlib's thorough level, larger ones (dense anti-aliased text over a large area) its fastest: on
// bench/peers's typing scene level 6 sends 41 % fewer bytes than level 1 for the same time per update,
// while on 117 KB of dense text it takes twice as long for 17 % less (screen_stream_bench).
class DeflateStream {
 public:
  static constexpr int kSmallLevel = 6, kLargeLevel = 1;
  static constexpr std::size_t kSmall = 64 * 1024;
  explicit DeflateStream(int small = kSmallLevel, int large = kLargeLevel) : small_(small), large_(large) {}
  ~DeflateStream();
  DeflateStream(const DeflateStream&) = delete;
  DeflateStream& operator=(const DeflateStream&) = delete;
  // Appends what `in` deflates to, up to a byte boundary, to `out`.
  bool write(std::span<const std::uint8_t> in, std::vector<std::uint8_t>& out);
  // The next write starts a new stream.
  void restart() { restart_ = true; }

 private:
  int small_, large_;
  int level_ = 0;  // the stream's level now
  bool restart_ = false;
  std::unique_ptr<z_stream> z_;
};

// Lossless WebP of B, G, R, X pixels at libwebp's effort `method` (0 fastest … 6).
bool webpLossless(const std::uint8_t* bgrx, int width, int height, int stride, int method, std::vector<std::uint8_t>& out);

}  // namespace kv::desktop::x11

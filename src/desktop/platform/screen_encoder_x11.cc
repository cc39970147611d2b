// The screen stream's rectangle encoders on Linux: PNG written here over zlib (level 3, indexed colour up
// to 256 colours, else RGB with no row filter), lossless WebP (libwebp), JPEG (TurboJPEG, as "frame"). On 1920 × 1080 of dense anti-aliased text
// (bench/desktop/screen_stream_bench.cc) RGB PNG took 13 ms for 105 KB, lossless WebP at its fastest useful
// effort 36 ms for 38 KB; as indexed colour (the text's 256 colours or fewer) PNG took 5.7 ms for 50 KB. The
// stream sends PNG, for the time a change takes to show.
#include <turbojpeg.h>
#include <webp/encode.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <iterator>

#include "desktop/platform/screen_source.h"
#include "desktop/platform/screen_encoder_x11.h"
#include "desktop/zlib_rect.h"

namespace kv::desktop {
namespace x11 {
namespace {

void put32be(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 3; i >= 0; --i) out.push_back(std::uint8_t(v >> (8 * i)));
}

void chunk(std::vector<std::uint8_t>& out, const char type[4], const std::uint8_t* data, std::size_t n) {
  put32be(out, std::uint32_t(n));
  const std::size_t start = out.size();
  out.insert(out.end(), type, type + 4);
  if (n) out.insert(out.end(), data, data + n);
  put32be(out, std::uint32_t(crc32(crc32(0, nullptr, 0), out.data() + start, uInt(n + 4))));
}

}  // namespace

// Indexed colour for content of at most 256 colours (text, interface): one byte a pixel instead of three,
// so deflate has a third of the input. Fills raw_ with the filtered rows and `palette` with R, G, B
// triplets; false once a 257th colour turns up.
bool PngWriter::indexed(const std::uint8_t* px, int width, int height, int stride, std::vector<std::uint8_t>& palette) {
  const std::size_t rowBytes = std::size_t(width) + 1;
  raw_.resize(rowBytes * height);
  for (int y = 0; y < height; ++y) raw_[std::size_t(y) * rowBytes] = 0;  // no row filter
  return indexColours(px, width, height, stride, palette, raw_.data() + 1, rowBytes);
}

bool PngWriter::write(const std::uint8_t* px, int width, int height, int stride, bool bgrx, bool alpha,
                      std::vector<std::uint8_t>& out) {
  const int channels = alpha ? 4 : 3;
  std::vector<std::uint8_t> palette;
  const bool indexedColour = palette_ && bgrx && !alpha && indexed(px, width, height, stride, palette);
  const std::size_t rowBytes = std::size_t(width) * channels + 1;
  if (!indexedColour) raw_.resize(rowBytes * height);
  for (int y = 0; y < height && !indexedColour; ++y) {
    const std::uint8_t* src = px + std::size_t(y) * stride;
    std::uint8_t* dst = raw_.data() + std::size_t(y) * rowBytes;
    *dst++ = std::uint8_t(filter_);
    std::uint8_t* line = dst;
    if (bgrx) {
      for (int x = 0; x < width; ++x, src += 4, dst += 3) dst[0] = src[2], dst[1] = src[1], dst[2] = src[0];
    } else {
      std::memcpy(dst, src, std::size_t(width) * channels);
    }
    if (filter_ == Filter::sub) {
      // Each byte less the same channel of the pixel to its left, from the right so the left is unfiltered.
      for (std::size_t i = std::size_t(width) * channels; i-- > std::size_t(channels);) line[i] = std::uint8_t(line[i] - line[i - channels]);
    } else if (filter_ == Filter::up && y > 0) {
      // Against the row above as it was before filtering: taken from the source again.
      const std::uint8_t* above = px + std::size_t(y - 1) * stride;
      for (int x = 0; x < width; ++x)
        for (int c = 0; c < channels; ++c) {
          const std::uint8_t a = bgrx ? above[x * 4 + (2 - c)] : above[x * channels + c];
          line[x * channels + c] = std::uint8_t(line[x * channels + c] - a);
        }
    }
  }
  if (!z_) {
    z_ = std::make_unique<z_stream>();
    std::memset(z_.get(), 0, sizeof(z_stream));
    if (deflateInit2(z_.get(), level_, Z_DEFLATED, 15, 8, strategy_) != Z_OK) return z_.reset(), false;
  } else if (deflateReset(z_.get()) != Z_OK) {
    return false;
  }
  packed_.resize(deflateBound(z_.get(), uLong(raw_.size())));
  z_->next_in = raw_.data();
  z_->avail_in = uInt(raw_.size());
  z_->next_out = packed_.data();
  z_->avail_out = uInt(packed_.size());
  if (deflate(z_.get(), Z_FINISH) != Z_STREAM_END) return false;
  const std::size_t packed = packed_.size() - z_->avail_out;

  out.clear();
  out.reserve(packed + 64);
  static const std::uint8_t signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  out.insert(out.end(), signature, signature + 8);
  std::vector<std::uint8_t> ihdr;
  put32be(ihdr, std::uint32_t(width));
  put32be(ihdr, std::uint32_t(height));
  ihdr.insert(ihdr.end(), {8, std::uint8_t(indexedColour ? 3 : alpha ? 6 : 2), 0, 0, 0});
  chunk(out, "IHDR", ihdr.data(), ihdr.size());
  if (indexedColour) chunk(out, "PLTE", palette.data(), palette.size());
  chunk(out, "IDAT", packed_.data(), packed);
  chunk(out, "IEND", nullptr, 0);
  return true;
}

PngWriter::~PngWriter() {
  if (z_) deflateEnd(z_.get());
}

DeflateStream::~DeflateStream() {
  if (z_) deflateEnd(z_.get());
}

bool DeflateStream::write(std::span<const std::uint8_t> in, std::vector<std::uint8_t>& out) {
  const int level = in.size() <= kSmall ? small_ : large_;
  if (!z_) {
    z_ = std::make_unique<z_stream>();
    std::memset(z_.get(), 0, sizeof(z_stream));
    if (deflateInit2(z_.get(), level, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return z_.reset(), false;
    level_ = level;
  } else if (restart_ && deflateReset(z_.get()) != Z_OK) {
    return false;
  }
  restart_ = false;
  const std::size_t start = out.size();
  out.resize(start + deflateBound(z_.get(), uLong(in.size())) + 64);
  z_->next_out = out.data() + start;
  z_->avail_out = uInt(out.size() - start);
  // Another level within the stream: with nothing pending after the last piece's flush, zlib's own flush
  // of the old level's input writes at most an empty block.
  if (level != level_) {
    if (deflateParams(z_.get(), level, Z_DEFAULT_STRATEGY) != Z_OK) return out.resize(start), false;
    level_ = level;
  }
  z_->next_in = const_cast<Bytef*>(in.data());
  z_->avail_in = uInt(in.size());
  // A sync flush: everything written so far comes out, ended by an empty stored block. zlib stops early
  // only at a full buffer, so a call that leaves room over has written it all.
  for (;;) {
    const int rc = deflate(z_.get(), Z_SYNC_FLUSH);
    const std::size_t at = out.size() - z_->avail_out;
    if (rc != Z_OK && rc != Z_BUF_ERROR) return out.resize(start), false;
    if (z_->avail_out > 0) {
      out.resize(at);
      return true;
    }
    out.resize(out.size() * 2);
    z_->next_out = out.data() + at;
    z_->avail_out = uInt(out.size() - at);
  }
}

bool webpLossless(const std::uint8_t* bgrx, int width, int height, int stride, int method, std::vector<std::uint8_t>& out) {
  WebPConfig config;
  if (!WebPConfigInit(&config)) return false;
  config.lossless = 1;
  config.method = method;
  config.quality = 0;  // the least effort for the size
  WebPPicture pic;
  if (!WebPPictureInit(&pic)) return false;
  pic.use_argb = 1;
  pic.width = width;
  pic.height = height;
  WebPMemoryWriter writer;
  WebPMemoryWriterInit(&writer);
  pic.writer = WebPMemoryWrite;
  pic.custom_ptr = &writer;
  bool ok = WebPPictureImportBGRX(&pic, bgrx, stride) && WebPEncode(&config, &pic);
  if (ok) out.assign(writer.mem, writer.mem + writer.size);
  WebPPictureFree(&pic);
  WebPMemoryWriterClear(&writer);
  return ok;
}

}  // namespace x11

namespace {

class RectEncoderX11 final : public RectEncoder {
 public:
  ~RectEncoderX11() override {
    if (tj_) tjDestroy(tj_);
  }
  bool png(const std::uint8_t* bgrx, int width, int height, int stride, std::vector<std::uint8_t>& out) override {
    return png_.write(bgrx, width, height, stride, true, false, out);
  }
  bool pngRGBA(const std::uint8_t* rgba, int width, int height, std::vector<std::uint8_t>& out) override {
    return png_.write(rgba, width, height, width * 4, false, true, out);
  }
  bool webpLossless(const std::uint8_t* bgrx, int width, int height, int stride, std::vector<std::uint8_t>& out) override {
    return x11::webpLossless(bgrx, width, height, stride, 1, out);
  }
  bool deflate(std::span<const std::uint8_t> in, std::vector<std::uint8_t>& out) override {
    return stream_.write(in, out);
  }
  void restartDeflate() override { stream_.restart(); }
  bool deflates() const override { return true; }
  bool jpeg(const std::uint8_t* bgrx, int width, int height, int stride, int quality,
            std::vector<std::uint8_t>& out) override {
    if (!tj_) tj_ = tjInitCompress();
    if (!tj_) return false;
    unsigned char* buf = nullptr;
    unsigned long size = 0;
    if (tjCompress2(tj_, bgrx, width, stride, height, TJPF_BGRX, &buf, &size, TJSAMP_420, quality, TJFLAG_FASTDCT) != 0) {
      if (buf) tjFree(buf);
      return false;
    }
    out.assign(buf, buf + size);
    tjFree(buf);
    return true;
  }

 private:
  x11::PngWriter png_;
  x11::DeflateStream stream_;
  tjhandle tj_ = nullptr;
};

}  // namespace

std::unique_ptr<RectEncoder> RectEncoder::Create() { return std::make_unique<RectEncoderX11>(); }

}  // namespace kv::desktop

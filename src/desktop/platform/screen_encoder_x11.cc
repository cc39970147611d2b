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
  constexpr unsigned kSlots = 1024;
  std::uint32_t keys[kSlots];
  std::int16_t index[kSlots];
  std::fill(std::begin(index), std::end(index), std::int16_t(-1));
  palette.clear();
  const std::size_t rowBytes = std::size_t(width) + 1;
  raw_.resize(rowBytes * height);
  std::uint32_t last = 0xffffffffu;  // no colour: the X byte is masked off below
  std::uint8_t lastIndex = 0;
  for (int y = 0; y < height; ++y) {
    const std::uint8_t* src = px + std::size_t(y) * stride;
    std::uint8_t* dst = raw_.data() + std::size_t(y) * rowBytes;
    *dst++ = 0;
    for (int x = 0; x < width; ++x, src += 4) {
      std::uint32_t c;
      std::memcpy(&c, src, 4);
      c &= 0x00ffffffu;
      if (c != last) {
        unsigned h = (c * 2654435761u) >> 22;
        while (index[h] >= 0 && keys[h] != c) h = (h + 1) & (kSlots - 1);
        if (index[h] < 0) {
          if (palette.size() == 256 * 3) return false;
          keys[h] = c;
          index[h] = std::int16_t(palette.size() / 3);
          palette.insert(palette.end(), {src[2], src[1], src[0]});
        }
        last = c;
        lastIndex = std::uint8_t(index[h]);
      }
      dst[x] = lastIndex;
    }
  }
  return true;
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
  tjhandle tj_ = nullptr;
};

}  // namespace

std::unique_ptr<RectEncoder> RectEncoder::Create() { return std::make_unique<RectEncoderX11>(); }

}  // namespace kv::desktop

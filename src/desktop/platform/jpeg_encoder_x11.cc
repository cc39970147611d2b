// The JPEG encoder the X11 capture keeps from frame to frame (TurboJPEG), and its scaled variant, which
// encodes rows as the downscale hands them over (libjpeg).
#include <turbojpeg.h>
// After <cstdio>, which jpeglib.h expects.
#include <cstdio>
#include <jpeglib.h>

#include <atomic>
#include <csetjmp>
#include <cstdlib>
#include <thread>

#include "desktop/platform/x11.h"

namespace kv::desktop::x11 {

namespace {

struct JpegError {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  char text[JMSG_LENGTH_MAX];
};

[[noreturn]] void jpegFail(j_common_ptr c) {
  auto* e = reinterpret_cast<JpegError*>(c->err);
  c->err->format_message(c, e->text);
  std::longjmp(e->jump, 1);
}

}  // namespace

JpegEncoder::~JpegEncoder() {
  if (buf_) tjFree(buf_);
  if (tj_) tjDestroy(static_cast<tjhandle>(tj_));
}

// A buffer of TurboJPEG's worst-case size for the frame can never overflow, so neither encoder has to
// grow it (growing copies the bytes so far and takes fresh pages on every frame).
bool JpegEncoder::reserve(int width, int height, std::string& error) {
  unsigned long need = tjBufSize(width, height, TJSAMP_420);
  if (need == static_cast<unsigned long>(-1)) return error = "invalid capture dimensions", false;
  if (need > cap_) {
    if (buf_) tjFree(buf_);
    buf_ = tjAlloc(int(need));
    cap_ = buf_ ? need : 0;
    if (!buf_) return error = "jpeg encoder unavailable", false;
  }
  return true;
}

bool JpegEncoder::encode(const std::uint8_t* pixels, int width, int height, int stride, bool bgrx, int quality,
                         std::vector<std::uint8_t>& out, std::string& error) {
  if (!tj_) tj_ = tjInitCompress();
  if (!tj_) return error = "jpeg encoder unavailable", false;
  if (!reserve(width, height, error)) return false;
  unsigned long size = cap_;
  // The fast integer DCT: the error it adds is well below what quality 80 quantises away.
  int rc = tjCompress2(static_cast<tjhandle>(tj_), pixels, width, stride, height, bgrx ? TJPF_BGRX : TJPF_RGBX,
                       &buf_, &size, TJSAMP_420, quality, TJFLAG_NOREALLOC | TJFLAG_FASTDCT);
  if (rc != 0) return error = tjGetErrorStr2(static_cast<tjhandle>(tj_)), false;
  out.assign(buf_, buf_ + size);
  return true;
}

bool JpegEncoder::encodeScaled(const std::uint8_t* src, int sw, int sh, int srcStride, int dw, int dh, bool bgrx,
                               int quality, std::vector<std::uint8_t>& out, std::string& error) {
  if (!reserve(dw, dh, error)) return false;
  // Every byte of the frame is written by the scaler before the encoder reads it.
  if (frame_.size() < std::size_t(dw) * dh * 4) frame_.resize(std::size_t(dw) * dh * 4);
  std::uint8_t* frame = frame_.data();
  std::atomic<int> done{0};
  // The scaler runs ahead on its own thread; the encoder follows it row by row, so the two overlap.
  std::thread scaler([&] { scaleArea(src, sw, sh, srcStride, frame, dw, dh, dw * 4, &done); });
  jpeg_compress_struct c{};
  JpegError err{};
  c.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = jpegFail;
  unsigned char* buf = buf_;
  unsigned long size = cap_;
  std::vector<JSAMPROW> rows(static_cast<std::size_t>(dh));
  for (int y = 0; y < dh; ++y) rows[std::size_t(y)] = frame + std::size_t(y) * dw * 4;
  volatile bool ok = false;  // set between setjmp and a possible longjmp
  if (setjmp(err.jump) == 0) {
    jpeg_create_compress(&c);
    jpeg_mem_dest(&c, &buf, &size);
    c.image_width = JDIMENSION(dw);
    c.image_height = JDIMENSION(dh);
    c.input_components = 4;
    c.in_color_space = bgrx ? JCS_EXT_BGRX : JCS_EXT_RGBX;
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, quality, TRUE);
    c.dct_method = JDCT_IFAST;
    jpeg_start_compress(&c, TRUE);
    while (int(c.next_scanline) < dh) {
      int have = done.load(std::memory_order_acquire);
      while (have <= int(c.next_scanline)) {
        done.wait(have, std::memory_order_acquire);
        have = done.load(std::memory_order_acquire);
      }
      jpeg_write_scanlines(&c, &rows[c.next_scanline], JDIMENSION(have) - c.next_scanline);
    }
    jpeg_finish_compress(&c);
    ok = true;
  } else {
    error = err.text;
  }
  jpeg_destroy_compress(&c);
  scaler.join();
  if (ok) out.assign(buf, buf + size);
  if (buf != buf_) std::free(buf);  // the library's own, had ours been too small after all
  return ok;
}

}  // namespace kv::desktop::x11

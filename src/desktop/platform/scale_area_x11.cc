// The area-averaging downscale of 32-bit pixels behind every fitted capture: each output pixel the average
// of the source pixels it covers, with SSE2 and AVX2 paths for the columns.
#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "desktop/platform/x11.h"

namespace kv::desktop::x11 {

namespace {

// One axis of an area-averaging resample: output i covers source [i*S/D, (i+1)*S/D); each source pixel
// counts with the share of it that lies inside, in 1/256 steps that add up to exactly 256.
struct Taps {
  std::vector<int> start, count;
  std::vector<std::uint16_t> weight;  // count[i] weights per output, packed
  std::vector<int> offset;
};

Taps makeTaps(int src, int dst) {
  Taps t;
  t.start.resize(dst);
  t.count.resize(dst);
  t.offset.resize(dst);
  for (int i = 0; i < dst; ++i) {
    // Exact rational bounds in units of 1/dst source pixels.
    long long lo = (long long)i * src, hi = (long long)(i + 1) * src;
    int s = int(lo / dst), e = int((hi + dst - 1) / dst);
    t.start[i] = s;
    t.count[i] = e - s;
    t.offset[i] = int(t.weight.size());
    long long span = hi - lo;
    int sum = 0, big = 0, bigW = -1;
    for (int k = s; k < e; ++k) {
      long long a = std::max(lo, (long long)k * dst), b = std::min(hi, (long long)(k + 1) * dst);
      int w = int(((b - a) * 256 + span / 2) / span);
      t.weight.push_back(std::uint16_t(w));
      sum += w;
      if (w > bigW) bigW = w, big = int(t.weight.size()) - 1;
    }
    t.weight[big] = std::uint16_t(t.weight[big] + (256 - sum));
  }
  return t;
}


constexpr int kMaxFusedRows = 3;

// One output row from up to three source rows, each byte on its own. Weights add up to 256, so the sums
// fit in 16 bits; the loops are written for the compiler to vectorise, with an AVX2 copy where available.
__attribute__((target_clones("avx2", "default")))
void blendRows(const std::uint8_t* const* rows, const std::uint16_t* w, int n, std::uint8_t* out, int bytes) {
  if (n == 1) {
    std::memcpy(out, rows[0], std::size_t(bytes));
  } else if (n == 2) {
    const std::uint8_t *a = rows[0], *b = rows[1];
    const std::uint16_t wa = w[0], wb = w[1];
    for (int j = 0; j < bytes; ++j) out[j] = std::uint8_t(std::uint16_t(a[j] * wa + b[j] * wb + 128) >> 8);
  } else {
    const std::uint8_t *a = rows[0], *b = rows[1], *c = rows[2];
    const std::uint16_t wa = w[0], wb = w[1], wc = w[2];
    for (int j = 0; j < bytes; ++j)
      out[j] = std::uint8_t(std::uint16_t(a[j] * wa + b[j] * wb + c[j] * wc + 128) >> 8);
  }
}

// The same for any number of rows (strong reductions), through a 16-bit sum row.
void blendManyRows(const std::uint8_t* first, int stride, const std::uint16_t* w, int n, std::uint8_t* out,
                   int bytes) {
  std::vector<std::uint16_t> acc(std::size_t(bytes), 128);
  for (int k = 0; k < n; ++k) {
    const std::uint8_t* r = first + std::size_t(k) * stride;
    const std::uint16_t wk = w[k];
    for (int j = 0; j < bytes; ++j) acc[j] = std::uint16_t(acc[j] + r[j] * wk);
  }
  for (int j = 0; j < bytes; ++j) out[j] = std::uint8_t(acc[j] >> 8);
}

// Four output pixels at a time: gather each tap's four source pixels, widen to 16 bits, weigh and add.
// gIndex holds, per group of four outputs and per tap, the four byte offsets; gWeight the sixteen weights.
__attribute__((target("avx2")))
void blendColumnsAvx2(const std::uint8_t* row, const std::int32_t* gIndex, const std::uint16_t* gWeight,
                      int groups, int taps, std::uint8_t* out) {
  const __m256i half = _mm256_set1_epi16(128);
  for (int g = 0; g < groups; ++g) {
    __m256i sum = half;
    for (int k = 0; k < taps; ++k) {
      std::size_t at = std::size_t(g) * taps + k;
      __m128i idx = _mm_loadu_si128(reinterpret_cast<const __m128i*>(gIndex + at * 4));
      __m128i px = _mm_i32gather_epi32(reinterpret_cast<const int*>(row), idx, 1);
      __m256i w = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(gWeight + at * 16));
      sum = _mm256_add_epi16(sum, _mm256_mullo_epi16(_mm256_cvtepu8_epi16(px), w));
    }
    sum = _mm256_srli_epi16(sum, 8);
    __m128i v = _mm_packus_epi16(_mm256_castsi256_si128(sum), _mm256_extracti128_si256(sum, 1));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + std::size_t(g) * 16), v);
  }
}

}  // namespace

void scaleArea(const std::uint8_t* src, int sw, int sh, int srcStride, std::uint8_t* dst, int dw, int dh,
               int dstStride, std::atomic<int>* progress) {
  Taps ty = makeTaps(sh, dh), tx = makeTaps(sw, dw);
  const int rowBytes = sw * 4;
  // Horizontal taps padded to the same count for every output pixel (zero weights past the real ones,
  // pointing at a pixel inside the row), so two output pixels can be computed side by side.
  int maxTaps = *std::max_element(tx.count.begin(), tx.count.end());
  std::vector<int> hIndex(std::size_t(dw) * maxTaps);
  std::vector<std::uint16_t> hWeight(std::size_t(dw) * maxTaps);
  for (int x = 0; x < dw; ++x)
    for (int k = 0; k < maxTaps; ++k) {
      bool real = k < tx.count[x];
      hIndex[std::size_t(x) * maxTaps + k] = (real ? tx.start[x] + k : tx.start[x]) * 4;
      hWeight[std::size_t(x) * maxTaps + k] = real ? tx.weight[tx.offset[x] + k] : 0;
    }
  static const bool avx2 = __builtin_cpu_supports("avx2");
  const int groups = avx2 ? dw / 4 : 0;
  std::vector<std::int32_t> gIndex(std::size_t(groups) * maxTaps * 4);
  std::vector<std::uint16_t> gWeight(std::size_t(groups) * maxTaps * 16);
  for (int g = 0; g < groups; ++g)
    for (int k = 0; k < maxTaps; ++k)
      for (int i = 0; i < 4; ++i) {
        std::size_t x = std::size_t(g) * 4 + i, at = std::size_t(g) * maxTaps + k;
        gIndex[at * 4 + i] = hIndex[x * maxTaps + k];
        for (int c = 0; c < 4; ++c) gWeight[at * 16 + i * 4 + c] = hWeight[x * maxTaps + k];
      }
  auto band = [&](int y0, int y1) {
  std::vector<std::uint8_t> row(rowBytes + 16);
  for (int y = y0; y < y1; ++y) {
    // Vertical: blend the source rows of this output row into one row.
    const std::uint8_t* rows[kMaxFusedRows];
    int n = ty.count[y];
    const std::uint16_t* wy = &ty.weight[ty.offset[y]];
    if (n <= kMaxFusedRows) {
      for (int k = 0; k < n; ++k) rows[k] = src + std::size_t(ty.start[y] + k) * srcStride;
      blendRows(rows, wy, n, row.data(), rowBytes);
    } else {
      blendManyRows(src + std::size_t(ty.start[y]) * srcStride, srcStride, wy, n, row.data(), rowBytes);
    }
    // Horizontal: blend the pixels of that row.
    std::uint8_t* out = dst + std::size_t(y) * dstStride;
    int x = 0;
    if (groups > 0) {
      blendColumnsAvx2(row.data(), gIndex.data(), gWeight.data(), groups, maxTaps, out);
      x = groups * 4;
    }
#ifdef __SSE2__
    const __m128i zero = _mm_setzero_si128(), half = _mm_set1_epi16(128);
    for (; x + 2 <= dw; x += 2) {
      const int* ia = &hIndex[std::size_t(x) * maxTaps];
      const std::uint16_t* wa = &hWeight[std::size_t(x) * maxTaps];
      __m128i sum = half;
      for (int k = 0; k < maxTaps; ++k) {
        std::uint32_t pa, pb;
        std::memcpy(&pa, &row[ia[k]], 4);
        std::memcpy(&pb, &row[ia[maxTaps + k]], 4);
        __m128i px = _mm_unpacklo_epi8(_mm_unpacklo_epi32(_mm_cvtsi32_si128(int(pa)), _mm_cvtsi32_si128(int(pb))), zero);
        __m128i w = _mm_unpacklo_epi64(_mm_set1_epi16(short(wa[k])), _mm_set1_epi16(short(wa[maxTaps + k])));
        sum = _mm_add_epi16(sum, _mm_mullo_epi16(px, w));
      }
      __m128i v = _mm_packus_epi16(_mm_srli_epi16(sum, 8), zero);
      _mm_storel_epi64(reinterpret_cast<__m128i*>(out + x * 4), v);
    }
#endif
    for (; x < dw; ++x) {
      const int* ix = &hIndex[std::size_t(x) * maxTaps];
      const std::uint16_t* wx = &hWeight[std::size_t(x) * maxTaps];
      unsigned c0 = 128, c1 = 128, c2 = 128, c3 = 128;
      for (int k = 0; k < maxTaps; ++k) {
        const std::uint8_t* p = &row[ix[k]];
        unsigned w = wx[k];
        c0 += p[0] * w, c1 += p[1] * w, c2 += p[2] * w, c3 += p[3] * w;
      }
      out[x * 4 + 0] = std::uint8_t(c0 >> 8);
      out[x * 4 + 1] = std::uint8_t(c1 >> 8);
      out[x * 4 + 2] = std::uint8_t(c2 >> 8);
      out[x * 4 + 3] = std::uint8_t(c3 >> 8);
    }
    if (progress) {
      progress->store(y + 1, std::memory_order_release);
      if ((y + 1) % 16 == 0 || y + 1 == dh) progress->notify_one();
    }
  }
  };
  // With a reader waiting for rows, rows are made in order and announced as they are done. Otherwise large
  // frames are scaled in two bands at once; the lower band runs on a second thread.
  if (progress) {
    band(0, dh);
  } else if (std::size_t(dw) * dh >= 640 * 480) {
    std::thread lower(band, dh / 2, dh);
    band(0, dh / 2);
    lower.join();
  } else {
    band(0, dh);
  }
}

}  // namespace kv::desktop::x11

#include "desktop/scroll_detect.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace kv::desktop {
namespace {

// A row's fingerprint: a hash of two short runs of its pixels (a third and two thirds along). It only
// proposes where a row came from (every copied row is then compared whole), so it need not read the row:
// hashing whole rows, or pixels spread over them, read as much memory as the compare and was most of the
// time a full-screen scroll took here.
constexpr std::size_t kRun = 64;  // bytes: one cache line, 16 pixels
std::uint64_t fingerprint(const std::uint8_t* p, std::size_t bytes) {
  constexpr std::uint64_t k = 0x9E3779B97F4A7C15ull;
  std::uint64_t h = bytes;
  auto mix = [&](const std::uint8_t* q, std::size_t n) {
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
      std::uint64_t w;
      std::memcpy(&w, q + i, 8);
      h = (h ^ w) * k;
      h ^= h >> 29;
    }
    for (; i < n; ++i) h = (h ^ q[i]) * k;
  };
  if (bytes <= 2 * kRun) {
    mix(p, bytes);
  } else {
    mix(p + (bytes / 3 & ~std::size_t{7}), kRun);
    mix(p + (2 * bytes / 3 & ~std::size_t{7}), kRun);
  }
  return h ^ (h >> 31);
}

// More rows of the picture before with the same hash than this: a blank or repeated row, which says
// nothing about where the content went.
constexpr std::size_t kAmbiguous = 4;

struct Run {
  int y0, y1, dy;
};

}  // namespace

std::vector<CopyRect> findScrolls(const std::uint8_t* before, int beforeStride, const std::uint8_t* now, int nowStride,
                                  int width, int height, std::span<const ChangeRect> areas,
                                  std::span<const int> hints) {
  std::vector<CopyRect> out;
  std::vector<std::uint64_t> oldHash, newHash;
  std::vector<std::pair<std::uint64_t, int>> sorted;
  std::vector<int> votes;
  for (const ChangeRect& a : areas) {
    const int x0 = std::max(a.x, 0), y0 = std::max(a.y, 0);
    const int x1 = std::min(a.x + a.width, width), y1 = std::min(a.y + a.height, height);
    const int w = x1 - x0, h = y1 - y0;
    if (w < kScrollMinArea || h < kScrollMinArea) continue;
    const int strips = std::max(1, (w + kScrollStrip / 2) / kScrollStrip);
    auto stripX = [&](int i) { return x0 + int(std::int64_t{i} * w / strips); };
    oldHash.assign(std::size_t(strips) * h, 0);
    newHash.assign(std::size_t(strips) * h, 0);
    votes.assign(std::size_t(2 * h + 1), 0);
    for (int s = 0; s < strips; ++s) {
      const int sx = stripX(s);
      const std::size_t bytes = std::size_t(stripX(s + 1) - sx) * 4;
      std::uint64_t* oh = &oldHash[std::size_t(s) * h];
      std::uint64_t* nh = &newHash[std::size_t(s) * h];
      sorted.clear();
      for (int y = 0; y < h; ++y) {
        oh[y] = fingerprint(before + std::size_t(y0 + y) * beforeStride + std::size_t(sx) * 4, bytes);
        nh[y] = fingerprint(now + std::size_t(y0 + y) * nowStride + std::size_t(sx) * 4, bytes);
        sorted.emplace_back(oh[y], y);
      }
      std::sort(sorted.begin(), sorted.end());
      // Each changed row votes for the shifts that would bring it from a row of the picture before.
      for (int y = 0; y < h; ++y) {
        if (nh[y] == oh[y]) continue;
        auto [first, last] = std::equal_range(sorted.begin(), sorted.end(), std::pair{nh[y], 0},
                                              [](const auto& l, const auto& r) { return l.first < r.first; });
        if (first == last || std::size_t(last - first) > kAmbiguous) continue;
        for (auto it = first; it != last; ++it) ++votes[std::size_t(it->second - y + h)];
      }
    }
    std::vector<int> candidates;
    for (int dy : hints)
      if (dy != 0 && dy > -h && dy < h && std::find(candidates.begin(), candidates.end(), dy) == candidates.end())
        candidates.push_back(dy);
    int best = 0;
    for (int i = 0; i <= 2 * h; ++i)
      if (i != h && votes[std::size_t(i)] > votes[std::size_t(best)]) best = i;
    if (best != h && votes[std::size_t(best)] >= kScrollMinRows &&
        std::find(candidates.begin(), candidates.end(), best - h) == candidates.end())
      candidates.push_back(best - h);
    if (candidates.empty()) continue;

    // Each strip takes the shift that brings the most changed rows, checked byte for byte.
    const std::size_t firstCopy = out.size();
    std::vector<Run> runs, trial;
    for (int s = 0; s < strips; ++s) {
      const int sx = stripX(s), sw = stripX(s + 1) - sx;
      const std::size_t bytes = std::size_t(sw) * 4;
      const std::uint64_t* oh = &oldHash[std::size_t(s) * h];
      const std::uint64_t* nh = &newHash[std::size_t(s) * h];
      int bestGain = 0;
      runs.clear();
      // A row of this strip that differs from the picture before (exactly: fingerprints of text rows that
      // are blank where they are sampled look alike).
      auto changedRow = [&](int r) {
        return nh[r] != oh[r] || std::memcmp(now + std::size_t(y0 + r) * nowStride + std::size_t(sx) * 4,
                                             before + std::size_t(y0 + r) * beforeStride + std::size_t(sx) * 4, bytes) != 0;
      };
      for (int dy : candidates) {
        trial.clear();
        int gain = 0;
        for (int y = 0; y < h;) {
          auto row = [&](const std::uint8_t* picture, int stride, int r) {
            return picture + std::size_t(y0 + r) * stride + std::size_t(sx) * 4;
          };
          auto same = [&](int r) {
            const int src = r + dy;
            return src >= 0 && src < h && nh[r] == oh[src] &&
                   std::memcmp(row(now, nowStride, r), row(before, beforeStride, src), bytes) == 0;
          };
          if (!same(y)) {
            ++y;
            continue;
          }
          int end = y, changed = 0;
          // Changed rows by their fingerprints: a run that seems not to change anything is not worth a copy
          // (and when it does change a row, the compare finds it and it is encoded).
          for (; end < h && same(end); ++end) changed += nh[end] != oh[end];
          if (end - y >= kScrollMinRows && changed > 0) {
            // A short stretch of rows between two runs that changed anyway (a clock, a marker, an edited
            // line) goes into one copy with them: those rows' tiles are encoded over the copy as they would
            // be without it, and the page draws one copy instead of two (each copy of a canvas onto itself
            // costs the viewer a copy of the whole canvas).
            bool joined = false;
            if (!trial.empty() && y0 + y - trial.back().y1 <= kScrollJoinRows) {
              joined = true;
              for (int g = trial.back().y1 - y0; g < y && joined; ++g) joined = changedRow(g);
            }
            if (joined) trial.back().y1 = y0 + end;
            else trial.push_back({y0 + y, y0 + end, dy});
            gain += changed;
          }
          y = end;
        }
        if (gain > bestGain) bestGain = gain, runs.swap(trial);
      }
      // Each run also takes the changed rows just above and below it (encoded over the copy anyway), so that
      // the runs of neighbouring strips, which begin and end where their own pixels first match, line up
      // and join into one copy.
      for (std::size_t i = 0; i < runs.size(); ++i) {
        Run& r = runs[i];
        const int top = std::max({i ? runs[i - 1].y1 : y0, y0 - r.dy, r.y0 - kScrollJoinRows});
        const int bottom = std::min({i + 1 < runs.size() ? runs[i + 1].y0 : y1, y1 - r.dy, r.y1 + kScrollJoinRows});
        while (r.y0 > top && changedRow(r.y0 - 1 - y0)) --r.y0;
        while (r.y1 < bottom && changedRow(r.y1 - y0)) ++r.y1;
      }
      for (const Run& r : runs) {
        // Areas may overlap (a fitted picture's areas take a pixel more on each side): a copy that meets one
        // of another area's, where it reads or where it draws, is left out, so that the copies of different
        // areas never depend on their order.
        const ChangeRect reach{sx, std::min(r.y0, r.y0 + r.dy), sw, r.y1 - r.y0 + std::abs(r.dy)};
        if (std::any_of(out.begin(), out.begin() + long(firstCopy), [&](const CopyRect& c) {
              const int top = std::min(c.rect.y, c.srcY), bottom = std::max(c.rect.y, c.srcY) + c.rect.height;
              return c.rect.x < reach.x + reach.width && reach.x < c.rect.x + c.rect.width && top < reach.y + reach.height &&
                     reach.y < bottom;
            }))
          continue;
        // Joined with the same run of the strip to the left, if there is one.
        auto joined = std::find_if(out.begin() + long(firstCopy), out.end(), [&](const CopyRect& c) {
          return c.rect.y == r.y0 && c.rect.height == r.y1 - r.y0 && c.srcY - c.rect.y == r.dy &&
                 c.rect.x + c.rect.width == sx;
        });
        if (joined != out.end()) joined->rect.width += sw;
        else out.push_back({{sx, r.y0, sw, r.y1 - r.y0}, sx, r.y0 + r.dy});
      }
    }
  }
  return out;
}

void applyCopies(std::uint8_t* pixels, int stride, std::span<const CopyRect> copies) {
  // Columns share one shift, so going with it (downwards when the source is below, upwards when above)
  // never overwrites a row another copy has still to read.
  std::vector<CopyRect> order(copies.begin(), copies.end());
  std::sort(order.begin(), order.end(), [](const CopyRect& a, const CopyRect& b) {
    const bool upA = a.srcY > a.rect.y, upB = b.srcY > b.rect.y;
    if (upA != upB) return upA;
    return upA ? a.rect.y < b.rect.y : a.rect.y > b.rect.y;
  });
  for (const CopyRect& c : order) {
    const std::size_t bytes = std::size_t(c.rect.width) * 4;
    const bool up = c.srcY > c.rect.y;
    for (int i = 0; i < c.rect.height; ++i) {
      const int r = up ? i : c.rect.height - 1 - i;
      std::memmove(pixels + std::size_t(c.rect.y + r) * stride + std::size_t(c.rect.x) * 4,
                   pixels + std::size_t(c.srcY + r) * stride + std::size_t(c.srcX) * 4, bytes);
    }
  }
}

}  // namespace kv::desktop

#include "desktop/frame_changes.h"

#include <algorithm>
#include <cstring>

namespace kv::desktop {
namespace {

constexpr int kBridgedGap = 2;  // unchanged tiles between two changed ones that are sent anyway

void put16(std::vector<std::uint8_t>& out, int v) {
  out.push_back(std::uint8_t(v & 0xff));
  out.push_back(std::uint8_t((v >> 8) & 0xff));
}

void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(std::uint8_t((v >> (8 * i)) & 0xff));
}

}  // namespace

bool ChangeTracker::continues(int width, int height, std::uint32_t since) const {
  return sequence_ != 0 && since == sequence_ && width == width_ && height == height_;
}

void ChangeTracker::forget() {
  sequence_ = 0;
  width_ = height_ = 0;
}

ChangeTracker::Update ChangeTracker::update(const std::uint8_t* pixels, int width, int height, int stride,
                                            std::uint32_t since) {
  const std::size_t rowBytes = std::size_t(width) * 4;
  auto keptRow = [&](int y) { return kept_.data() + std::size_t(y) * rowBytes; };
  auto next = [this] { return sequence_ == UINT32_MAX ? 1u : sequence_ + 1; };
  Update u;
  if (!continues(width, height, since)) {
    kept_.resize(rowBytes * std::size_t(height));
    for (int y = 0; y < height; ++y) std::memcpy(keptRow(y), pixels + std::size_t(y) * stride, rowBytes);
    width_ = width, height_ = height;
    u.rects.push_back({0, 0, width, height});
    u.whole = true;
    u.sequence = sequence_ = next();
    return u;
  }
  const int tilesX = (width + kTile - 1) / kTile, tilesY = (height + kTile - 1) / kTile;
  const std::size_t tileBytes = std::size_t(kTile) * 4;
  dirty_.assign(std::size_t(tilesX) * tilesY, 0);
  bool any = false;
  for (int y = 0; y < height; ++y) {
    const std::uint8_t* now = pixels + std::size_t(y) * stride;
    std::uint8_t* was = keptRow(y);
    if (std::memcmp(now, was, rowBytes) == 0) continue;  // most rows of a still desktop
    std::uint8_t* flags = &dirty_[std::size_t(y / kTile) * tilesX];
    for (int tx = 0; tx < tilesX; ++tx) {
      std::size_t at = tx * tileBytes, n = std::min(tileBytes, rowBytes - at);
      if (!flags[tx] && std::memcmp(now + at, was + at, n) != 0) flags[tx] = 1;
    }
    std::memcpy(was, now, rowBytes);
    any = true;
  }
  u.sequence = sequence_;
  if (!any) return u;
  u.rects = mergeTiles(dirty_, tilesX, tilesY, kTile, width, height);
  u.sequence = sequence_ = next();
  return u;
}

std::uint8_t* ChangeTracker::kept(int width, int height) {
  if (width != width_ || height != height_ || kept_.size() != std::size_t(width) * 4 * std::size_t(height)) return nullptr;
  return kept_.data();
}

const std::vector<std::uint8_t>& ChangeTracker::compare(const std::uint8_t* pixels, int width, int height,
                                                        int stride, std::span<const ChangeRect> areas) {
  const std::size_t rowBytes = std::size_t(width) * 4;
  const int tilesX = (width + kTile - 1) / kTile, tilesY = (height + kTile - 1) / kTile;
  if (width != width_ || height != height_ || kept_.size() != rowBytes * std::size_t(height)) {
    kept_.resize(rowBytes * std::size_t(height));
    for (int y = 0; y < height; ++y)
      std::memcpy(kept_.data() + std::size_t(y) * rowBytes, pixels + std::size_t(y) * stride, rowBytes);
    width_ = width, height_ = height;
    dirty_.assign(std::size_t(tilesX) * tilesY, 1);
    return dirty_;
  }
  dirty_.assign(std::size_t(tilesX) * tilesY, 0);
  // The tiles to look at: those that meet an area.
  std::vector<std::uint8_t> look(dirty_.size(), 0);
  for (const ChangeRect& a : areas) {
    int x0 = std::max(a.x, 0), y0 = std::max(a.y, 0);
    int x1 = std::min(a.x + a.width, width), y1 = std::min(a.y + a.height, height);
    if (x0 >= x1 || y0 >= y1) continue;
    for (int ty = y0 / kTile; ty <= (y1 - 1) / kTile; ++ty)
      for (int tx = x0 / kTile; tx <= (x1 - 1) / kTile; ++tx) look[std::size_t(ty) * tilesX + tx] = 1;
  }
  for (int ty = 0; ty < tilesY; ++ty) {
    const std::uint8_t* want = &look[std::size_t(ty) * tilesX];
    std::uint8_t* flags = &dirty_[std::size_t(ty) * tilesX];
    for (int tx = 0; tx < tilesX;) {
      if (!want[tx]) {
        ++tx;
        continue;
      }
      // A run of tiles to look at, compared row by row, tile by tile where a row differs.
      int end = tx;
      while (end < tilesX && want[end]) ++end;
      const std::size_t at = std::size_t(tx) * kTile * 4;
      const std::size_t n = std::min(std::size_t(end) * kTile * 4, rowBytes) - at;
      for (int y = ty * kTile; y < std::min((ty + 1) * kTile, height); ++y) {
        const std::uint8_t* now = pixels + std::size_t(y) * stride + at;
        std::uint8_t* was = kept_.data() + std::size_t(y) * rowBytes + at;
        if (std::memcmp(now, was, n) == 0) continue;
        for (int k = tx; k < end; ++k) {
          const std::size_t o = std::size_t(k - tx) * kTile * 4, m = std::min(std::size_t(kTile) * 4, n - o);
          if (!flags[k] && std::memcmp(now + o, was + o, m) != 0) flags[k] = 1;
        }
        std::memcpy(was, now, n);
      }
      tx = end;
    }
  }
  return dirty_;
}

std::vector<ChangeRect> mergeTiles(std::span<const std::uint8_t> dirty, int tilesX, int tilesY, int tile, int width,
                                   int height) {
  // Runs of changed tiles per row (in tiles), then runs with the same span in consecutive rows joined.
  struct Open {
    int x0, x1, y0, y1;
  };
  std::vector<Open> done, open;
  for (int ty = 0; ty < tilesY; ++ty) {
    std::vector<Open> runs;
    const std::uint8_t* row = &dirty[std::size_t(ty) * tilesX];
    for (int tx = 0; tx < tilesX;) {
      if (!row[tx]) {
        ++tx;
        continue;
      }
      int end = tx + 1;
      for (;;) {
        while (end < tilesX && row[end]) ++end;
        int gap = end;
        while (gap < tilesX && !row[gap] && gap - end < kBridgedGap) ++gap;
        if (gap < tilesX && row[gap] && gap > end) end = gap;
        else break;
      }
      runs.push_back({tx, end, ty, ty + 1});
      tx = end;
    }
    std::vector<Open> still;
    for (Open& r : runs) {
      auto same = std::find_if(open.begin(), open.end(), [&](const Open& o) { return o.x0 == r.x0 && o.x1 == r.x1; });
      if (same != open.end()) {
        r.y0 = same->y0;
        open.erase(same);
      }
      still.push_back(r);
    }
    done.insert(done.end(), open.begin(), open.end());
    open = std::move(still);
  }
  done.insert(done.end(), open.begin(), open.end());
  if (done.size() > ChangeTracker::kMostRects) {
    Open box = done.front();
    for (const Open& o : done)
      box = {std::min(box.x0, o.x0), std::max(box.x1, o.x1), std::min(box.y0, o.y0), std::max(box.y1, o.y1)};
    done = {box};
  }
  std::vector<ChangeRect> rects;
  for (const Open& o : done) {
    int x = o.x0 * tile, y = o.y0 * tile;
    rects.push_back({x, y, std::min(o.x1 * tile, width) - x, std::min(o.y1 * tile, height) - y});
  }
  std::sort(rects.begin(), rects.end(), [](const ChangeRect& a, const ChangeRect& b) {
    return a.y != b.y ? a.y < b.y : a.x < b.x;
  });
  return rects;
}

std::vector<std::uint8_t> changesAnswer(std::uint32_t sequence, int width, int height,
                                        std::span<const ChangeRect> rects,
                                        std::span<const std::vector<std::uint8_t>> jpegs) {
  std::vector<std::uint8_t> out;
  std::size_t total = kChangesHeaderBytes + rects.size() * kChangesRectBytes;
  for (const auto& j : jpegs) total += j.size();
  out.reserve(total);
  put32(out, sequence);
  put16(out, width);
  put16(out, height);
  put16(out, int(rects.size()));
  for (std::size_t i = 0; i < rects.size(); ++i) {
    put16(out, rects[i].x);
    put16(out, rects[i].y);
    put16(out, rects[i].width);
    put16(out, rects[i].height);
    put32(out, std::uint32_t(jpegs[i].size()));
  }
  for (const auto& j : jpegs) out.insert(out.end(), j.begin(), j.end());
  return out;
}

bool readChangesAnswer(std::span<const std::uint8_t> b, ChangesAnswer& out) {
  auto u16 = [&](std::size_t at) { return int(b[at] | b[at + 1] << 8); };
  auto u32 = [&](std::size_t at) { return std::uint32_t(u16(at)) | std::uint32_t(u16(at + 2)) << 16; };
  out = {};
  if (b.size() < kChangesHeaderBytes) return false;
  std::size_t count = std::size_t(u16(8)), at = kChangesHeaderBytes + count * kChangesRectBytes;
  if (b.size() < at) return false;
  ChangesAnswer a{u32(0), u16(4), u16(6), {}};
  for (std::size_t i = 0; i < count; ++i) {
    std::size_t o = kChangesHeaderBytes + i * kChangesRectBytes, bytes = u32(o + 8);
    if (b.size() - at < bytes) return false;
    a.parts.emplace_back(ChangeRect{u16(o), u16(o + 2), u16(o + 4), u16(o + 6)},
                         std::vector<std::uint8_t>(b.begin() + long(at), b.begin() + long(at + bytes)));
    at += bytes;
  }
  if (at != b.size()) return false;
  out = std::move(a);
  return true;
}

}  // namespace kv::desktop

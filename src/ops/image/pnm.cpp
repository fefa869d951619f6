// PNM, our own reader: P1/P4 bitmaps, P2/P5 gray maps and P3/P6 pixel maps,
// plain (text) or raw, any maxval up to 65535 (two big-endian bytes per raw
// sample above 255). A sample above maxval or missing data fails the image.
#include <cstdint>
#include <cstring>

#include "ops/image/formats.h"

namespace korvane_ep::image {

namespace {

bool is_space(uint8_t c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

struct Reader {
  std::span<const uint8_t> d;
  size_t pos = 0;

  // Skips whitespace and '#' comments (to the end of their line).
  void skip_blank() {
    while (pos < d.size()) {
      if (d[pos] == '#') {
        while (pos < d.size() && d[pos] != '\n' && d[pos] != '\r') ++pos;
      } else if (is_space(d[pos])) {
        ++pos;
      } else {
        return;
      }
    }
  }
  // A decimal number of at most `max`; nothing for anything else.
  std::optional<uint64_t> number(uint64_t max) {
    skip_blank();
    if (pos >= d.size() || d[pos] < '0' || d[pos] > '9') return std::nullopt;
    uint64_t v = 0;
    while (pos < d.size() && d[pos] >= '0' && d[pos] <= '9') {
      v = v * 10 + (d[pos++] - '0');
      if (v > max) return std::nullopt;
    }
    return v;
  }
  // A plain bitmap's sample is a single digit, whitespace optional.
  std::optional<uint64_t> bit() {
    skip_blank();
    if (pos >= d.size() || (d[pos] != '0' && d[pos] != '1')) return std::nullopt;
    return d[pos++] - '0';
  }
};

}  // namespace

Decoded decode_pnm(std::span<const uint8_t> data) {
  Reader r{data, 2};
  int kind = data[1] - '0';
  bool bitmap = kind == 1 || kind == 4;
  bool raw = kind >= 4;
  int channels = kind == 3 || kind == 6 ? 3 : 1;
  auto width = r.number(INT32_MAX);
  auto height = r.number(INT32_MAX);
  if (!width || !height) return r.pos >= data.size() ? Reason::truncated : Reason::corrupt;
  if (auto why = check_extent(*width, *height)) return *why;
  uint64_t maxval = 1;
  if (!bitmap) {
    auto m = r.number(65535);
    if (!m || *m == 0) return r.pos >= data.size() ? Reason::truncated : Reason::corrupt;
    maxval = *m;
  }
  // One whitespace byte separates the header from raw samples.
  if (raw) {
    if (r.pos >= data.size()) return Reason::truncated;
    if (!is_space(data[r.pos])) return Reason::corrupt;
    ++r.pos;
  }
  uint64_t pixels = *width * *height;
  size_t sample_bytes = maxval > 255 ? 2 : 1;
  if (kind == 4) {
    uint64_t row_bytes = (*width + 7) / 8;
    if (row_bytes * *height > data.size() - r.pos) return Reason::truncated;
  } else if (raw && pixels * channels * sample_bytes > data.size() - r.pos) {
    return Reason::truncated;
  } else if (!raw && pixels * channels > data.size() - r.pos) {
    return Reason::truncated;  // a plain sample takes a byte at least
  }
  RgbImage img;
  if (auto why = allocate_rgb(img, *width, *height)) return *why;
  uint8_t* out = img.pixels.data();
  const uint8_t* raw_at = data.data() + r.pos;
  for (uint64_t y = 0; y < *height; ++y) {
    for (uint64_t x = 0; x < *width; ++x, out += 3) {
      for (int c = 0; c < channels; ++c) {
        uint64_t v = 0;
        if (kind == 4) {
          const uint8_t* row = raw_at + y * ((*width + 7) / 8);
          v = (row[x / 8] >> (7 - x % 8)) & 1;
        } else if (raw) {
          v = sample_bytes == 2 ? (uint64_t{raw_at[0]} << 8 | raw_at[1]) : raw_at[0];
          raw_at += sample_bytes;
        } else {
          auto s = kind == 1 ? r.bit() : r.number(65535);
          if (!s) return r.pos >= data.size() ? Reason::truncated : Reason::corrupt;
          v = *s;
        }
        if (v > maxval) return Reason::corrupt;
        // In a bitmap 1 is black.
        out[c] = bitmap ? (v ? 0 : 255)
                        : scale_to_8(static_cast<uint32_t>(v), static_cast<uint32_t>(maxval));
      }
      if (channels == 1) out[1] = out[2] = out[0];
    }
  }
  return img;
}

}  // namespace korvane_ep::image

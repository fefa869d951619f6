// BMP, our own reader: Windows and OS/2 headers, 1/4/8-bit palettes, 16- and
// 32-bit pixels (plain or with bit-field masks) and 24-bit pixels, bottom-up
// or top-down. Compressed (RLE, embedded JPEG/PNG) files are not decoded.
// Every offset and size comes from the file and is checked against it.
#include <array>
#include <bit>
#include <cstring>

#include "ops/image/formats.h"

namespace korvane_ep::image {

namespace {

constexpr uint32_t kRgb = 0, kBitFields = 3, kAlphaBitFields = 6;
constexpr size_t kFileHeader = 14;

uint16_t u16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t u32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// One colour channel of a packed pixel: its mask, shift and width.
struct Field {
  uint32_t mask = 0;
  int shift = 0;
  uint32_t max = 0;

  static Field of(uint32_t mask) {
    if (mask == 0) return {};
    int shift = std::countr_zero(mask);
    uint32_t bits = mask >> shift;
    // A mask must be one contiguous run of bits.
    if ((bits & (bits + 1)) != 0) return {};
    // Channels wider than 16 bits are read from their top 16.
    int width = std::popcount(bits);
    if (width > 16) {
      shift += width - 16;
      bits = 0xFFFF;
    }
    return {mask, shift, bits};
  }
  uint8_t read(uint32_t px) const {
    return max == 0 ? 0 : scale_to_8(static_cast<uint32_t>((px & mask) >> shift), max);
  }
};

struct Layout {
  uint64_t width = 0, height = 0;
  bool top_down = false;
  uint32_t bpp = 0;
  std::array<Field, 3> fields;  // r, g, b for 16 and 32 bits
  const uint8_t* palette = nullptr;
  uint32_t palette_size = 0;
  uint32_t palette_stride = 4;
  uint64_t pixel_offset = 0;
};

// The layout, or the reason the header gives none.
std::optional<Reason> read_layout(std::span<const uint8_t> d, Layout& l) {
  constexpr auto kCorrupt = Reason::corrupt;
  if (d.size() < kFileHeader + 12) return Reason::truncated;
  l.pixel_offset = u32(&d[10]);
  const uint8_t* h = &d[kFileHeader];
  uint32_t header = u32(h);
  if (header < 12) return kCorrupt;
  if (header > d.size() - kFileHeader) return Reason::truncated;
  uint32_t compression = kRgb, colours = 0;
  if (header == 12) {  // OS/2 core header: 16-bit dimensions, 3-byte palette entries
    l.width = u16(h + 4);
    l.height = u16(h + 6);
    if (u16(h + 8) != 1) return kCorrupt;
    l.bpp = u16(h + 10);
    l.palette_stride = 3;
  } else {
    if (header < 40) return kCorrupt;
    auto w = static_cast<int32_t>(u32(h + 4));
    auto ht = static_cast<int32_t>(u32(h + 8));
    if (w <= 0 || ht == 0 || ht == INT32_MIN || u16(h + 12) != 1) return kCorrupt;
    l.width = static_cast<uint64_t>(w);
    l.top_down = ht < 0;
    l.height = static_cast<uint64_t>(ht < 0 ? -static_cast<int64_t>(ht) : ht);
    l.bpp = u16(h + 14);
    compression = u32(h + 16);
    colours = u32(h + 32);
  }
  if (auto why = check_extent(l.width, l.height)) return why;
  uint64_t masks_at = kFileHeader + header;
  if (compression == kBitFields || compression == kAlphaBitFields) {
    if (l.bpp != 16 && l.bpp != 32) return kCorrupt;
    // The masks sit inside a V2+ header, else right after the 40-byte one.
    size_t at = header >= 52 ? kFileHeader + 40 : masks_at;
    if (header < 52) masks_at += compression == kAlphaBitFields ? 16 : 12;
    if (at + 12 > d.size()) return Reason::truncated;
    for (size_t c = 0; c < 3; ++c) l.fields[c] = Field::of(u32(&d[at + 4 * c]));
  } else if (compression != kRgb) {
    return Reason::unsupported;  // RLE, embedded JPEG or PNG
  } else if (l.bpp == 16) {
    l.fields = {Field::of(0x7C00), Field::of(0x03E0), Field::of(0x001F)};
  } else if (l.bpp == 32) {
    l.fields = {Field::of(0x00FF0000), Field::of(0x0000FF00), Field::of(0x000000FF)};
  }
  if (l.bpp == 1 || l.bpp == 4 || l.bpp == 8) {
    uint32_t full = 1u << l.bpp;
    l.palette_size = colours == 0 || colours > full ? full : colours;
    if (masks_at + uint64_t{l.palette_size} * l.palette_stride > d.size()) {
      return Reason::truncated;
    }
    l.palette = &d[masks_at];
  } else if (l.bpp != 16 && l.bpp != 24 && l.bpp != 32) {
    return kCorrupt;
  }
  return std::nullopt;
}

// Writes one row; false on a palette index the palette does not hold.
bool read_row(const Layout& l, const uint8_t* src, uint8_t* out) {
  for (uint64_t x = 0; x < l.width; ++x, out += 3) {
    if (l.bpp <= 8) {
      uint64_t bit = x * l.bpp;
      uint32_t shift = 8 - l.bpp - static_cast<uint32_t>(bit % 8);
      uint32_t index = (src[bit / 8] >> shift) & ((1u << l.bpp) - 1);
      if (index >= l.palette_size) return false;
      const uint8_t* entry = l.palette + size_t{index} * l.palette_stride;  // b, g, r
      out[0] = entry[2];
      out[1] = entry[1];
      out[2] = entry[0];
    } else if (l.bpp == 24) {
      const uint8_t* p = src + x * 3;  // b, g, r
      out[0] = p[2];
      out[1] = p[1];
      out[2] = p[0];
    } else {
      uint32_t px = l.bpp == 16 ? u16(src + x * 2) : u32(src + x * 4);
      for (size_t c = 0; c < 3; ++c) out[c] = l.fields[c].read(px);
    }
  }
  return true;
}

}  // namespace

Decoded decode_bmp(std::span<const uint8_t> data) {
  Layout l;
  if (auto why = read_layout(data, l)) return *why;
  // Rows are padded to 4 bytes; all of them must be present.
  uint64_t stride = (l.width * l.bpp + 31) / 32 * 4;
  if (l.pixel_offset > data.size() || stride * l.height > data.size() - l.pixel_offset) {
    return Reason::truncated;
  }
  RgbImage img;
  if (auto why = allocate_rgb(img, l.width, l.height)) return *why;
  for (uint64_t y = 0; y < l.height; ++y) {
    uint64_t row = l.top_down ? y : l.height - 1 - y;
    const uint8_t* src = data.data() + l.pixel_offset + row * stride;
    if (!read_row(l, src, img.pixels.data() + y * l.width * 3)) return Reason::corrupt;
  }
  return img;
}

}  // namespace korvane_ep::image

// PNG through libspng: error codes only (no longjmp, no printing), with its
// image and chunk limits set and every CRC checked.
#include <spng.h>

#include <algorithm>
#include <iterator>
#include <memory>
#include <vector>

#include "ops/image/formats.h"

namespace korvane_ep::image {

namespace {

struct CtxFree {
  void operator()(spng_ctx* c) const { spng_ctx_free(c); }
};

// Ancillary chunks (text, ICC profiles) are cached whole; keep them small.
constexpr size_t kMaxChunkBytes = size_t{1} << 24;
constexpr size_t kMaxChunkCacheBytes = size_t{1} << 26;
// libspng's own bound on either dimension.
constexpr uint32_t kMaxDim = 0x7FFFFFFF;
// Deflate packs at most about 1032 bytes into one.
constexpr uint64_t kMaxDeflateRatio = 1032;

// The codes of data that ends early; any other is corrupt data.
Reason reason_of(int rc) {
  const bool short_data =
      rc == SPNG_IO_EOF || rc == SPNG_EOF || rc == SPNG_EIO || rc == SPNG_EIDAT_TOO_SHORT;
  return short_data ? Reason::truncated : Reason::corrupt;
}

uint64_t samples_per_pixel(uint8_t colour_type) {
  switch (colour_type) {
    case SPNG_COLOR_TYPE_TRUECOLOR:
      return 3;
    case SPNG_COLOR_TYPE_GRAYSCALE_ALPHA:
      return 2;
    case SPNG_COLOR_TYPE_TRUECOLOR_ALPHA:
      return 4;
    default:
      return 1;
  }
}

// The image's filtered rows need at least this many bytes of compressed data.
bool data_can_hold(const spng_ihdr& h, size_t data_bytes) {
  const uint64_t row_bits = uint64_t{h.width} * samples_per_pixel(h.color_type) * h.bit_depth;
  const uint64_t raw = (row_bits + 7) / 8 * h.height;
  return raw / kMaxDeflateRatio <= data_bytes;
}

// 16-bit samples decoded as RGBA16, reduced by the shared rule.
std::optional<Reason> decode_16(spng_ctx* c, RgbImage& img) {
  const size_t n = size_t{img.width} * img.height;
  size_t size = 0;
  if (int rc = spng_decoded_image_size(c, SPNG_FMT_RGBA16, &size)) return reason_of(rc);
  if (size != n * 8) return Reason::corrupt;
  std::vector<uint16_t> wide(n * 4);
  if (int rc = spng_decode_image(c, wide.data(), size, SPNG_FMT_RGBA16, 0)) return reason_of(rc);
  uint8_t* out = img.pixels.data();
  for (size_t i = 0; i < n; ++i) {
    for (int k = 0; k < 3; ++k) *out++ = scale_to_8(wide[4 * i + k], 65535);
  }
  return std::nullopt;
}

std::optional<Reason> decode_8(spng_ctx* c, RgbImage& img) {
  size_t size = 0;
  if (int rc = spng_decoded_image_size(c, SPNG_FMT_RGB8, &size)) return reason_of(rc);
  if (size != img.pixels.size()) return Reason::corrupt;
  if (int rc = spng_decode_image(c, img.pixels.data(), size, SPNG_FMT_RGB8, 0)) {
    return reason_of(rc);
  }
  return std::nullopt;
}

}  // namespace

Decoded decode_png(std::span<const uint8_t> data) {
  std::unique_ptr<spng_ctx, CtxFree> ctx(spng_ctx_new(0));
  if (!ctx) return Reason::over_budget;
  spng_ctx* c = ctx.get();
  if (spng_set_image_limits(c, kMaxDim, kMaxDim) != 0 ||
      spng_set_chunk_limits(c, kMaxChunkBytes, kMaxChunkCacheBytes) != 0 ||
      spng_set_crc_action(c, SPNG_CRC_ERROR, SPNG_CRC_ERROR) != 0 ||
      spng_set_png_buffer(c, data.data(), data.size()) != 0) {
    return Reason::corrupt;
  }
  spng_ihdr ihdr{};
  if (int rc = spng_get_ihdr(c, &ihdr)) return reason_of(rc);
  const bool wide = ihdr.bit_depth == 16;
  // A header whose image the data cannot hold is refused before allocating.
  if (auto why = check_extent(ihdr.width, ihdr.height, wide ? 11 : 3)) return *why;
  if (!data_can_hold(ihdr, data.size())) return Reason::truncated;
  RgbImage img;
  if (auto why = allocate_rgb(img, ihdr.width, ihdr.height)) return *why;
  // Gray is replicated, alpha and tRNS are dropped.
  if (auto why = wide ? decode_16(c, img) : decode_8(c, img)) return *why;
  // Asking for a chunk that may follow the image data reads (and checks) the
  // chunks up to IEND; the library stops short of IEND's CRC, so the whole
  // IEND chunk, whose bytes never vary, must be present as well.
  spng_time time{};
  int rest = spng_get_time(c, &time);
  if (rest != 0 && rest != SPNG_ECHUNKAVAIL) return reason_of(rest);
  static constexpr uint8_t kIend[] = {0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xAE, 0x42, 0x60, 0x82};
  if (std::search(data.begin(), data.end(), std::begin(kIend), std::end(kIend)) == data.end()) {
    return Reason::truncated;
  }
  return img;
}

}  // namespace korvane_ep::image

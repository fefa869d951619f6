// PNG through libspng: error codes only (no longjmp, no printing), with its
// image and chunk limits set and every CRC checked.
#include <spng.h>

#include <algorithm>
#include <iterator>
#include <memory>

#include "ops/image/formats.h"

namespace korvane_ep::image {

namespace {

struct CtxFree {
  void operator()(spng_ctx* c) const { spng_ctx_free(c); }
};

// Ancillary chunks (text, ICC profiles) are cached whole; keep them small.
constexpr size_t kMaxChunkBytes = size_t{1} << 24;
constexpr size_t kMaxChunkCacheBytes = size_t{1} << 26;

}  // namespace

std::optional<RgbImage> decode_png(std::span<const uint8_t> data) {
  std::unique_ptr<spng_ctx, CtxFree> ctx(spng_ctx_new(0));
  if (!ctx) return std::nullopt;
  spng_ctx* c = ctx.get();
  if (spng_set_image_limits(c, kMaxPixels, kMaxPixels) != 0 ||
      spng_set_chunk_limits(c, kMaxChunkBytes, kMaxChunkCacheBytes) != 0 ||
      spng_set_crc_action(c, SPNG_CRC_ERROR, SPNG_CRC_ERROR) != 0 ||
      spng_set_png_buffer(c, data.data(), data.size()) != 0) {
    return std::nullopt;
  }
  spng_ihdr ihdr{};
  if (spng_get_ihdr(c, &ihdr) != 0) return std::nullopt;
  RgbImage img;
  if (!allocate_rgb(img, ihdr.width, ihdr.height)) return std::nullopt;
  size_t size = 0;
  if (spng_decoded_image_size(c, SPNG_FMT_RGB8, &size) != 0 || size != img.pixels.size()) {
    return std::nullopt;
  }
  // Gray is replicated, alpha and tRNS are dropped, 16-bit samples are
  // reduced to 8 bits.
  if (spng_decode_image(c, img.pixels.data(), size, SPNG_FMT_RGB8, 0) != 0) return std::nullopt;
  // Asking for a chunk that may follow the image data reads (and checks) the
  // chunks up to IEND; the library stops short of IEND's CRC, so the whole
  // IEND chunk, whose bytes never vary, must be present as well.
  spng_time time{};
  int rest = spng_get_time(c, &time);
  if (rest != 0 && rest != SPNG_ECHUNKAVAIL) return std::nullopt;
  static constexpr uint8_t kIend[] = {0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xAE, 0x42, 0x60, 0x82};
  if (std::search(data.begin(), data.end(), std::begin(kIend), std::end(kIend)) == data.end()) {
    return std::nullopt;
  }
  return img;
}

}  // namespace korvane_ep::image

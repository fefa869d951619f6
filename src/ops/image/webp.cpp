// WebP through libwebp's one-shot decoder into our own buffer; animated files
// are not decoded.
#include <webp/decode.h>

#include "ops/image/formats.h"

namespace korvane_ep::image {

Decoded decode_webp(std::span<const uint8_t> data) {
  WebPBitstreamFeatures features{};
  const VP8StatusCode rc = WebPGetFeatures(data.data(), data.size(), &features);
  if (rc != VP8_STATUS_OK) {
    return rc == VP8_STATUS_NOT_ENOUGH_DATA ? Reason::truncated : Reason::corrupt;
  }
  if (features.has_animation) return Reason::unsupported;
  if (features.width <= 0 || features.height <= 0) return Reason::corrupt;
  RgbImage img;
  if (auto why = allocate_rgb(img, static_cast<uint64_t>(features.width),
                              static_cast<uint64_t>(features.height))) {
    return *why;
  }
  // Alpha, when present, is dropped by decoding to RGB.
  if (WebPDecodeRGBInto(data.data(), data.size(), img.pixels.data(), img.pixels.size(),
                        features.width * 3) == nullptr) {
    return Reason::corrupt;
  }
  return img;
}

}  // namespace korvane_ep::image

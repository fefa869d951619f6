// WebP through libwebp's one-shot decoder into our own buffer; animated files
// are not decoded.
#include <webp/decode.h>

#include "ops/image/formats.h"

namespace korvane_ep::image {

std::optional<RgbImage> decode_webp(std::span<const uint8_t> data) {
  WebPBitstreamFeatures features{};
  if (WebPGetFeatures(data.data(), data.size(), &features) != VP8_STATUS_OK ||
      features.has_animation || features.width <= 0 || features.height <= 0) {
    return std::nullopt;
  }
  RgbImage img;
  if (!allocate_rgb(img, static_cast<uint64_t>(features.width),
                    static_cast<uint64_t>(features.height))) {
    return std::nullopt;
  }
  // Alpha, when present, is dropped by decoding to RGB.
  if (WebPDecodeRGBInto(data.data(), data.size(), img.pixels.data(), img.pixels.size(),
                        features.width * 3) == nullptr) {
    return std::nullopt;
  }
  return img;
}

}  // namespace korvane_ep::image

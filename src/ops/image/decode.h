// The one narrow interface over the image libraries: encoded bytes in, 8-bit
// RGB out, or nothing. A decoder is chosen by the data's leading bytes; every
// failure (unknown signature, a library error or warning, truncated data, a
// header beyond the pixel budget) is the same empty answer.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace korvane_ep::image {

// Row-major, height rows of width pixels of 3 bytes (r, g, b).
struct RgbImage {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> pixels;
};

// The largest image any decoder accepts, checked against the header before
// anything is allocated (about 96 MiB of RGB output).
inline constexpr uint64_t kMaxPixels = uint64_t{1} << 25;

// PNG, JPEG, TIFF, WebP, BMP or PNM, by signature.
std::optional<RgbImage> decode_image(std::span<const uint8_t> data);
// A JPEG 2000 codestream or JP2 file, through OpenJPEG.
std::optional<RgbImage> decode_jpeg2000(std::span<const uint8_t> data);

}  // namespace korvane_ep::image

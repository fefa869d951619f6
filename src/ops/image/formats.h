// The per-format decoders behind decode.h, and what they share. Each one is
// handed only data whose signature it recognises, must not throw from a
// library callback, and returns the reason on any failure.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "ops/image/decode.h"

namespace korvane_ep::image {

// Sizes img for width x height RGB pixels; the reason (nothing allocated)
// when a dimension is zero or the image fails check_extent.
std::optional<Reason> allocate_rgb(RgbImage& img, uint64_t width, uint64_t height);
// None when neither dimension is zero and width x height pixels of
// bytes_per_pixel bytes (the RGB result, 3, unless a decoder needs more at
// once) fit the memory budget; else corrupt (a zero dimension) or over_budget.
std::optional<Reason> check_extent(uint64_t width, uint64_t height, uint64_t bytes_per_pixel = 3);
// A sample in [0, max_value] (max_value 1 to 65535) scaled to [0, 255],
// rounding to nearest; values above max_value read as max_value. Every
// decoder reduces wider samples by this one rule.
uint8_t scale_to_8(uint32_t value, uint32_t max_value);

Decoded decode_png(std::span<const uint8_t> data);
Decoded decode_jpeg(std::span<const uint8_t> data);
Decoded decode_tiff(std::span<const uint8_t> data);
Decoded decode_webp(std::span<const uint8_t> data);
Decoded decode_bmp(std::span<const uint8_t> data);
Decoded decode_pnm(std::span<const uint8_t> data);
Decoded decode_j2k(std::span<const uint8_t> data, bool jp2_container);

}  // namespace korvane_ep::image

// The per-format decoders behind decode.h, and what they share. Each one is
// handed only data whose signature it recognises, must not throw from a
// library callback, and returns nothing on any failure.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "ops/image/decode.h"

namespace korvane_ep::image {

// Sizes img for width x height RGB pixels; false (nothing allocated) when a
// dimension is zero or the image exceeds kMaxPixels.
bool allocate_rgb(RgbImage& img, uint64_t width, uint64_t height);
// True when width x height pixels are within kMaxPixels and neither is zero.
bool within_budget(uint64_t width, uint64_t height);
// A sample in [0, max_value] (max_value 1 to 65535) scaled to [0, 255],
// rounding to nearest; values above max_value read as max_value.
uint8_t scale_to_8(uint32_t value, uint32_t max_value);

std::optional<RgbImage> decode_png(std::span<const uint8_t> data);
std::optional<RgbImage> decode_jpeg(std::span<const uint8_t> data);
std::optional<RgbImage> decode_tiff(std::span<const uint8_t> data);
std::optional<RgbImage> decode_webp(std::span<const uint8_t> data);
std::optional<RgbImage> decode_bmp(std::span<const uint8_t> data);
std::optional<RgbImage> decode_pnm(std::span<const uint8_t> data);
std::optional<RgbImage> decode_j2k(std::span<const uint8_t> data, bool jp2_container);

}  // namespace korvane_ep::image

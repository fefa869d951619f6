// The one narrow interface over the image libraries: encoded bytes in, 8-bit
// RGB out, or the reason there is none. A decoder is chosen by the data's
// leading bytes; a header beyond the memory budget is refused before anything
// is allocated.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace korvane_ep::image {

// Row-major, height rows of width pixels of 3 bytes (r, g, b).
struct RgbImage {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> pixels;
};

// Why an image was not decoded.
enum class Reason {
  unrecognised,  // no decoder knows the signature
  truncated,  // the data ends before the image does
  over_budget,  // the decoded image would not fit the memory budget
  unsupported,  // a valid form no decoder here reads
  corrupt,  // anything else the library refused
};

// "truncated data", "over the memory budget", ... for log lines.
const char* reason_text(Reason r);

// An image, or the reason there is none; `format` names the decoder that
// tried ("PNG", "JPEG", ...; null when none recognised the data).
struct Decoded {
  Decoded(RgbImage img) : image(std::move(img)) {}
  Decoded(Reason r) : reason(r) {}
  std::optional<RgbImage> image;
  Reason reason = Reason::corrupt;
  const char* format = nullptr;
  explicit operator bool() const { return image.has_value(); }
};

// PNG, JPEG, TIFF, WebP, BMP or PNM, by signature.
Decoded decode_image(std::span<const uint8_t> data);
// A JPEG 2000 codestream or JP2 file, through OpenJPEG.
Decoded decode_jpeg2000(std::span<const uint8_t> data);

}  // namespace korvane_ep::image

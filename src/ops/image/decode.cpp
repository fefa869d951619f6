// Signature dispatch and the pixel budget shared by every decoder.
#include "ops/image/decode.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>

#include "engine/memory_budget.h"
#include "ops/image/formats.h"

namespace korvane_ep::image {

namespace {

using Decoder = Decoded (*)(std::span<const uint8_t>);

// The size test runs first, so memcmp never reads past the end: a 4-byte magic at offset 8 needs
// at least 12 bytes, and shorter data simply does not match.
bool starts_with(std::span<const uint8_t> data, std::span<const uint8_t> magic, size_t at = 0) {
  return data.size() >= at + magic.size() &&
         std::memcmp(data.data() + at, magic.data(), magic.size()) == 0;
}

bool is_png(std::span<const uint8_t> d) {
  static constexpr uint8_t kMagic[] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  return starts_with(d, kMagic);
}
bool is_jpeg(std::span<const uint8_t> d) {
  static constexpr uint8_t kMagic[] = {0xFF, 0xD8, 0xFF};
  return starts_with(d, kMagic);
}
bool is_tiff(std::span<const uint8_t> d) {
  // Classic TIFF (42) and BigTIFF (43), either byte order.
  static constexpr uint8_t kLe[] = {'I', 'I', 42, 0}, kBe[] = {'M', 'M', 0, 42};
  static constexpr uint8_t kBigLe[] = {'I', 'I', 43, 0}, kBigBe[] = {'M', 'M', 0, 43};
  return starts_with(d, kLe) || starts_with(d, kBe) || starts_with(d, kBigLe) ||
         starts_with(d, kBigBe);
}
bool is_webp(std::span<const uint8_t> d) {
  static constexpr uint8_t kRiff[] = {'R', 'I', 'F', 'F'}, kWebp[] = {'W', 'E', 'B', 'P'};
  // Bytes 4 to 7 hold the RIFF chunk size, which differs per file, so they are skipped.
  return starts_with(d, kRiff) && starts_with(d, kWebp, 8);
}
bool is_bmp(std::span<const uint8_t> d) {
  static constexpr uint8_t kMagic[] = {'B', 'M'};
  return starts_with(d, kMagic);
}
// Two characters make a weak signature, so whitespace or a '#' comment must follow the digit; "P6"
// alone is not recognised.
bool is_pnm(std::span<const uint8_t> d) {
  return d.size() >= 3 && d[0] == 'P' && d[1] >= '1' && d[1] <= '6' &&
         (d[2] == ' ' || d[2] == '\t' || d[2] == '\n' || d[2] == '\r' || d[2] == '#');
}
bool is_j2k(std::span<const uint8_t> d) {
  static constexpr uint8_t kMagic[] = {0xFF, 0x4F, 0xFF, 0x51};  // SOC then SIZ
  return starts_with(d, kMagic);
}
bool is_jp2(std::span<const uint8_t> d) {
  static constexpr uint8_t kMagic[] = {0, 0, 0, 0x0C, 'j', 'P', ' ', ' ', 0x0D, 0x0A, 0x87, 0x0A};
  return starts_with(d, kMagic);
}

struct Format {
  const char* name;
  bool (*recognises)(std::span<const uint8_t>);
  Decoder decode;
};

// The first match wins. No two of these signatures can match the same data, so the order of rows
// does not affect the result.
constexpr Format kFormats[] = {
    {"PNG", is_png, decode_png},    {"JPEG", is_jpeg, decode_jpeg}, {"TIFF", is_tiff, decode_tiff},
    {"WebP", is_webp, decode_webp}, {"BMP", is_bmp, decode_bmp},    {"PNM", is_pnm, decode_pnm},
};

// Allocation failure inside a decoder is one more image over the budget.
template <typename F>
Decoded guarded(const char* format, F&& decode) {
  // The inner lambda gives the normal and the bad_alloc path one exit, so a failed decode is
  // labelled with its format too. Other exceptions pass through.
  Decoded d = [&]() -> Decoded {
    try {
      return decode();
    } catch (const std::bad_alloc&) {
      return Reason::over_budget;
    }
  }();
  d.format = format;
  return d;
}

}  // namespace

const char* reason_text(Reason r) {
  switch (r) {
    case Reason::unrecognised:
      return "not a recognised image format";
    case Reason::truncated:
      return "truncated data";
    case Reason::over_budget:
      return "over the memory budget";
    case Reason::unsupported:
      return "unsupported form";
    case Reason::corrupt:
      break;
  }
  return "corrupt data";
}

// Dividing the budget avoids overflow: width * height is only formed once width <= budget / height
// holds. With a budget of 1000 and 3 bytes per pixel, 20x10 passes (200 <= 333) and 40x10 does
// not. The zero test must stay first, as height is a divisor; bytes_per_pixel must not be 0.
std::optional<Reason> check_extent(uint64_t width, uint64_t height, uint64_t bytes_per_pixel) {
  if (width == 0 || height == 0) return Reason::corrupt;
  const uint64_t budget = memory_budget();
  if (width > budget / height || width * height > budget / bytes_per_pixel) {
    return Reason::over_budget;
  }
  return std::nullopt;
}

std::optional<Reason> allocate_rgb(RgbImage& img, uint64_t width, uint64_t height) {
  if (auto why = check_extent(width, height)) return why;
  // The result's dims are MLX's signed 32-bit ones.
  if (width > INT32_MAX || height > INT32_MAX) return Reason::over_budget;
  img.width = static_cast<uint32_t>(width);
  img.height = static_cast<uint32_t>(height);
  // A bad_alloc thrown here is turned into over_budget by guarded().
  img.pixels.assign(static_cast<size_t>(width * height * 3), 0);
  return std::nullopt;
}

// Clamps, then rounds to nearest by adding half the divisor: 16 of 31 gives (4080 + 15) / 31 =
// 132. max_value must not be 0, and up to 65535 the product fits 32 bits.
uint8_t scale_to_8(uint32_t value, uint32_t max_value) {
  if (max_value == 255) return static_cast<uint8_t>(std::min(value, 255u));
  uint32_t v = std::min(value, max_value);
  return static_cast<uint8_t>((v * 255u + max_value / 2) / max_value);
}

// The signature settles the choice: if the chosen decoder fails, its reason is returned and no
// other decoder is tried.
Decoded decode_image(std::span<const uint8_t> data) {
  for (const Format& f : kFormats) {
    if (f.recognises(data)) return guarded(f.name, [&] { return f.decode(data); });
  }
  return Reason::unrecognised;
}

// Kept apart from kFormats, so decode_image reports JPEG 2000 data as unrecognised. The flag tells
// decode_j2k whether the codestream is wrapped in a JP2 file.
Decoded decode_jpeg2000(std::span<const uint8_t> data) {
  if (is_j2k(data)) return guarded("JPEG 2000", [&] { return decode_j2k(data, false); });
  if (is_jp2(data)) return guarded("JPEG 2000", [&] { return decode_j2k(data, true); });
  return Reason::unrecognised;
}

}  // namespace korvane_ep::image

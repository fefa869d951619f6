// JPEG through TurboJPEG: errors and warnings come back as a return code (the
// library keeps its own longjmp inside its C frames and formats messages into
// the handle, never to stderr); a warning stops decoding, and progressive
// images are held to the library's scan limit. CMYK and YCCK images are
// decoded to CMYK and converted to RGB here.
#include <turbojpeg.h>

#include <cstring>
#include <memory>
#include <vector>

#include "ops/image/formats.h"

namespace korvane_ep::image {

namespace {

struct HandleFree {
  void operator()(void* h) const { tjDestroy(h); }
};

// The accurate integer IDCT and fancy upsampling: libjpeg's own defaults.
constexpr int kFlags = TJFLAG_ACCURATEDCT | TJFLAG_STOPONWARNING | TJFLAG_LIMITSCANS;

// What the markers before the first scan say.
struct Markers {
  bool adobe = false;  // an Adobe APP14 segment: CMYK is stored inverted
  bool arithmetic = false;  // arithmetic-coded frame
};

Markers read_markers(std::span<const uint8_t> d) {
  Markers m;
  size_t pos = 2;
  while (pos + 4 <= d.size() && d[pos] == 0xFF) {
    const uint8_t marker = d[pos + 1];
    if (marker == 0xDA || marker == 0xD9) break;  // SOS, EOI
    const size_t len = size_t{d[pos + 2]} << 8 | d[pos + 3];
    if (len < 2) break;
    if (marker == 0xEE && len >= 7 && pos + 9 <= d.size() &&
        std::memcmp(d.data() + pos + 4, "Adobe", 5) == 0) {
      m.adobe = true;
    }
    // SOF9-SOF11, SOF13-SOF15.
    if (marker >= 0xC9 && marker <= 0xCF && marker != 0xCC) m.arithmetic = true;
    pos += 2 + len;
  }
  return m;
}

// A Huffman-coded scan spends at least one bit on every 8 x 8 block of the
// full-size component.
bool data_can_hold(std::span<const uint8_t> d, const Markers& m, uint64_t w, uint64_t h) {
  if (m.arithmetic) return true;
  return ((w + 7) / 8) * ((h + 7) / 8) / 8 <= d.size();
}

Reason failure_of(void* handle) {
  const char* text = tjGetErrorStr2(handle);
  if (text != nullptr && std::strstr(text, "Premature end") != nullptr) return Reason::truncated;
  return Reason::corrupt;
}

// CMYK samples to RGB: Adobe files store them inverted (255 = no ink).
void cmyk_to_rgb(const std::vector<uint8_t>& cmyk, bool inverted, uint8_t* out) {
  const size_t n = cmyk.size() / 4;
  for (size_t i = 0; i < n; ++i) {
    uint32_t c = cmyk[4 * i], m = cmyk[4 * i + 1], y = cmyk[4 * i + 2], k = cmyk[4 * i + 3];
    if (!inverted) {
      c = 255 - c, m = 255 - m, y = 255 - y, k = 255 - k;
    }
    *out++ = static_cast<uint8_t>((c * k + 127) / 255);
    *out++ = static_cast<uint8_t>((m * k + 127) / 255);
    *out++ = static_cast<uint8_t>((y * k + 127) / 255);
  }
}

}  // namespace

Decoded decode_jpeg(std::span<const uint8_t> data) {
  std::unique_ptr<void, HandleFree> handle(tjInitDecompress());
  if (!handle) return Reason::over_budget;
  int width = 0, height = 0, subsampling = 0, colorspace = 0;
  if (tjDecompressHeader3(handle.get(), data.data(), data.size(), &width, &height, &subsampling,
                          &colorspace) != 0) {
    return failure_of(handle.get());
  }
  if (width <= 0 || height <= 0) return Reason::corrupt;
  const uint64_t w = static_cast<uint64_t>(width), h = static_cast<uint64_t>(height);
  const bool cmyk = colorspace == TJCS_CMYK || colorspace == TJCS_YCCK;
  if (auto why = check_extent(w, h, cmyk ? 7 : 3)) return *why;
  const Markers markers = read_markers(data);
  if (!data_can_hold(data, markers, w, h)) return Reason::truncated;
  RgbImage img;
  if (auto why = allocate_rgb(img, w, h)) return *why;
  if (!cmyk) {
    if (tjDecompress2(handle.get(), data.data(), data.size(), img.pixels.data(), width, width * 3,
                      height, TJPF_RGB, kFlags) != 0) {
      return failure_of(handle.get());
    }
    return img;
  }
  std::vector<uint8_t> samples(static_cast<size_t>(w * h * 4));
  if (tjDecompress2(handle.get(), data.data(), data.size(), samples.data(), width, width * 4,
                    height, TJPF_CMYK, kFlags) != 0) {
    return failure_of(handle.get());
  }
  cmyk_to_rgb(samples, markers.adobe, img.pixels.data());
  return img;
}

}  // namespace korvane_ep::image

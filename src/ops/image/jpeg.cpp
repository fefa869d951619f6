// JPEG through TurboJPEG: errors and warnings come back as a return code (the
// library keeps its own longjmp inside its C frames and formats messages into
// the handle, never to stderr); a warning stops decoding, and progressive
// images are held to the library's scan limit.
#include <turbojpeg.h>

#include <memory>

#include "ops/image/formats.h"

namespace korvane_ep::image {

namespace {

struct HandleFree {
  void operator()(void* h) const { tjDestroy(h); }
};

// The accurate integer IDCT and fancy upsampling: libjpeg's own defaults.
constexpr int kFlags = TJFLAG_ACCURATEDCT | TJFLAG_STOPONWARNING | TJFLAG_LIMITSCANS;

}  // namespace

std::optional<RgbImage> decode_jpeg(std::span<const uint8_t> data) {
  std::unique_ptr<void, HandleFree> handle(tjInitDecompress());
  if (!handle) return std::nullopt;
  int width = 0, height = 0, subsampling = 0, colorspace = 0;
  if (tjDecompressHeader3(handle.get(), data.data(), data.size(), &width, &height, &subsampling,
                          &colorspace) != 0 ||
      width <= 0 || height <= 0) {
    return std::nullopt;
  }
  RgbImage img;
  if (!allocate_rgb(img, static_cast<uint64_t>(width), static_cast<uint64_t>(height))) {
    return std::nullopt;
  }
  if (tjDecompress2(handle.get(), data.data(), data.size(), img.pixels.data(), width, width * 3,
                    height, TJPF_RGB, kFlags) != 0) {
    return std::nullopt;
  }
  return img;
}

}  // namespace korvane_ep::image

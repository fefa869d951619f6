// JPEG 2000 through OpenJPEG: read from memory through our own stream
// callbacks, messages caught by per-codec handlers (an error or a warning
// fails the image), strict mode so that truncated codestreams fail, and the
// codec's worker threads bounded by the processors this process may run on.
#include <openjpeg.h>
#include <sched.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "ops/image/formats.h"

namespace korvane_ep::image {

namespace {

struct MemoryStream {
  std::span<const uint8_t> data;
  uint64_t pos = 0;
};

MemoryStream& stream_of(void* user) { return *static_cast<MemoryStream*>(user); }

OPJ_SIZE_T read_fn(void* buffer, OPJ_SIZE_T n, void* user) {
  MemoryStream& s = stream_of(user);
  if (s.pos >= s.data.size()) return static_cast<OPJ_SIZE_T>(-1);
  uint64_t k = std::min<uint64_t>(n, s.data.size() - s.pos);
  std::memcpy(buffer, s.data.data() + s.pos, static_cast<size_t>(k));
  s.pos += k;
  return static_cast<OPJ_SIZE_T>(k);
}

OPJ_OFF_T skip_fn(OPJ_OFF_T n, void* user) {
  MemoryStream& s = stream_of(user);
  if (n < 0) {
    uint64_t back = static_cast<uint64_t>(-(n + 1)) + 1;
    if (back > s.pos) return -1;
    s.pos -= back;
    return n;
  }
  uint64_t k = std::min<uint64_t>(static_cast<uint64_t>(n), s.data.size() - s.pos);
  s.pos += k;
  return static_cast<OPJ_OFF_T>(k);
}

OPJ_BOOL seek_fn(OPJ_OFF_T pos, void* user) {
  MemoryStream& s = stream_of(user);
  if (pos < 0 || static_cast<uint64_t>(pos) > s.data.size()) return OPJ_FALSE;
  s.pos = static_cast<uint64_t>(pos);
  return OPJ_TRUE;
}

void flag_message(const char*, void* failed) { *static_cast<bool*>(failed) = true; }
void ignore_message(const char*, void*) {}

struct CodecFree {
  void operator()(opj_codec_t* c) const { opj_destroy_codec(c); }
};
struct StreamFree {
  void operator()(opj_stream_t* s) const { opj_stream_destroy(s); }
};
struct ImageFree {
  void operator()(opj_image_t* i) const { opj_image_destroy(i); }
};

// A codestream holds at most 65535 tiles (its tile index is 16 bits), and a
// component at most 33 resolution levels.
constexpr uint64_t kMaxTiles = 65535;
constexpr uint32_t kMaxResolutions = 33;

// The processors in this process's CPU affinity mask.
int usable_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return 1;
  const int n = CPU_COUNT(&set);
  return n < 1 ? 1 : n;
}

// Tile grid and resolution levels as the main header declares them.
bool tiling_within_limits(opj_codec_t* codec, uint32_t numcomps) {
  opj_codestream_info_v2_t* info = opj_get_cstr_info(codec);
  if (info == nullptr) return false;
  bool ok = info->tw > 0 && info->th > 0 &&
            static_cast<uint64_t>(info->tw) * info->th <= kMaxTiles && info->nbcomps == numcomps &&
            info->m_default_tile_info.tccp_info != nullptr;
  for (uint32_t c = 0; ok && c < numcomps; ++c) {
    uint32_t levels = info->m_default_tile_info.tccp_info[c].numresolutions;
    ok = levels >= 1 && levels <= kMaxResolutions;
  }
  opj_destroy_cstr_info(&info);
  return ok;
}

// Gray, gray with alpha, RGB or RGBA, every component full-size, 1 to 16 bits.
bool layout_supported(const opj_image_t& image) {
  if (image.numcomps < 1 || image.numcomps > 4 || image.comps == nullptr) return false;
  if (image.color_space == OPJ_CLRSPC_SYCC || image.color_space == OPJ_CLRSPC_EYCC ||
      image.color_space == OPJ_CLRSPC_CMYK) {
    return false;
  }
  for (uint32_t c = 0; c < image.numcomps; ++c) {
    const opj_image_comp_t& comp = image.comps[c];
    if (comp.dx != 1 || comp.dy != 1 || comp.prec < 1 || comp.prec > 16) return false;
  }
  return true;
}

// One component sample as an unsigned value of its precision, scaled to 8 bits.
uint8_t sample8(const opj_image_comp_t& comp, size_t i) {
  int64_t v = comp.data[i];
  if (comp.sgnd) v += int64_t{1} << (comp.prec - 1);
  uint32_t max = (uint32_t{1} << comp.prec) - 1;
  return scale_to_8(static_cast<uint32_t>(std::clamp<int64_t>(v, 0, max)), max);
}

}  // namespace

Decoded decode_j2k(std::span<const uint8_t> data, bool jp2_container) {
  std::unique_ptr<opj_codec_t, CodecFree> codec(
      opj_create_decompress(jp2_container ? OPJ_CODEC_JP2 : OPJ_CODEC_J2K));
  if (!codec) return Reason::over_budget;
  bool failed = false;
  opj_set_error_handler(codec.get(), flag_message, &failed);
  opj_set_warning_handler(codec.get(), flag_message, &failed);
  opj_set_info_handler(codec.get(), ignore_message, nullptr);
  opj_dparameters_t params;
  opj_set_default_decoder_parameters(&params);
  if (!opj_setup_decoder(codec.get(), &params) ||
      !opj_decoder_set_strict_mode(codec.get(), OPJ_TRUE)) {
    return Reason::corrupt;
  }
  // Without thread support in the library this reports false and decodes on
  // the calling thread.
  opj_codec_set_threads(codec.get(), usable_processors());

  MemoryStream source{data};
  std::unique_ptr<opj_stream_t, StreamFree> stream(opj_stream_create(OPJ_J2K_STREAM_CHUNK_SIZE, 1));
  if (!stream) return Reason::over_budget;
  opj_stream_set_read_function(stream.get(), read_fn);
  opj_stream_set_skip_function(stream.get(), skip_fn);
  opj_stream_set_seek_function(stream.get(), seek_fn);
  opj_stream_set_user_data(stream.get(), &source, nullptr);
  opj_stream_set_user_data_length(stream.get(), data.size());

  opj_image_t* raw = nullptr;
  bool header = opj_read_header(stream.get(), codec.get(), &raw);
  std::unique_ptr<opj_image_t, ImageFree> image(raw);
  if (!header || !image || failed || image->x1 <= image->x0 || image->y1 <= image->y0) {
    return source.pos >= data.size() ? Reason::truncated : Reason::corrupt;
  }
  uint64_t width = image->x1 - image->x0, height = image->y1 - image->y0;
  // The library's 32-bit samples of every component, and the RGB result.
  if (auto why = check_extent(width, height, 4 * uint64_t{image->numcomps} + 3)) return *why;
  if (!layout_supported(*image)) return Reason::unsupported;
  if (!tiling_within_limits(codec.get(), image->numcomps)) return Reason::corrupt;
  if (!opj_decode(codec.get(), stream.get(), image.get()) ||
      !opj_end_decompress(codec.get(), stream.get()) || failed) {
    return source.pos >= data.size() ? Reason::truncated : Reason::corrupt;
  }
  for (uint32_t c = 0; c < image->numcomps; ++c) {
    const opj_image_comp_t& comp = image->comps[c];
    if (comp.w != width || comp.h != height || comp.data == nullptr) return Reason::corrupt;
  }
  RgbImage img;
  if (auto why = allocate_rgb(img, width, height)) return *why;
  // One or two components are gray (alpha dropped), three or four RGB.
  const opj_image_comp_t* comps = image->comps;
  bool gray = image->numcomps < 3;
  size_t n = static_cast<size_t>(width * height);
  uint8_t* out = img.pixels.data();
  for (size_t i = 0; i < n; ++i) {
    uint8_t r = sample8(comps[0], i);
    *out++ = r;
    *out++ = gray ? r : sample8(comps[1], i);
    *out++ = gray ? r : sample8(comps[2], i);
  }
  return img;
}

}  // namespace korvane_ep::image

// ImageDecoder: the encoded bytes are read on the host, decoded to 8-bit RGB
// (signature-chosen decoder, then JPEG 2000 as the fallback), converted to
// the requested channel order and uploaded. Undecodable data is not an error:
// it gives the empty [0, 0, C] image, and a warning names the format and the
// reason, once per reason and plan.
#include <fmt/format.h>

#include <cstdint>
#include <limits>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <tuple>

#include "engine/context.h"
#include "engine/plan.h"
#include "logging/logger.h"
#include "ops/image/decode.h"
#include "ops/image/image.h"
#include "registry/claim_steps.h"
#include "registry/node_view.h"

namespace korvane_ep::image {

namespace {

// Channel count of a valid pixel_format, 0 for any other text.
int64_t channels_of(const std::string& format) {
  if (format == "RGB" || format == "BGR") return 3;
  if (format == "Grayscale") return 1;
  return 0;
}

// Rewrites 8-bit RGB in place into the requested order; Grayscale keeps one
// byte per pixel, rounded to nearest from integer weights.
void convert(std::vector<uint8_t>& px, const std::string& format) {
  size_t n = px.size() / 3;
  if (format == "BGR") {
    for (size_t i = 0; i < n; ++i) std::swap(px[3 * i], px[3 * i + 2]);
  } else if (format == "Grayscale") {
    for (size_t i = 0; i < n; ++i) {
      uint32_t r = px[3 * i], g = px[3 * i + 1], b = px[3 * i + 2];
      px[i] = static_cast<uint8_t>((299 * r + 587 * g + 114 * b + 500) / 1000);
    }
    px.resize(n);
  }
}

// The signature's decoder, then JPEG 2000; a failure keeps the reason of
// the decoder that recognised the data.
Decoded decode_any(std::span<const uint8_t> bytes) {
  Decoded img = decode_image(bytes);
  if (img) return img;
  Decoded j2k = decode_jpeg2000(bytes);
  return j2k || img.format == nullptr ? j2k : img;
}

// One warning per plan, format and reason: an eager plan translates its
// nodes on every run.
void warn_empty(const Plan& plan, const char* format, Reason why) {
  static std::mutex lock;
  static std::set<std::tuple<uint64_t, std::string, Reason>> told;
  const std::string name = format != nullptr ? format : "unknown";
  {
    std::lock_guard<std::mutex> hold(lock);
    if (!told.emplace(plan.id, name, why).second) return;
  }
  logging::warn("ImageDecoder: {} image not decoded ({}); the output is the empty [0, 0, C] image",
                name, reason_text(why));
}

}  // namespace

ClaimDecision image_decoder_claim(const NodeView& node) {
  UnaryIo io;
  if (auto d = read_unary_io(node, io)) return *d;
  if (io.x.elem_type != ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT8 || io.x.shape.size() != 1) {
    return ClaimDecision::decline(
        fmt::format("input must be a rank-1 uint8 tensor, got {} shape {}",
                    ort_dtype_name(io.x.elem_type), format_shape(io.x.shape)));
  }
  if (io.y.elem_type != ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT8 || io.y.shape.size() != 3) {
    return ClaimDecision::decline(
        fmt::format("output must be a rank-3 uint8 HWC tensor, got {} shape {}",
                    ort_dtype_name(io.y.elem_type), format_shape(io.y.shape)));
  }
  if (node.has_attr("pixel_format") && node.attr_type("pixel_format") != ORT_OP_ATTR_STRING) {
    return ClaimDecision::decline("pixel_format must be a string");
  }
  std::string format = node.string_attr("pixel_format", "RGB");
  int64_t channels = channels_of(format);
  if (channels == 0) {
    return ClaimDecision::decline(
        fmt::format("pixel_format must be RGB, BGR, or Grayscale (got {})",
                    quoted_text(format, NulEscape::Zero)));
  }
  int64_t dim = io.y.shape[2];
  if (dim >= 0 && dim != channels) {
    return ClaimDecision::decline(
        fmt::format("output channel dimension must be {} for {}, got {}", channels, format, dim));
  }
  return ClaimDecision::claim();
}

Status image_decoder_op(TranslationContext& ctx, const NodeDesc& node) {
  KORVANE_ASSIGN(auto encoded, ctx.input(node, 0));
  KORVANE_ASSIGN(auto bytes, ctx.contiguous_eval(encoded));
  std::string format = node.string_attr("pixel_format", "RGB");
  auto channels = static_cast<int32_t>(format == "Grayscale" ? 1 : 3);
  Decoded img(Reason::unrecognised);
  if (bytes.size() > 0 && bytes.dtype() == mx::uint8 && bytes.data<uint8_t>() != nullptr) {
    img = decode_any(std::span<const uint8_t>(bytes.data<uint8_t>(), bytes.size()));
  }
  constexpr uint32_t kMaxDim = std::numeric_limits<int32_t>::max();
  if (img && (img.image->width > kMaxDim || img.image->height > kMaxDim)) {
    img = Decoded(Reason::over_budget);
  }
  if (!img) {
    warn_empty(ctx.plan(), img.format, img.reason);
    KORVANE_ASSIGN(auto empty, ctx.from_host(nullptr, {0, 0, channels}, mx::uint8));
    return ctx.bind_output(node, 0, empty);
  }
  convert(img.image->pixels, format);
  const RgbImage& px = *img.image;
  KORVANE_ASSIGN(auto out, ctx.from_host(px.pixels.data(),
                                         {static_cast<int32_t>(px.height),
                                          static_cast<int32_t>(px.width), channels},
                                         mx::uint8));
  return ctx.bind_output(node, 0, out);
}

}  // namespace korvane_ep::image

// ImageDecoder: the encoded bytes are read on the host, decoded to 8-bit RGB
// (signature-chosen decoder, then JPEG 2000 as the fallback), converted to
// the requested channel order and uploaded. Undecodable data is not an error:
// it gives the empty [0, 0, C] image.
#include <fmt/format.h>

#include <cstdint>
#include <limits>
#include <span>

#include "engine/context.h"
#include "engine/plan.h"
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

std::optional<RgbImage> decode_any(std::span<const uint8_t> bytes) {
  std::optional<RgbImage> img = decode_image(bytes);
  if (!img) img = decode_jpeg2000(bytes);
  return img;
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
  std::optional<RgbImage> img;
  if (bytes.size() > 0 && bytes.dtype() == mx::uint8 && bytes.data<uint8_t>() != nullptr) {
    img = decode_any(std::span<const uint8_t>(bytes.data<uint8_t>(), bytes.size()));
  }
  constexpr uint32_t kMaxDim = std::numeric_limits<int32_t>::max();
  if (!img || img->width > kMaxDim || img->height > kMaxDim) {
    KORVANE_ASSIGN(auto empty, ctx.from_host(nullptr, {0, 0, channels}, mx::uint8));
    return ctx.bind_output(node, 0, empty);
  }
  convert(img->pixels, format);
  KORVANE_ASSIGN(auto out, ctx.from_host(img->pixels.data(),
                                         {static_cast<int32_t>(img->height),
                                          static_cast<int32_t>(img->width), channels},
                                         mx::uint8));
  return ctx.bind_output(node, 0, out);
}

}  // namespace korvane_ep::image

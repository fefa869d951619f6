// RandomNormal and RandomUniform (shape from the "shape" attribute) and their
// Like forms (shape from the input).
#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "bindings/element_types.h"
#include "engine/context.h"
#include "engine/index_safety.h"
#include "engine/plan.h"
#include "ops/random/random.h"
#include "registry/claim_io.h"
#include "registry/claim_steps.h"
#include "registry/node_view.h"

namespace korvane_ep::random {

namespace {

// Limits the output type of all four generators. The input of a Like form may have other types,
// because only its shape is used.
bool is_generated_type(int32_t t) {
  return t == ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT || t == ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16;
}

// An empty optional means no objection: the claim functions return the first decision they get
// from such a helper and go on otherwise.
std::optional<ClaimDecision> output_type_decline(int32_t t) {
  if (is_generated_type(t)) return std::nullopt;
  return ClaimDecision::decline(
      fmt::format("output dtype must be float32 or float16, got {}", ort_dtype_name(t)));
}

// The defaults here must stay equal to those in random_normal_with_shape and
// random_uniform_with_shape, or a claim would check other values than the ones drawn with.
std::optional<ClaimDecision> distribution_decline(const NodeView& node, bool normal) {
  if (normal) {
    float mean = node.float_attr("mean", 0.0f);
    float scale = node.float_attr("scale", 1.0f);
    // A scale of 0 passes and -1 does not; the isfinite tests also turn away NaN and the
    // infinities.
    if (std::isfinite(mean) && std::isfinite(scale) && scale >= 0.0f) return std::nullopt;
    return ClaimDecision::decline(
        fmt::format("mean must be finite and scale finite/non-negative (got mean={}, scale={})",
                    format_float(mean), format_float(scale)));
  }
  float low = node.float_attr("low", 0.0f);
  float high = node.float_attr("high", 1.0f);
  // The range must not be empty. A node that sets only low, to 1.5, declines too, because high
  // stays at 1.0.
  if (std::isfinite(low) && std::isfinite(high) && low < high) return std::nullopt;
  return ClaimDecision::decline(
      fmt::format("low/high must be finite with low < high (got low={}, high={})",
                  format_float(low), format_float(high)));
}

// The first failing check supplies the decline text, so moving a check changes the reason reported
// for a node with several problems.
ClaimDecision random_shape_claim(const NodeView& node, bool normal) {
  if (auto d = io_count_decline(node, 0, 0, 1, 1, "expects 0 inputs and 1 output")) return *d;
  if (auto d = seed_decline(node)) return *d;
  auto y = node.output_info(0);
  if (!y) return ClaimDecision::decline(decline_text::kOnOutputInfo);
  if (auto d = output_type_decline(y->elem_type)) return *d;
  // Without a dtype attribute float32 is assumed, so a float16 output is claimed only when the
  // attribute names that type.
  if (auto d = dtype_attr_decline(node.int_attr("dtype", ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT),
                                  y->elem_type)) {
    return *d;
  }
  auto shape = node.ints_attr("shape");
  if (!shape) return ClaimDecision::decline("shape attribute is required");
  for (int64_t v : *shape) {
    // Zero is allowed and means an empty output. The upper bound is there because MLX dimensions
    // are 32-bit.
    if (v < 0 || v > std::numeric_limits<int32_t>::max()) {
      return ClaimDecision::decline(
          fmt::format("shape dimensions must be in 0..=i32::MAX (got {})", format_shape(*shape)));
    }
  }
  // The match is strict, unlike that of the Like forms. Attribute values are non-negative by now,
  // so an output shape with an unknown (negative) dimension, such as [-1, 3], cannot equal them
  // and declines.
  if (*shape != y->shape) {
    return ClaimDecision::decline(fmt::format("shape attribute {} must match output shape {}",
                                              format_shape(*shape), format_shape(y->shape)));
  }
  if (auto d = distribution_decline(node, normal)) return *d;
  return ClaimDecision::claim();
}

ClaimDecision random_like_claim(const NodeView& node, bool normal) {
  UnaryIo io;
  if (auto d = read_seeded_unary_io(node, io)) return *d;
  const TensorInfo& x = io.x;
  const TensorInfo& y = io.y;
  // The values of the input are not used, but the translator still fetches it as an MLX array to
  // read its shape.
  if (!is_mlx_supported(x.elem_type)) {
    return ClaimDecision::decline(
        fmt::format("input dtype {} is not supported by MLX", ort_dtype_name(x.elem_type)));
  }
  if (auto d = output_type_decline(y.elem_type)) return *d;
  // The default is the input's own type. An int32 input without dtype therefore declines: the
  // output would have to be int32, and the check above lets only float types through.
  if (auto d = dtype_attr_decline(node.int_attr("dtype", x.elem_type), y.elem_type)) return *d;
  if (auto d = shape_compat_decline(x, y)) return *d;
  if (auto d = distribution_decline(node, normal)) return *d;
  return ClaimDecision::claim();
}

// The "shape" attribute as MLX dimensions; the model sizes the output, so
// it is checked to fit the host.
Result<mx::Shape> attr_shape(TranslationContext& ctx, const NodeDesc& node) {
  KORVANE_ASSIGN(auto dt, ctx.output_dtype(node, 0));
  std::vector<int32_t> dims;
  if (const auto* given = node.ints_attr("shape")) {
    for (int64_t v : *given) {
      KORVANE_ASSIGN(auto d, index_safety::shape_dim(v));
      dims.push_back(d);
    }
  }
  // Each dimension can fit 32 bits while the whole array is far too large: [100000, 100000] in
  // float32 takes 40 GB. The check comes before any draw is emitted.
  KORVANE_TRY(index_safety::require_allocatable(dims, mx::size_of(dt), node.op_type.c_str()));
  return mx::Shape(dims.begin(), dims.end());
}

Status random_normal_with_shape(TranslationContext& ctx, const NodeDesc& node,
                                const mx::Shape& shape) {
  KORVANE_ASSIGN(auto dt, ctx.output_dtype(node, 0));
  // The key is empty for an unseeded node, and MLX then draws from its global generator. With a
  // seed the same key, and so the same numbers, come out each time.
  KORVANE_ASSIGN(auto key, random_key(ctx, node));
  float mean = node.float_attr("mean", 0.0f);
  float scale = node.float_attr("scale", 1.0f);
  KORVANE_ASSIGN(auto y, ctx.emit([&](const mx::Stream& s) {
    return mx::random::normal(shape, dt, mean, scale, key, s);
  }));
  return ctx.bind_output(node, 0, y);
}

Status random_uniform_with_shape(TranslationContext& ctx, const NodeDesc& node,
                                 const mx::Shape& shape) {
  KORVANE_ASSIGN(auto dt, ctx.output_dtype(node, 0));
  // Both bounds are passed as float32 scalars whatever the output type is; dt sets the type of the
  // samples.
  mx::array low = ctx.scalar_f32(node.float_attr("low", 0.0f));
  mx::array high = ctx.scalar_f32(node.float_attr("high", 1.0f));
  KORVANE_ASSIGN(auto key, random_key(ctx, node));
  KORVANE_ASSIGN(auto y, ctx.emit([&](const mx::Stream& s) {
    return mx::random::uniform(low, high, shape, dt, key, s);
  }));
  return ctx.bind_output(node, 0, y);
}

}  // namespace

// The flag selects the attributes to check: true reads mean and scale, false reads low and high.
ClaimDecision random_normal_claim(const NodeView& node) { return random_shape_claim(node, true); }
ClaimDecision random_uniform_claim(const NodeView& node) { return random_shape_claim(node, false); }
ClaimDecision random_normal_like_claim(const NodeView& node) {
  return random_like_claim(node, true);
}
ClaimDecision random_uniform_like_claim(const NodeView& node) {
  return random_like_claim(node, false);
}

Status random_normal_op(TranslationContext& ctx, const NodeDesc& node) {
  KORVANE_ASSIGN(auto shape, attr_shape(ctx, node));
  return random_normal_with_shape(ctx, node, shape);
}

Status random_uniform_op(TranslationContext& ctx, const NodeDesc& node) {
  KORVANE_ASSIGN(auto shape, attr_shape(ctx, node));
  return random_uniform_with_shape(ctx, node, shape);
}

Status random_normal_like_op(TranslationContext& ctx, const NodeDesc& node) {
  // The shape comes from the array at hand, so dimensions that were unknown when the node was
  // claimed have their real sizes here.
  KORVANE_ASSIGN(auto x, ctx.input(node, 0));
  return random_normal_with_shape(ctx, node, x.shape());
}

Status random_uniform_like_op(TranslationContext& ctx, const NodeDesc& node) {
  KORVANE_ASSIGN(auto x, ctx.input(node, 0));
  return random_uniform_with_shape(ctx, node, x.shape());
}

}  // namespace korvane_ep::random

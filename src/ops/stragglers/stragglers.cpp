/*
 * Claims and translates Dropout and MeanVarianceNormalization. Dropout is lowered to passing its
 * input through with an all-true mask, so its claim has to establish that nothing would be
 * dropped. MeanVarianceNormalization subtracts the mean over a set of axes and divides by the
 * standard deviation; its claim checks the axes, and its translator normalises them before
 * reducing.
 */
#include "ops/stragglers/stragglers.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "bindings/element_types.h"
#include "engine/context.h"
#include "engine/index_safety.h"
#include "engine/plan.h"
#include "registry/claim_io.h"
#include "registry/claim_steps.h"
#include "registry/node_view.h"

namespace korvane_ep::stragglers {

namespace {

// True only for a constant declared bool whose byte is 0. Missing information, another type or a
// runtime value gives false, so doubt counts against the claim.
bool const_false(const NodeView& node, size_t i) {
  auto info = node.input_info(i);
  if (!info || info->elem_type != ONNX_TENSOR_ELEMENT_DATA_TYPE_BOOL) return false;
  const void* p = node.const_scalar_bytes(i, ONNX_TENSOR_ELEMENT_DATA_TYPE_BOOL);
  return p != nullptr && *static_cast<const uint8_t*>(p) == 0;
}

// Like const_false, an unknown value counts as not zero. A negative zero compares equal and
// passes.
bool const_zero_ratio(const NodeView& node, size_t i) {
  auto info = node.input_info(i);
  if (!info) return false;
  if (info->elem_type == ONNX_TENSOR_ELEMENT_DATA_TYPE_DOUBLE) {
    const void* p = node.const_scalar_bytes(i, ONNX_TENSOR_ELEMENT_DATA_TYPE_DOUBLE);
    if (p == nullptr) return false;
    double v;
    // Copying the bytes avoids assuming that p is aligned for a double.
    std::memcpy(&v, p, sizeof v);
    return v == 0.0;
  }
  auto v = node.read_const_scalar_f64(i);
  return v && *v == 0.0;
}

}  // namespace

ClaimDecision dropout_claim(const NodeView& node) {
  ClaimIo io;
  if (auto d = read_claim_io(node, {1, kAnyCount, 1, 2}, "expects at least 1 input and 1-2 outputs",
                             {0}, {0}, decline_text::kInputOrOutputInfo, io)) {
    return *d;
  }
  const TensorInfo &x = io.in[0], &y = io.out[0];
  if (!is_mlx_supported(x.elem_type) || y.elem_type != x.elem_type) {
    return ClaimDecision::decline(
        fmt::format("input/output must share one MLX-supported dtype, got {} -> {}",
                    ort_dtype_name(x.elem_type), ort_dtype_name(y.elem_type)));
  }
  // The lowering is the identity, which only the inference form is.
  if (node.input_present(2) && !const_false(node, 2) && !const_zero_ratio(node, 1)) {
    // A training_mode known only at run time ends here too, unless ratio is a constant 0. At ratio
    // 0 nothing is dropped and the scale 1 / (1 - 0) is 1, so even training leaves the input
    // unchanged.
    return ClaimDecision::decline(
        "training_mode must be absent or a constant false (or ratio a constant 0) — training "
        "Dropout stays on CPU");
  }
  if (!node.output_present(1)) return ClaimDecision::claim();
  auto mask = node.output_info(1);
  if (!mask) return ClaimDecision::decline("missing tensor type/shape info on mask output");
  if (mask->elem_type != ONNX_TENSOR_ELEMENT_DATA_TYPE_BOOL || mask->shape != x.shape) {
    return ClaimDecision::decline(fmt::format(
        "mask must be bool with input shape {}, got dtype {} shape {}", format_shape(x.shape),
        ort_dtype_name(mask->elem_type), format_shape(mask->shape)));
  }
  return ClaimDecision::claim();
}

Status dropout_op(TranslationContext& ctx, const NodeDesc& node) {
  KORVANE_ASSIGN(auto x, ctx.input(node, 0));
  KORVANE_TRY(ctx.bind_output(node, 0, x));
  if (node.has_output(1)) {
    // Nothing is dropped, so every mask entry is true, in the shape of the actual input.
    mx::Shape shape(x.shape().begin(), x.shape().end());
    KORVANE_ASSIGN(auto mask,
                   ctx.emit([&](const mx::Stream& s) { return mx::ones(shape, mx::bool_, s); }));
    KORVANE_TRY(ctx.bind_output(node, 1, mask));
  }
  return success();
}

ClaimDecision mean_variance_normalization_claim(const NodeView& node) {
  UnaryIo io;
  if (auto d = read_unary_io(node, io)) return *d;
  const TensorInfo& x = io.x;
  const TensorInfo& y = io.y;
  if (!is_mlx_float(x.elem_type) || y.elem_type != x.elem_type) {
    return ClaimDecision::decline(
        fmt::format("input/output must share one float dtype, got {} -> {}",
                    ort_dtype_name(x.elem_type), ort_dtype_name(y.elem_type)));
  }
  auto rank = static_cast<int64_t>(x.shape.size());
  if (rank == 0) return ClaimDecision::decline(decline_text::kScalarInput);
  // Absent axes need no check, because the translator keeps only the defaults that exist for the
  // rank. Given axes may be negative: rank 3 accepts -3 to 2.
  if (auto axes = node.ints_attr("axes")) {
    for (int64_t v : *axes) {
      if (v < -rank || v >= rank) {
        return ClaimDecision::decline(fmt::format(
            "axes {} contain a value out of range for rank {}", format_shape(*axes), rank));
      }
    }
  }
  return ClaimDecision::claim();
}

Status mean_variance_normalization_op(TranslationContext& ctx, const NodeDesc& node) {
  KORVANE_ASSIGN(auto x, ctx.input(node, 0));
  auto n = static_cast<int64_t>(x.ndim());
  std::vector<int> axes;
  if (const auto* given = node.ints_attr("axes")) {
    for (int64_t v : *given) {
      const auto a = index_safety::normalize_index(v, n);
      if (!a) {
        return fail(
            fmt::format("MLX: MeanVarianceNormalization axis {} is out of range for its "
                        "input of rank {}",
                        v, n));
      }
      axes.push_back(static_cast<int>(*a));
    }
  } else {
    // The defaults skip axis 1, the channel axis of an NCHW input. Rank 3 reduces over 0 and 2,
    // and rank 1 over 0 alone.
    for (int64_t v : {0, 2, 3}) {
      if (v < n) axes.push_back(static_cast<int>(v));
    }
  }
  // A repeated axis reduces nothing more.
  std::sort(axes.begin(), axes.end());
  // unique removes only neighbouring duplicates, hence the sort. For rank 4, axes -1 and 3 have
  // both become 3 by now and collapse into one.
  axes.erase(std::unique(axes.begin(), axes.end()), axes.end());

  // Statistics of half-precision inputs are formed in float32.
  mx::array xf = x;
  if (x.dtype() == mx::float16 || x.dtype() == mx::bfloat16) {
    KORVANE_ASSIGN(xf, ctx.astype(x, mx::float32));
  }
  auto mean_over = [&](const mx::array& a) -> Result<mx::array> {
    // An explicitly empty axes list makes each element its own group: the mean is the element
    // itself, so finite inputs come out as 0.
    if (axes.empty()) return a;
    return ctx.emit([&](const mx::Stream& s) { return mx::mean(a, axes, true, s); });
  };
  // Two passes: the variance is the mean of squared deviations, which stays
  // non-negative where E[x^2] - E[x]^2 cancels to a negative value. The mean
  // is corrected once by the mean of the deviations, so a constant group
  // deviates by exactly 0 even when its rounded sum does not divide back.
  KORVANE_ASSIGN(auto m0, mean_over(xf));
  KORVANE_ASSIGN(auto d0, ctx.sub(xf, m0));
  KORVANE_ASSIGN(auto c, mean_over(d0));
  KORVANE_ASSIGN(auto m, ctx.add(m0, c));
  KORVANE_ASSIGN(auto d, ctx.sub(xf, m));
  KORVANE_ASSIGN(auto d2, ctx.mul(d, d));
  // This is the population variance, divided by the count. A group [1,3] has mean 2, deviations -1
  // and 1 and variance 1, and so comes out as about [-1, 1].
  KORVANE_ASSIGN(auto v, mean_over(d2));
  KORVANE_ASSIGN(auto sd, ctx.unary(mx::sqrt, v));
  // Added after the root, so a constant group divides 0 by 1e-9 and gives 0 instead of NaN. This
  // relies on the widening above, since 1e-9 would round to 0 in float16.
  KORVANE_ASSIGN(auto eps, ctx.astype(ctx.scalar_f32(1e-9f), xf.dtype()));
  KORVANE_ASSIGN(auto den, ctx.add(sd, eps));
  KORVANE_ASSIGN(auto y, ctx.binary(mx::divide, d, den));
  // Only inputs that were widened to float32 need the cast back.
  if (y.dtype() != x.dtype()) {
    KORVANE_ASSIGN(y, ctx.astype(y, x.dtype()));
  }
  return ctx.bind_output(node, 0, y);
}

}  // namespace korvane_ep::stragglers

/*
 * Writes each input value at the flat position its index names in a zero-filled output, undoing a
 * max pooling. The claim settles types, ranks and attribute lengths from static node info. The
 * lowering repeats the rank, shape and length checks on the real arrays, derives the output shape
 * from the attributes, and fills a 1-D buffer that takes its final shape at the end. Index values
 * are not known when claiming, so the lowering checks them.
 */
#include <fmt/format.h>

#include <limits>
#include <optional>
#include <vector>

#include "bindings/element_types.h"
#include "engine/index_safety.h"
#include "ops/vision/helpers.h"
#include "ops/vision/vision.h"
#include "registry/claim_io.h"
#include "registry/claim_steps.h"
#include "registry/node_view.h"

namespace korvane_ep::vision {

namespace {

using Ints = std::vector<int64_t>;

// An absent attribute passes when optional and declines when required; a present one must have
// exactly want values either way.
std::optional<ClaimDecision> length_decline(const NodeView& node, const char* name, size_t want,
                                            bool required) {
  auto v = node.ints_attr(name);
  if ((!v && !required) || (v && v->size() == want)) return std::nullopt;
  return ClaimDecision::decline(fmt::format("{} must contain {} values, got {}", name, want,
                                            format_shape(v.value_or(Ints{}))));
}

// O = stride * (D - 1) + kernel - pad_begin - pad_end; none on 64-bit overflow.
std::optional<int64_t> unpooled_extent(int64_t d, int64_t stride, int64_t kernel, int64_t pb,
                                       int64_t pe) {
  // The size is built up in o, stopping at the first step that overflows. For d = 3, stride 2,
  // kernel 3 and pads 1 and 1: 2 * 2 = 4, plus 3 is 7, less 1 and 1 gives 5.
  int64_t o = 0;
  if (__builtin_mul_overflow(stride, d - 1, &o) || __builtin_add_overflow(o, kernel, &o) ||
      __builtin_sub_overflow(o, pb, &o) || __builtin_sub_overflow(o, pe, &o)) {
    return std::nullopt;
  }
  return o;
}

}  // namespace

ClaimDecision max_unpool_claim(const NodeView& node) {
  if (auto d =
          io_count_decline(node, 2, 2, 1, 1, "only the 2-input form with 1 output is supported"))
    return *d;
  auto x = node.input_info(0);
  auto idx = node.input_info(1);
  auto y = node.output_info(0);
  if (!x || !idx || !y) {
    return ClaimDecision::decline(decline_text::kAnInputOrTheOutputInfo);
  }
  if (!is_mlx_float(x->elem_type) || y->elem_type != x->elem_type ||
      !is_int_index(idx->elem_type)) {
    return ClaimDecision::decline(fmt::format(
        "input/output must share one float dtype and indices must be int32/int64, got {} / {} -> "
        "{}",
        ort_dtype_name(x->elem_type), ort_dtype_name(idx->elem_type),
        ort_dtype_name(y->elem_type)));
  }
  const size_t rank = x->shape.size();
  bool fixed = rank >= 3 && rank <= 5;
  for (int64_t d : x->shape) fixed = fixed && d >= 0;
  if (!fixed) {
    return ClaimDecision::decline(
        fmt::format("input must have static rank 3-5 shape, got {}", format_shape(x->shape)));
  }
  // The test above left every input dimension known, so equality also proves the indices static
  // and gives each value exactly one index.
  if (idx->shape != x->shape) {
    return ClaimDecision::decline(fmt::format("indices shape must match input shape, got {} vs {}",
                                              format_shape(idx->shape), format_shape(x->shape)));
  }
  const size_t k = rank - 2;
  if (auto d = length_decline(node, "kernel_shape", k, true)) return *d;
  if (auto d = length_decline(node, "strides", k, false)) return *d;
  if (auto d = length_decline(node, "pads", 2 * k, false)) return *d;
  return ClaimDecision::claim();
}

Status max_unpool_op(TranslationContext& ctx, const NodeDesc& node) {
  KORVANE_ASSIGN(auto x_in, ctx.input(node, 0));
  KORVANE_ASSIGN(auto idx_in, ctx.input(node, 1));
  const auto rank = static_cast<size_t>(x_in.ndim());
  if (rank < 3 || rank > 5 || idx_in.shape() != x_in.shape()) {
    return fail("MLX: MaxUnpool needs a rank 3-5 input and indices of its shape");
  }
  const size_t k = rank - 2;
  const Ints* kernel = node.ints_attr("kernel_shape");
  const Ints* strides_a = node.ints_attr("strides");
  const Ints* pads_a = node.ints_attr("pads");
  // Without the attributes the stride is 1 and the padding 0, sized so that the length test below
  // accepts them.
  Ints strides = strides_a ? *strides_a : Ints(k, 1);
  Ints pads = pads_a ? *pads_a : Ints(2 * k, 0);
  if (kernel == nullptr || kernel->size() != k || strides.size() != k || pads.size() != 2 * k) {
    return fail("MLX: MaxUnpool needs kernel_shape and strides per spatial dim and two pads");
  }

  KORVANE_ASSIGN(auto xc, ctx.contiguous(x_in));
  KORVANE_ASSIGN(auto x, ctx.astype(xc, mx::float32));
  const std::vector<int32_t> xs = ctx.shape_of(x);
  std::vector<int32_t> out_shape{xs[0], xs[1]};
  int64_t total = static_cast<int64_t>(xs[0]) * xs[1];
  for (size_t i = 0; i < k; ++i) {
    // Pads list all begins before all ends: with k = 2, axis 0 uses pads[0] and pads[2], axis 1
    // uses pads[1] and pads[3].
    auto o = unpooled_extent(xs[2 + i], strides[i], (*kernel)[i], pads[i], pads[k + i]);
    if (!o) return fail("MLX: MaxUnpool output extent overflows 64-bit arithmetic");
    KORVANE_ASSIGN(int32_t dim, index_safety::shape_dim(*o));
    out_shape.push_back(dim);
    // Saturating keeps a wrapped product from posing as a small total in the 32-bit check after
    // the loop.
    if (__builtin_mul_overflow(total, *o, &total)) total = std::numeric_limits<int64_t>::max();
  }
  // The flat indices are int32, so the whole output must fit that range.
  KORVANE_ASSIGN(int32_t total32, index_safety::shape_dim(total));
  KORVANE_TRY(index_safety::require_allocatable(out_shape, sizeof(float), "MaxUnpool output"));
  KORVANE_ASSIGN(int32_t count, index_safety::shape_dim(static_cast<int64_t>(x.size())));

  // An index outside the output fails the run; meanwhile it lands in a spare
  // slot that is dropped. A
  // repeated index keeps the last value written, as ONNX Runtime's CPU
  // kernel does (a pooled maximum shared by overlapping windows is the same
  // value, not twice it).
  KORVANE_ASSIGN(auto flat_idx, ctx.reshape(idx_in, {count}));
  // Positions count over the whole output, N and C included, not within one image plane: a [1, 2,
  // 4, 4] output accepts 0 to 31. The check takes the raw indices, because redirection would hide
  // a bad one.
  KORVANE_TRY(index_safety::require_in_range(ctx, flat_idx, 0, int64_t{total32} - 1, "I"));
  KORVANE_ASSIGN(auto safe_idx, index_safety::redirect_for_write(ctx, flat_idx, total32));
  // Scatter expects the index dimensions followed by a slice of the target, here a single element,
  // so the updates are [count, 1].
  KORVANE_ASSIGN(auto upd, ctx.reshape(x, {count, 1}));
  KORVANE_ASSIGN(auto zeros, zeros_1d(ctx, total32));
  KORVANE_ASSIGN(auto acc, index_safety::pad_spare_slot(ctx, zeros, 0));
  KORVANE_ASSIGN(acc, ctx.emit([&](const mx::Stream& s) {
    return mx::scatter(acc, std::vector<mx::array>{safe_idx}, upd, std::vector<int>{0}, s);
  }));
  KORVANE_ASSIGN(acc, index_safety::drop_spare_slot(ctx, acc, 0));
  return bind_result(ctx, node, acc, out_shape);
}

}  // namespace korvane_ep::vision

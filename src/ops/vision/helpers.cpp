/*
 * Shared building blocks for the vision lowerings. Most are thin wrappers that hand one MLX call
 * to the context's emit, which supplies the stream and returns a Result, so callers can chain them
 * with KORVANE_ASSIGN. The lowerings compute in float32 and finish in bind_result, which alone
 * converts to the node's declared output type. read_const_ints is the host-side exception: it
 * brings shape-like tensors back as int64 values.
 */
#include "ops/vision/helpers.h"

#include <fmt/format.h>

namespace korvane_ep::vision {

Result<std::vector<int64_t>> read_const_ints(TranslationContext& ctx, const TensorRef& t) {
  KORVANE_ASSIGN(auto raw, ctx.raw_host(t));
  // A tensor without data reads as an empty list, so callers must check the count they need;
  // AffineGrid, for one, insists on 4 values.
  if (raw.data == nullptr) return std::vector<int64_t>{};
  // Any other width would be read past its buffer.
  if (raw.elem_type != ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32 &&
      raw.elem_type != ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64) {
    return fail(fmt::format("MLX: {} must be an int32 or int64 tensor (element type {})", t.name,
                            raw.elem_type));
  }
  return ctx.read_ints(t);
}

// A missing output passes element type 0, ONNX's undefined type, to the mapping.
mx::Dtype out_dtype(const NodeDesc& node) {
  const OutRef* out = node.output(0);
  return mlx_dtype_from_onnx(out == nullptr ? 0 : out->elem_type);
}

// The shape must hold exactly as many elements as f32, because this reshapes and never broadcasts.
Status bind_result(TranslationContext& ctx, const NodeDesc& node, const mx::array& f32,
                   const std::vector<int32_t>& shape) {
  KORVANE_ASSIGN(auto y, ctx.reshape(f32, shape));
  KORVANE_ASSIGN(y, ctx.astype(y, out_dtype(node)));
  KORVANE_ASSIGN(y, ctx.contiguous(y));
  return ctx.bind_output(node, 0, y);
}

Result<mx::array> slice(TranslationContext& ctx, const mx::array& a,
                        const std::vector<int32_t>& start, const std::vector<int32_t>& stop) {
  return ctx.slice(a, start, stop);
}

Result<mx::array> clip(TranslationContext& ctx, const mx::array& a, float hi) {
  return clip(ctx, a, 0.0f, hi);
}

Result<mx::array> clip(TranslationContext& ctx, const mx::array& a, float lo, float hi) {
  mx::array lo_a = ctx.scalar_f32(lo);
  mx::array hi_a = ctx.scalar_f32(hi);
  return ctx.emit([&](const mx::Stream& s) { return mx::clip(a, lo_a, hi_a, s); });
}

// Both bounds are inclusive. A NaN fails both comparisons and gets 0, and the float result can be
// multiplied straight into weights.
Result<mx::array> in_range_mask(TranslationContext& ctx, const mx::array& v, float lo, float hi) {
  KORVANE_ASSIGN(auto ge, ctx.binary(mx::greater_equal, v, ctx.scalar_f32(lo)));
  KORVANE_ASSIGN(auto le, ctx.binary(mx::less_equal, v, ctx.scalar_f32(hi)));
  KORVANE_ASSIGN(auto both, ctx.binary(mx::logical_and, ge, le));
  return ctx.astype(both, mx::float32);
}

// Takes column 0 of a rank-2 array with n rows and drops the column axis, giving [n].
Result<mx::array> roi_column(TranslationContext& ctx, const mx::array& rois, int32_t n) {
  KORVANE_ASSIGN(auto col, slice(ctx, rois, {0, 0}, {n, 1}));
  return ctx.reshape(col, {n});
}

// Indexes axis 0 only. Updates for a repeated index add up, which overlapping blocks in Col2Im
// rely on.
Result<mx::array> scatter_add(TranslationContext& ctx, const mx::array& a, const mx::array& idx,
                              const mx::array& updates) {
  return ctx.emit([&](const mx::Stream& s) {
    return mx::scatter_add(a, std::vector<mx::array>{idx}, updates, std::vector<int>{0}, s);
  });
}

Result<mx::array> take_axis(TranslationContext& ctx, const mx::array& a, const mx::array& idx,
                            int32_t axis) {
  return ctx.emit([&](const mx::Stream& s) { return mx::take(a, idx, axis, s); });
}

Result<mx::array> take_along_axis(TranslationContext& ctx, const mx::array& a, const mx::array& idx,
                                  int32_t axis) {
  return ctx.emit([&](const mx::Stream& s) { return mx::take_along_axis(a, idx, axis, s); });
}

Result<mx::array> broadcast_to(TranslationContext& ctx, const mx::array& a,
                               const std::vector<int32_t>& shape) {
  mx::Shape sh(shape.begin(), shape.end());
  return ctx.emit([&](const mx::Stream& s) { return mx::broadcast_to(a, sh, s); });
}

Result<mx::array> round0(TranslationContext& ctx, const mx::array& a) {
  return ctx.emit([&](const mx::Stream& s) { return mx::round(a, 0, s); });
}

Result<mx::array> where_(TranslationContext& ctx, const mx::array& cond, const mx::array& a,
                         const mx::array& b) {
  return ctx.emit([&](const mx::Stream& s) { return mx::where(cond, a, b, s); });
}

Result<mx::array> matmul(TranslationContext& ctx, const mx::array& a, const mx::array& b) {
  return ctx.emit([&](const mx::Stream& s) { return mx::matmul(a, b, s); });
}

// Yields 0 to n - 1 as float32, which represents every integer exactly only up to 2^24.
Result<mx::array> arange(TranslationContext& ctx, int32_t n) {
  return ctx.emit([&](const mx::Stream& s) {
    return mx::arange(0.0, static_cast<double>(n), 1.0, mx::float32, s);
  });
}

// The false argument drops the reduced axis, here and in sum_axis, so the result has one rank
// less.
Result<mx::array> max_axis(TranslationContext& ctx, const mx::array& a, int32_t axis) {
  return ctx.emit([&](const mx::Stream& s) { return mx::max(a, axis, false, s); });
}

Result<mx::array> sum_axis(TranslationContext& ctx, const mx::array& a, int32_t axis) {
  return ctx.emit([&](const mx::Stream& s) { return mx::sum(a, axis, false, s); });
}

// Always float32, so values accumulated into it should be cast to float32 first, as Col2Im does.
Result<mx::array> zeros_1d(TranslationContext& ctx, int32_t n) {
  return ctx.emit([&](const mx::Stream& s) { return mx::zeros({n}, mx::float32, s); });
}

}  // namespace korvane_ep::vision

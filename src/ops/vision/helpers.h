// Helpers shared by the vision lowerings: constant reads, the output type,
// the common tail, and one-call wrappers of the MLX operations they compose.
// Every lowering computes in float32 and converts only its result.
#pragma once

#include <cstdint>
#include <vector>

#include "bindings/mlx.h"
#include "engine/context.h"
#include "engine/plan.h"
#include "lib/result.h"

namespace korvane_ep::vision {

// Values of an integer graph input or initializer read on the host: INT64
// copied, any other type read as int32 and sign-extended; no data gives [].
Result<std::vector<int64_t>> read_const_ints(TranslationContext& ctx, const TensorRef& t);

// The MLX type of output 0 (float32 for codes MLX has no namesake for).
mx::Dtype out_dtype(const NodeDesc& node);

// The common tail: the float32 result reshaped to shape, converted to the
// type of output 0, made contiguous and bound to output 0.
Status bind_result(TranslationContext& ctx, const NodeDesc& node, const mx::array& f32,
                   const std::vector<int32_t>& shape);

// a[start:stop] with unit strides, one entry per axis.
Result<mx::array> slice(TranslationContext& ctx, const mx::array& a,
                        const std::vector<int32_t>& start, const std::vector<int32_t>& stop);
// a clamped to [0, hi].
Result<mx::array> clip(TranslationContext& ctx, const mx::array& a, float hi);
// a clamped to [lo, hi].
Result<mx::array> clip(TranslationContext& ctx, const mx::array& a, float lo, float hi);
// float32 1.0 where lo <= v <= hi, else 0.0.
Result<mx::array> in_range_mask(TranslationContext& ctx, const mx::array& v, float lo, float hi);
// Column 0 of the first n rows of a 2-D table, as [n].
Result<mx::array> roi_column(TranslationContext& ctx, const mx::array& rois, int32_t n);
// Rows of updates added into the 1-D array a at flat positions idx; repeated
// positions accumulate. idx must lie inside a.
Result<mx::array> scatter_add(TranslationContext& ctx, const mx::array& a, const mx::array& idx,
                              const mx::array& updates);

// One MLX call each.
Result<mx::array> take_axis(TranslationContext& ctx, const mx::array& a, const mx::array& idx,
                            int32_t axis);
Result<mx::array> take_along_axis(TranslationContext& ctx, const mx::array& a, const mx::array& idx,
                                  int32_t axis);
Result<mx::array> broadcast_to(TranslationContext& ctx, const mx::array& a,
                               const std::vector<int32_t>& shape);
Result<mx::array> round0(TranslationContext& ctx, const mx::array& a);
Result<mx::array> where_(TranslationContext& ctx, const mx::array& cond, const mx::array& a,
                         const mx::array& b);
Result<mx::array> matmul(TranslationContext& ctx, const mx::array& a, const mx::array& b);
// [0, 1, ..., n - 1] as float32.
Result<mx::array> arange(TranslationContext& ctx, int32_t n);
Result<mx::array> max_axis(TranslationContext& ctx, const mx::array& a, int32_t axis);
Result<mx::array> sum_axis(TranslationContext& ctx, const mx::array& a, int32_t axis);
// float32 zeros of shape [n].
Result<mx::array> zeros_1d(TranslationContext& ctx, int32_t n);

}  // namespace korvane_ep::vision

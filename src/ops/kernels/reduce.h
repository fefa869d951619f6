// The provider's own sums and means for MLX's CPU backend, whose float
// reductions keep one float32 running total per result: past 2^24 terms
// adding 1 no longer changes it.
#pragma once

#include <cstdint>
#include <vector>

#include "bindings/mlx.h"

namespace korvane_ep::kernels {

enum class SumKind { sum, mean };

// The sum (or mean) of float32, float16 or bfloat16 x over axes (in [0, rank),
// distinct, any order, at least one), in x's type; keepdims keeps the reduced
// axes as 1. Terms are added in float32 blocks of a fixed partition whose
// totals are combined in float64, so the result does not depend on the thread
// count. Throws std::invalid_argument for any other type or axes.
mx::array sum_over(SumKind kind, const mx::array& x, const std::vector<int>& axes, bool keepdims,
                   const mx::Stream& s);

// Drop-in forms of mlx::core::sum and mlx::core::mean over axes (negative
// axes count from the end): the kernel above for a float type on a CPU stream,
// MLX's own operation for anything else and for an empty x or axes list.
mx::array sum(const mx::array& x, const std::vector<int>& axes, bool keepdims,
              mx::StreamOrDevice s = {});
mx::array mean(const mx::array& x, const std::vector<int>& axes, bool keepdims,
               mx::StreamOrDevice s = {});

// log(sum(exp(x))) over axes, shifted by the maximum; its sum is the kernel's
// for a float type on a CPU stream, else mlx::core::logsumexp.
mx::array logsumexp(const mx::array& x, const std::vector<int>& axes, bool keepdims,
                    mx::StreamOrDevice s = {});

// Rows at least this long along a softmax or normalization axis are summed
// by the kernel; shorter rows keep MLX's fused forms.
constexpr int64_t kLongRow = int64_t{1} << 16;

// softmax(x) along axis: for a float type on a CPU stream with a row of at
// least kLongRow, exp(x - max) over the kernel's sum, computed in float32;
// else MLX's precise softmax.
mx::array softmax(const mx::array& x, int axis, mx::StreamOrDevice s = {});

}  // namespace korvane_ep::kernels

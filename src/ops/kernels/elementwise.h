// The provider's own binary and ternary element-wise kernels for MLX's CPU
// backend, whose operations run a scalar strided loop (and return a row-major
// result) whenever the operands are not both row- or column-major: a
// channels-last view, a per-channel operand. These run in the physical layout
// of the leading full-size dense operand, keep that layout in the result
// (a channels-last result stays a channels-first view of channels-last
// memory), and broadcast the smaller operands in that layout.
#pragma once

#include "bindings/mlx.h"

namespace korvane_ep::kernels {

// y = a op b over float32. max and min propagate a NaN of either operand;
// pow is std::pow (x * x for an exponent of 2); prelu is b * a where a < 0,
// else a (0 and NaN included).
enum class BinaryKind { add, sub, mul, div, max, min, pow, prelu };

// where: c ? a : b for a bool c (operand 0) and float32 a, b;
// clip: min(max(x, lo), hi) with max and min as above (min > max gives max);
// muladd: x * a + b.
enum class TernaryKind { where, clip, muladd };

// The kernels themselves: operands broadcast against each other as MLX does;
// the caller gives the element types above.
mx::array binary(BinaryKind kind, const mx::array& a, const mx::array& b, const mx::Stream& s);
mx::array ternary(TernaryKind kind, const mx::array& a, const mx::array& b, const mx::array& c,
                  const mx::Stream& s);

// Drop-in forms of MLX's operations: the kernels above for float32 operands
// on a CPU stream, MLX's own operation (or composition) for anything else and
// inside an MLX compile trace, where MLX fuses its own operations.
mx::array add(const mx::array& a, const mx::array& b, mx::StreamOrDevice s = {});
mx::array subtract(const mx::array& a, const mx::array& b, mx::StreamOrDevice s = {});
mx::array multiply(const mx::array& a, const mx::array& b, mx::StreamOrDevice s = {});
mx::array divide(const mx::array& a, const mx::array& b, mx::StreamOrDevice s = {});
mx::array maximum(const mx::array& a, const mx::array& b, mx::StreamOrDevice s = {});
mx::array minimum(const mx::array& a, const mx::array& b, mx::StreamOrDevice s = {});
mx::array power(const mx::array& a, const mx::array& b, mx::StreamOrDevice s = {});
// slope * x where x < 0, else x.
mx::array prelu(const mx::array& x, const mx::array& slope, mx::StreamOrDevice s = {});
mx::array where(const mx::array& cond, const mx::array& a, const mx::array& b,
                mx::StreamOrDevice s = {});
// min(max(x, lo), hi).
mx::array clip(const mx::array& x, const mx::array& lo, const mx::array& hi,
               mx::StreamOrDevice s = {});
// x * a + b.
mx::array muladd(const mx::array& x, const mx::array& a, const mx::array& b,
                 mx::StreamOrDevice s = {});

// A row-major copy of float32 x on a CPU stream (x itself, shared, when it is
// row-major already), through the blocked transpose of strided.h; MLX's
// contiguous for anything else, as for the drop-ins above.
mx::array row_major(const mx::array& x, mx::StreamOrDevice s = {});

}  // namespace korvane_ep::kernels

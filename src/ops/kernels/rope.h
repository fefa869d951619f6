// Rotary embedding in the rotate-half form on the CPU, over the intra-op
// pool by rows: y = x * cos + rotate_half(x) * sin along the last axis, with
// rotate_half(x) = [-x[h:], x[:h]] for a last axis of 2h.
#pragma once

#include "bindings/mlx.h"

namespace korvane_ep::kernels {

// Whether rope_rotate_half() serves these operands on this stream: float32,
// x [..., S, D] of rank 2 or more with D even, cos and sin of S * D
// elements whose last axis is D (rows for each position, shared by x's
// leading axes).
bool rope_serves(const mx::array& x, const mx::array& cos, const mx::array& sin,
                 const mx::Stream& s);

// The rotated x, row-major of x's shape. Throws std::invalid_argument on
// operands it does not serve.
mx::array rope_rotate_half(const mx::array& x, const mx::array& cos, const mx::array& sin,
                           const mx::Stream& s);

}  // namespace korvane_ep::kernels

// The provider's own element-wise kernels for MLX's CPU backend, whose
// transcendental loops run one scalar libm-style call per element here.
#pragma once

#include "bindings/mlx.h"

namespace korvane_ep::kernels {

enum class UnaryKind { exp, sigmoid };

// exp(x) or 1 / (1 + exp(-x)) element by element over float32, within a few
// ulps (exp overflows to inf above 88.72 and flushes to 0 below -87.34; NaN
// stays NaN). A dense input keeps its strides, as MLX's unary operations do.
mx::array unary(UnaryKind kind, const mx::array& x, const mx::Stream& s);

// Drop-in forms of mlx::core::exp and mlx::core::sigmoid: the kernel above for
// float32 on a CPU stream, MLX's own operation for anything else.
mx::array exp(const mx::array& x, mx::StreamOrDevice s = {});
mx::array sigmoid(const mx::array& x, mx::StreamOrDevice s = {});

}  // namespace korvane_ep::kernels

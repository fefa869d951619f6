// The provider's own 2-D max and average pools for MLX's CPU backend, where a
// window reduction is one single-threaded strided loop.
#pragma once

#include <cstdint>

#include "bindings/mlx.h"

namespace korvane_ep::kernels {

// max: NaN-propagating maximum, -inf over a window wholly in the pads;
// average: the window's sum over the cells inside x (a window wholly in the
// pads gives 0 / 0); average_with_pads: the sum over kh * kw cells, pads zero.
enum class PoolKind { max, average, average_with_pads };

struct PoolWindow {
  int32_t kh = 1, kw = 1;  // kernel
  int32_t sh = 1, sw = 1;  // strides
  int32_t top = 0, left = 0, bottom = 0, right = 0;  // pads
  bool operator==(const PoolWindow&) const = default;
};

// y [N, C, oh, ow] of float32 x [N, C, H, W], oh = (H + top + bottom - kh) /
// sh + 1 (ow alike). A channels-last x (strides [H*W*C, 1, W*C, C]) gives a
// channels-last y; any other layout a row-major y. Throws
// std::invalid_argument unless every window term is positive, every pad
// non-negative and the padded input holds one window.
mx::array pool2d(PoolKind kind, const mx::array& x, const PoolWindow& win, const mx::Stream& s);

}  // namespace korvane_ep::kernels

// The provider's own Concat kernel for MLX's CPU backend, whose copies into
// the joined array run serially and, for channels-last inputs, element by
// element.
#pragma once

#include <vector>

#include "bindings/mlx.h"

namespace korvane_ep::kernels {

// parts (float32, one rank, equal but along `axis`, which is in range)
// joined along axis. When every part is dense in one order of dense_order.h
// the result is laid out in it too (a channel concat of channels-last parts
// interleaves their pixels); else it is row-major. Throws
// std::invalid_argument for parts that do not fit.
mx::array concatenate(const std::vector<mx::array>& parts, int axis, const mx::Stream& s);

}  // namespace korvane_ep::kernels

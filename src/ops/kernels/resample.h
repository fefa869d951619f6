// The provider's own Resize kernel for MLX's CPU backend, where a resampled
// axis is a gather (and a linear one two gathers and a blend) run serially.
#pragma once

#include <cstdint>
#include <vector>

#include "bindings/mlx.h"

namespace korvane_ep::kernels {

// One spatial axis of a resample: its input extent and, per output position,
// the source positions and (linear only) their weights. An axis with no
// positions is left alone.
struct ResampleAxis {
  int32_t in = 1;
  std::vector<int32_t> low, high;  // high: linear only
  std::vector<float> w_low, w_high;  // linear only
  int32_t out() const { return low.empty() ? in : static_cast<int32_t>(low.size()); }
  bool operator==(const ResampleAxis&) const = default;
};

// y[n, c, (i,) j] of float32 x [N, C, (H,) W]: nearest takes
// x[n, c, (h.low[i],) w.low[j]]; linear blends the height axis first, then
// the width axis, each as x_low * w_low + x_high * w_high rounded after every
// step (the results of a gather-multiply-add per axis). x may be row-major or
// channels-last (then so is y) or any other layout (y row-major). Throws
// std::invalid_argument for another rank or type, a position outside its
// axis or weights that do not match the positions.
mx::array resample(const mx::array& x, bool linear, ResampleAxis h, ResampleAxis w,
                   const mx::Stream& s);

}  // namespace korvane_ep::kernels

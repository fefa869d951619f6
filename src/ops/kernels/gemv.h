// Float32 products of a few activation rows with a constant weight matrix: an
// MLX primitive that calls BLAS's matrix-vector product for one row, so a
// weight is read in place on every call instead of being packed for sgemm.
#pragma once

#include "bindings/mlx.h"

namespace korvane_ep::kernels {

// Columns of the output one parallel task takes at least.
inline constexpr int64_t kGemvMinColumns = 64;

// y [M, N] = x [M, K] @ w, w float32 [K, N] or, as a transposed view (or with
// `w_rows_are_outputs`), [N, K] rows. One row runs BLAS's sgemv over tiles of
// N on the provider's parallel-for; more rows one sgemm. Throws
// std::invalid_argument on inputs that do not fit.
mx::array vector_product(const mx::array& x, const mx::array& w, bool w_rows_are_outputs,
                         const mx::Stream& s);

}  // namespace korvane_ep::kernels

// Float32 products of activation rows with a rank-2 weight matrix: an MLX
// primitive that calls BLAS's matrix-vector product for one row, so a weight
// is read in place on every call instead of being packed for sgemm, and
// sgemm over tiles of output columns, on the intra-op pool, for more rows.
#pragma once

#include "bindings/mlx.h"

namespace korvane_ep::kernels {

// Columns of the output one parallel task takes at least.
inline constexpr int64_t kGemvMinColumns = 64;
// Several rows: tasks take whole blocks of columns, and at least about this
// many multiply-adds.
inline constexpr int64_t kGemmColumnBlock = 16;
inline constexpr int64_t kGemmTaskMacs = int64_t{1} << 20;

// y [M, N] = x [M, K] @ w, w float32 [K, N] or, as a transposed view (or with
// `w_rows_are_outputs`), [N, K] rows. One row runs BLAS's sgemv over tiles of
// N on the provider's parallel-for; more rows sgemm over tiles of N on it. Throws
// std::invalid_argument on inputs that do not fit.
mx::array vector_product(const mx::array& x, const mx::array& w, bool w_rows_are_outputs,
                         const mx::Stream& s);

}  // namespace korvane_ep::kernels

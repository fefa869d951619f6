// Products of float32 activations with 4- or 8-bit block-quantized weights
// that stay packed: an MLX primitive with its own CPU kernels. Small M runs
// vectorised dot products over the packed rows; larger M multiplies panels of
// activations by small tiles of dequantized weight rows in registers (AVX2),
// or, without AVX2, dequantizes tiles of rows and multiplies them with sgemm.
#pragma once

#include <cstdint>
#include <optional>

#include "bindings/mlx.h"
#include "ops/kernels/cpu_isa.h"

namespace korvane_ep::kernels {

// A row holds K values in order, value j at bit offset j * bits of the row's
// bytes (4-bit: low nibble first); one scale per `block` values along the row,
// the last block possibly shorter. A value q stands for (q - z) * scale, with
// z the block's zero point (4-bit: two per byte, low nibble first) or
// 2^(bits-1) without zero points.
struct QGemmShape {
  int64_t k = 0, n = 0, block = 0, bits = 0;
  int64_t row_bytes = 0;  // packed bytes per row, at least min_row_bytes()
  bool zero_points = false;
  int64_t zp_row_bytes = 0;  // zero-point bytes per row, at least min_zp_row_bytes()

  int64_t nblocks() const { return (k + block - 1) / block; }
  int64_t min_row_bytes() const { return (k * bits + 7) / 8; }
  int64_t min_zp_row_bytes() const { return bits == 4 ? (nblocks() + 1) / 2 : nblocks(); }
  bool operator==(const QGemmShape&) const = default;
};

// The rows a product takes the dot-product kernel for; more take dequantized
// tiles and sgemm.
inline constexpr int64_t kDotRows = 4;

// y [m, n] = x [m, k] times the transposed dequantized weights, over
// row-contiguous buffers: w [n, row_bytes], scales [n, nblocks],
// zp [n, zp_row_bytes] or null. Spreads whole weight rows over the intra-op
// pool of the Compute in progress (engine/parallel.h); serial outside one.
// `isa` above the CPU's level is lowered to it.
void qgemm(const QGemmShape& g, const float* x, int64_t m, const uint8_t* w, const float* scales,
           const uint8_t* zp, float* y, Isa isa);

// The primitive's graph node: x float32 [Bx, M, K], w uint8 [B, N, row_bytes],
// scales float32 [B, N, nblocks], zero points uint8 [B, N, zp_row_bytes] when
// the shape has them; Bx is 1 (shared by every batch) or B. Gives float32
// [B, M, N]. Throws std::invalid_argument on inputs that do not fit the shape.
mx::array quantized_product(const mx::array& x, const mx::array& w, const mx::array& scales,
                            const std::optional<mx::array>& zero_points, const QGemmShape& g,
                            const mx::Stream& s);

}  // namespace korvane_ep::kernels

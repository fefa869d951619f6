// Row kernels of the packed-weight product, one set per instruction-set
// level. Shared by qgemm.cpp and the AVX2 translation unit.
#pragma once

#include <cstdint>

#include "ops/kernels/qgemm.h"

namespace korvane_ep::kernels::qgemm_rows {

// Values per vector chunk of the AVX2 kernels; block sizes are multiples of it
// or the row's whole length.
inline constexpr int64_t kChunk = 16;

inline int32_t value_at(const uint8_t* row, int64_t j, int64_t bits) {
  if (bits == 8) return row[j];
  const uint8_t byte = row[j >> 1];
  return (j & 1) ? (byte >> 4) : (byte & 0x0F);
}

inline int32_t zero_point(const QGemmShape& g, const uint8_t* zp_row, int64_t b) {
  if (zp_row == nullptr) return 1 << (g.bits - 1);
  return value_at(zp_row, b, g.bits);
}

// Values [j0, j1) of block b of weight row n, with its scale and zero point.
struct Block {
  int64_t j0, j1;
  float scale;
  int32_t zero;
};

inline const uint8_t* zero_row(const QGemmShape& g, const uint8_t* zp, int64_t n) {
  return zp != nullptr ? zp + n * g.zp_row_bytes : nullptr;
}

inline Block block_at(const QGemmShape& g, const float* scales, const uint8_t* zrow, int64_t n,
                      int64_t b) {
  const int64_t j0 = b * g.block;
  return {j0, j0 + g.block < g.k ? j0 + g.block : g.k, scales[n * g.nblocks() + b],
          zero_point(g, zrow, b)};
}

// y[r * y_stride] for rows r < m (m <= kDotRows) of x [m, k] against one
// weight row: the dot-product kernel, over weight rows [n0, n1).
void dot_portable(const QGemmShape& g, const float* x, int64_t m, const uint8_t* w,
                  const float* scales, const uint8_t* zp, float* y, int64_t n0, int64_t n1);
// Weight rows [n0, n1) dequantized into out [n1 - n0, k].
void dequant_portable(const QGemmShape& g, const uint8_t* w, const float* scales, const uint8_t* zp,
                      int64_t n0, int64_t n1, float* out);

// AVX2/FMA forms; `xs` holds m * k floats of scratch for the activations in
// the order the kernel reads them.
void dot_avx2(const QGemmShape& g, const float* x, int64_t m, const uint8_t* w, const float* scales,
              const uint8_t* zp, float* y, int64_t n0, int64_t n1, float* xs);

// The tiled AVX2 kernel for m > kDotRows multiplies panels of kPanelRows
// activation rows, stored depth-major, by tiles of kTileCols weight rows
// dequantized kDepth values at a time, accumulating in registers.
inline constexpr int64_t kPanelRows = 16;
inline constexpr int64_t kTileCols = 6;
inline constexpr int64_t kDepth = 256;
// Activation rows the kernel takes at once: their panels stay in L2 (for K up
// to about 2048) while every tile of weight rows passes over them.
inline constexpr int64_t kPassRows = 64;

// Floats the panels of `rows` activation rows take.
inline int64_t panel_floats(const QGemmShape& g, int64_t rows) {
  return (rows + kPanelRows - 1) / kPanelRows * kPanelRows * g.k;
}

// Columns [j0, j1) of rows [0, rows) of x [rows, k] into panels: value (r, j)
// at xp[(r / kPanelRows * k + j) * kPanelRows + r % kPanelRows]; the last
// panel's missing rows are zeros.
void pack_panels(const QGemmShape& g, const float* x, int64_t rows, int64_t j0, int64_t j1,
                 float* xp);

// y [rows, n] columns [n0, n1) from the panels of rows <= kPassRows
// activation rows.
void tiled_avx2(const QGemmShape& g, const float* xp, int64_t rows, const uint8_t* w,
                const float* scales, const uint8_t* zp, float* y, int64_t n0, int64_t n1);

}  // namespace korvane_ep::kernels::qgemm_rows

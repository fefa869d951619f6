// AVX2/FMA row kernels of the packed-weight product. Only functions carrying
// the target attribute use the wider instructions; cpu_isa() chooses them.
#include <immintrin.h>

#include <algorithm>

#include "ops/kernels/qgemm_rows.h"

#define KORVANE_AVX2 __attribute__((target("avx2,fma")))

namespace korvane_ep::kernels::qgemm_rows {

namespace {

KORVANE_AVX2 inline float hsum(__m256 v) {
  __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  s = _mm_add_ps(s, _mm_movehl_ps(s, s));
  s = _mm_add_ss(s, _mm_movehdup_ps(s));
  return _mm_cvtss_f32(s);
}

KORVANE_AVX2 inline __m256i load8_u8(const uint8_t* p) {
  return _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)));
}

// The 16 values of the chunk at j, scaled and shifted: w = q * s + bias. For
// 4 bits lo holds the even values and hi the odd ones; for 8 bits, in order.
template <int Bits>
KORVANE_AVX2 inline void chunk_weights(const uint8_t* row, int64_t j, __m256 s, __m256 bias,
                                       __m256& lo, __m256& hi) {
  __m256i a, b;
  if constexpr (Bits == 4) {
    const __m256i v = load8_u8(row + (j >> 1));
    a = _mm256_and_si256(v, _mm256_set1_epi32(0x0F));
    b = _mm256_srli_epi32(v, 4);
  } else {
    a = load8_u8(row + j);
    b = load8_u8(row + j + 8);
  }
  lo = _mm256_fmadd_ps(_mm256_cvtepi32_ps(a), s, bias);
  hi = _mm256_fmadd_ps(_mm256_cvtepi32_ps(b), s, bias);
}

// Activations in the order chunk_weights gives the weights.
KORVANE_AVX2 void arrange(const QGemmShape& g, const float* x, int64_t m, float* xs) {
  for (int64_t r = 0; r < m; ++r) {
    const float* src = x + r * g.k;
    float* dst = xs + r * g.k;
    int64_t j = 0;
    if (g.bits == 4) {
      for (; j + kChunk <= g.k; j += kChunk) {
        for (int64_t i = 0; i < kChunk / 2; ++i) {
          dst[j + i] = src[j + 2 * i];
          dst[j + kChunk / 2 + i] = src[j + 2 * i + 1];
        }
      }
    }
    std::copy(src + j, src + g.k, dst + j);
  }
}

// Accumulator pairs per activation row: M == 1 alternates two pairs over the
// chunks so that consecutive FMAs do not wait on each other.
template <int M, int Bits>
KORVANE_AVX2 void dot_rows(const QGemmShape& g, const float* x, const float* xs, const uint8_t* w,
                           const float* scales, const uint8_t* zp, float* y, int64_t n0,
                           int64_t n1) {
  constexpr int P = M == 1 ? 2 : 1;
  const int64_t nb = g.nblocks();
  for (int64_t n = n0; n < n1; ++n) {
    const uint8_t* row = w + n * g.row_bytes;
    const uint8_t* zrow = zero_row(g, zp, n);
    __m256 acc[M][P][2];
    for (auto& a : acc)
      for (auto& p : a) p[0] = p[1] = _mm256_setzero_ps();
    float tail[M] = {};
    for (int64_t b = 0; b < nb; ++b) {
      const Block blk = block_at(g, scales, zrow, n, b);
      const __m256 s = _mm256_set1_ps(blk.scale);
      const __m256 bias = _mm256_set1_ps(-static_cast<float>(blk.zero) * blk.scale);
      // One chunk into accumulator pair p.
      auto step = [&](int64_t at, int p) KORVANE_AVX2 {
        __m256 lo, hi;
        chunk_weights<Bits>(row, at, s, bias, lo, hi);
#pragma GCC unroll 4
        for (int r = 0; r < M; ++r) {
          const float* xr = xs + r * g.k + at;
          acc[r][p][0] = _mm256_fmadd_ps(lo, _mm256_loadu_ps(xr), acc[r][p][0]);
          acc[r][p][1] = _mm256_fmadd_ps(hi, _mm256_loadu_ps(xr + 8), acc[r][p][1]);
        }
      };
      int64_t j = blk.j0;
      for (; j + P * kChunk <= blk.j1; j += P * kChunk) {
        step(j, 0);
        if constexpr (P == 2) step(j + kChunk, 1);
      }
      if (j + kChunk <= blk.j1) {
        step(j, 0);
        j += kChunk;
      }
      for (; j < blk.j1; ++j) {
        const float q = static_cast<float>(value_at(row, j, Bits) - blk.zero) * blk.scale;
        for (int r = 0; r < M; ++r) tail[r] += q * x[r * g.k + j];
      }
    }
    for (int r = 0; r < M; ++r) {
      __m256 t = _mm256_add_ps(acc[r][0][0], acc[r][0][1]);
      if constexpr (P == 2) t = _mm256_add_ps(t, _mm256_add_ps(acc[r][1][0], acc[r][1][1]));
      y[r * g.n + n] = hsum(t) + tail[r];
    }
  }
}

template <int Bits>
KORVANE_AVX2 void dot_bits(const QGemmShape& g, const float* x, int64_t m, const float* xs,
                           const uint8_t* w, const float* scales, const uint8_t* zp, float* y,
                           int64_t n0, int64_t n1) {
  switch (m) {
    case 1:
      return dot_rows<1, Bits>(g, x, xs, w, scales, zp, y, n0, n1);
    case 2:
      return dot_rows<2, Bits>(g, x, xs, w, scales, zp, y, n0, n1);
    case 3:
      return dot_rows<3, Bits>(g, x, xs, w, scales, zp, y, n0, n1);
    default:
      return dot_rows<4, Bits>(g, x, xs, w, scales, zp, y, n0, n1);
  }
}

}  // namespace

KORVANE_AVX2 void dot_avx2(const QGemmShape& g, const float* x, int64_t m, const uint8_t* w,
                           const float* scales, const uint8_t* zp, float* y, int64_t n0, int64_t n1,
                           float* xs) {
  arrange(g, x, m, xs);
  if (g.bits == 4) return dot_bits<4>(g, x, m, xs, w, scales, zp, y, n0, n1);
  return dot_bits<8>(g, x, m, xs, w, scales, zp, y, n0, n1);
}

namespace {

// Values [k0, k1) of weight row n dequantized into o[0, k1 - k0); k0 is a
// multiple of kChunk, so no chunk crosses a block.
KORVANE_AVX2 void dequant_row(const QGemmShape& g, const uint8_t* w, const float* scales,
                              const uint8_t* zp, int64_t n, int64_t k0, int64_t k1, float* o) {
  const uint8_t* row = w + n * g.row_bytes;
  const uint8_t* zrow = zero_row(g, zp, n);
  const __m128i low = _mm_set1_epi8(0x0F);
  o -= k0;
  for (int64_t b = k0 / g.block; b * g.block < k1; ++b) {
    const Block blk = block_at(g, scales, zrow, n, b);
    const __m256 s = _mm256_set1_ps(blk.scale);
    const __m256 bias = _mm256_set1_ps(-static_cast<float>(blk.zero) * blk.scale);
    const int64_t end = std::min(blk.j1, k1);
    int64_t j = std::max(blk.j0, k0);
    for (; j + kChunk <= end; j += kChunk) {
      __m256i a, c;
      if (g.bits == 4) {
        const __m128i bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(row + (j >> 1)));
        const __m128i even = _mm_and_si128(bytes, low);
        const __m128i odd = _mm_and_si128(_mm_srli_epi16(bytes, 4), low);
        const __m128i values = _mm_unpacklo_epi8(even, odd);
        a = _mm256_cvtepu8_epi32(values);
        c = _mm256_cvtepu8_epi32(_mm_srli_si128(values, 8));
      } else {
        a = load8_u8(row + j);
        c = load8_u8(row + j + 8);
      }
      _mm256_storeu_ps(o + j, _mm256_fmadd_ps(_mm256_cvtepi32_ps(a), s, bias));
      _mm256_storeu_ps(o + j + 8, _mm256_fmadd_ps(_mm256_cvtepi32_ps(c), s, bias));
    }
    for (; j < end; ++j) {
      o[j] = static_cast<float>(value_at(row, j, g.bits) - blk.zero) * blk.scale;
    }
  }
}

// acc [kTileCols][kPanelRows] (its first 8 * V rows; zeros first unless
// `add`) plus the panel slice xp [kc][kPanelRows] times the tile
// wt [kTileCols][stride], over kc values. The twelve accumulators are named,
// and the function kept out of its caller, so that all of them stay in
// registers.
template <int V>
__attribute__((noinline)) KORVANE_AVX2 void tile_product(int64_t kc, const float* xp,
                                                         const float* wt, int64_t stride,
                                                         float* acc, bool add) {
  static_assert(kTileCols == 6);
  __m256 c00 = _mm256_setzero_ps(), c10 = c00, c20 = c00, c30 = c00, c40 = c00, c50 = c00;
  __m256 c01 = c00, c11 = c00, c21 = c00, c31 = c00, c41 = c00, c51 = c00;
  if (add) {
    c00 = _mm256_load_ps(acc), c10 = _mm256_load_ps(acc + 16), c20 = _mm256_load_ps(acc + 32);
    c30 = _mm256_load_ps(acc + 48), c40 = _mm256_load_ps(acc + 64), c50 = _mm256_load_ps(acc + 80);
    if constexpr (V == 2) {
      c01 = _mm256_load_ps(acc + 8), c11 = _mm256_load_ps(acc + 24);
      c21 = _mm256_load_ps(acc + 40), c31 = _mm256_load_ps(acc + 56);
      c41 = _mm256_load_ps(acc + 72), c51 = _mm256_load_ps(acc + 88);
    }
  }
  // One weight value of tile row w, times the activations, into (lo, hi).
  auto step = [&](const float* w, __m256 a0, __m256 a1, __m256& lo, __m256& hi)
      __attribute__((always_inline)) KORVANE_AVX2 {
    const __m256 b = _mm256_broadcast_ss(w);
    lo = _mm256_fmadd_ps(a0, b, lo);
    if constexpr (V == 2) hi = _mm256_fmadd_ps(a1, b, hi);
  };
  for (int64_t k = 0; k < kc; ++k) {
    const float* a = xp + k * kPanelRows;
    const __m256 a0 = _mm256_load_ps(a);
    const __m256 a1 = V == 2 ? _mm256_load_ps(a + 8) : a0;
    const float* w = wt + k;
    step(w, a0, a1, c00, c01);
    step(w + stride, a0, a1, c10, c11);
    step(w + 2 * stride, a0, a1, c20, c21);
    step(w + 3 * stride, a0, a1, c30, c31);
    step(w + 4 * stride, a0, a1, c40, c41);
    step(w + 5 * stride, a0, a1, c50, c51);
  }
  _mm256_store_ps(acc, c00), _mm256_store_ps(acc + 16, c10), _mm256_store_ps(acc + 32, c20);
  _mm256_store_ps(acc + 48, c30), _mm256_store_ps(acc + 64, c40), _mm256_store_ps(acc + 80, c50);
  if constexpr (V == 2) {
    _mm256_store_ps(acc + 8, c01), _mm256_store_ps(acc + 24, c11), _mm256_store_ps(acc + 40, c21);
    _mm256_store_ps(acc + 56, c31), _mm256_store_ps(acc + 72, c41), _mm256_store_ps(acc + 88, c51);
  }
}

// Stores acc [kTileCols][kPanelRows] into y rows [0, rows) and columns
// [0, cols), rows `ldy` floats apart.
void put_tile(const float* acc, int64_t rows, int64_t cols, float* y, int64_t ldy) {
  for (int64_t r = 0; r < rows; ++r) {
    for (int64_t j = 0; j < cols; ++j) y[r * ldy + j] = acc[j * kPanelRows + r];
  }
}

// Asks for the cache lines of [p, p + bytes) ahead of their use.
KORVANE_AVX2 inline void prefetch(const uint8_t* p, int64_t bytes) {
  for (int64_t i = 0; i < bytes; i += 64)
    _mm_prefetch(reinterpret_cast<const char*>(p + i), _MM_HINT_T0);
}

}  // namespace

void pack_panels(const QGemmShape& g, const float* x, int64_t rows, int64_t j0, int64_t j1,
                 float* xp) {
  // Row by row: rows of x lie 4 KiB apart for K = 1024, so reading down a
  // column would keep them all in one set of the L1 cache.
  for (int64_t p0 = 0; p0 < rows; p0 += kPanelRows) {
    float* dst = xp + p0 * g.k;
    for (int64_t i = 0; i < kPanelRows; ++i) {
      const float* src = x + (p0 + i) * g.k;
      float* d = dst + i;
      if (p0 + i < rows) {
        for (int64_t j = j0; j < j1; ++j) d[j * kPanelRows] = src[j];
      } else {
        for (int64_t j = j0; j < j1; ++j) d[j * kPanelRows] = 0.0f;
      }
    }
  }
}

KORVANE_AVX2 void tiled_avx2(const QGemmShape& g, const float* xp, int64_t rows, const uint8_t* w,
                             const float* scales, const uint8_t* zp, float* y, int64_t n0,
                             int64_t n1) {
  constexpr int64_t kAccFloats = kTileCols * kPanelRows;
  alignas(32) float wt[kTileCols * kDepth];
  alignas(32) float acc[kPassRows / kPanelRows * kAccFloats];
  const int64_t span_bytes = kDepth * g.bits / 8;
  // Tiles outermost: each weight row is read in order, and the tile's sums
  // stay in cache over its depth steps.
  for (int64_t t0 = n0; t0 < n1; t0 += kTileCols) {
    const int64_t cols = std::min(kTileCols, n1 - t0);
    for (int64_t k0 = 0; k0 < g.k; k0 += kDepth) {
      const int64_t kc = std::min(kDepth, g.k - k0);
      for (int64_t j = 0; j < kTileCols; ++j) {
        if (j >= cols) {
          std::fill(wt + j * kDepth, wt + j * kDepth + kc, 0.0f);
          continue;
        }
        // The row's next span, or the next tile's first one.
        const uint8_t* row = w + (t0 + j) * g.row_bytes;
        if (k0 + kc < g.k) {
          prefetch(row + (k0 + kc) * g.bits / 8, span_bytes);
        } else if (t0 + kTileCols + j < n1) {
          prefetch(row + kTileCols * g.row_bytes, span_bytes);
        }
        dequant_row(g, w, scales, zp, t0 + j, k0, k0 + kc, wt + j * kDepth);
      }
      for (int64_t p0 = 0; p0 < rows; p0 += kPanelRows) {
        const float* a = xp + (p0 * g.k + k0 * kPanelRows);
        float* c = acc + p0 / kPanelRows * kAccFloats;
        if (rows - p0 > 8) {
          tile_product<2>(kc, a, wt, kDepth, c, k0 > 0);
        } else {
          tile_product<1>(kc, a, wt, kDepth, c, k0 > 0);
        }
      }
    }
    for (int64_t p0 = 0; p0 < rows; p0 += kPanelRows) {
      put_tile(acc + p0 / kPanelRows * kAccFloats, std::min(kPanelRows, rows - p0), cols,
               y + p0 * g.n + t0, g.n);
    }
  }
}

}  // namespace korvane_ep::kernels::qgemm_rows

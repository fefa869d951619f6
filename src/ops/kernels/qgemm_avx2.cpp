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

KORVANE_AVX2 void dequant_avx2(const QGemmShape& g, const uint8_t* w, const float* scales,
                               const uint8_t* zp, int64_t n0, int64_t n1, float* out) {
  const int64_t nb = g.nblocks();
  const __m128i low = _mm_set1_epi8(0x0F);
  for (int64_t n = n0; n < n1; ++n) {
    const uint8_t* row = w + n * g.row_bytes;
    float* o = out + (n - n0) * g.k;
    for (int64_t b = 0; b < nb; ++b) {
      const Block blk = block_at(g, scales, zero_row(g, zp, n), n, b);
      const __m256 s = _mm256_set1_ps(blk.scale);
      const __m256 bias = _mm256_set1_ps(-static_cast<float>(blk.zero) * blk.scale);
      int64_t j = blk.j0;
      for (; j + kChunk <= blk.j1; j += kChunk) {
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
      for (; j < blk.j1; ++j) {
        o[j] = static_cast<float>(value_at(row, j, g.bits) - blk.zero) * blk.scale;
      }
    }
  }
}

}  // namespace korvane_ep::kernels::qgemm_rows

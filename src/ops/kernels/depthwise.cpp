#include "ops/kernels/depthwise.h"

#include <mlx/allocator.h>
#include <mlx/backend/cpu/encoder.h>
#include <mlx/primitives.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <vector>

#include "bindings/mlx_scheduler.h"
#include "engine/parallel.h"
#include "ops/kernels/allocate.h"
#include "ops/kernels/cpu_isa.h"
#include "ops/kernels/strided.h"

namespace korvane_ep::kernels {
namespace {

// Dims of one evaluation, rank-3 inputs seen as height 1.
struct Dims {
  int64_t n, h, w, c, m, oh, ow;
};

// y[i] += x[i] * w[i] for i < n.
struct MacPortable {
  static inline void run(float* y, const float* x, const float* w, int64_t n) {
    for (int64_t i = 0; i < n; ++i) y[i] += x[i] * w[i];
  }
};

#if defined(__x86_64__)
struct MacAvx2 {
  __attribute__((target("avx2,fma"))) static inline void run(float* y, const float* x,
                                                             const float* w, int64_t n) {
    int64_t i = 0;
    for (; i + 8 <= n; i += 8) {
      __m256 acc = _mm256_loadu_ps(y + i);
      acc = _mm256_fmadd_ps(_mm256_loadu_ps(x + i), _mm256_loadu_ps(w + i), acc);
      _mm256_storeu_ps(y + i, acc);
    }
    for (; i < n; ++i) y[i] = __builtin_fmaf(x[i], w[i], y[i]);
  }
};
#endif

// Output channels [m0, m1) of output row oy of batch b: per pixel, start them
// at the bias (or zero), then add each tap inside the input. With a channel
// multiplier q = M / C > 1, output channel m reads input channel m / q, one
// input channel's q outputs at a time; [m0, m1) then holds whole input
// channels.
template <class Mac>
__attribute__((always_inline)) inline void depthwise_row(const float* x, const float* w,
                                                         const float* bias, float* y, const Dims& d,
                                                         const DepthwiseWindow& win, int64_t b,
                                                         int64_t oy, int64_t m0, int64_t m1) {
  const int64_t q = d.m / d.c;
  const float* xb = x + b * d.h * d.w * d.c;
  for (int64_t ox = 0; ox < d.ow; ++ox) {
    float* out = y + ((b * d.oh + oy) * d.ow + ox) * d.m;
    if (bias != nullptr) {
      std::memcpy(out + m0, bias + m0, sizeof(float) * (m1 - m0));
    } else {
      std::memset(out + m0, 0, sizeof(float) * (m1 - m0));
    }
    for (int64_t i = 0; i < win.kh; ++i) {
      const int64_t iy = oy * win.sh - win.top + i * win.dh;
      if (iy < 0 || iy >= d.h) continue;
      for (int64_t j = 0; j < win.kw; ++j) {
        const int64_t ix = ox * win.sw - win.left + j * win.dw;
        if (ix < 0 || ix >= d.w) continue;
        const float* xp = xb + (iy * d.w + ix) * d.c;
        const float* wp = w + (i * win.kw + j) * d.m;
        if (q == 1) {
          Mac::run(out + m0, xp + m0, wp + m0, m1 - m0);
          continue;
        }
        for (int64_t c = m0 / q; c < m1 / q; ++c) {
          for (int64_t k = 0; k < q; ++k) out[c * q + k] += xp[c] * wp[c * q + k];
        }
      }
    }
  }
}

// Items [i0, i1) of N * oh rows times the channel blocks of `block` outputs.
template <class Mac>
__attribute__((always_inline)) inline void depthwise_items(const float* x, const float* w,
                                                           const float* bias, float* y,
                                                           const Dims& d,
                                                           const DepthwiseWindow& win,
                                                           int64_t block, int64_t i0, int64_t i1) {
  const int64_t blocks = (d.m + block - 1) / block;
  for (int64_t i = i0; i < i1; ++i) {
    const int64_t row = i / blocks, m0 = (i % blocks) * block;
    depthwise_row<Mac>(x, w, bias, y, d, win, row / d.oh, row % d.oh, m0,
                       std::min(d.m, m0 + block));
  }
}

void depthwise_portable(const float* x, const float* w, const float* bias, float* y, const Dims& d,
                        const DepthwiseWindow& win, int64_t block, int64_t i0, int64_t i1) {
  depthwise_items<MacPortable>(x, w, bias, y, d, win, block, i0, i1);
}

#if defined(__x86_64__)
__attribute__((target("avx2,fma"))) void depthwise_avx2(const float* x, const float* w,
                                                        const float* bias, float* y, const Dims& d,
                                                        const DepthwiseWindow& win, int64_t block,
                                                        int64_t i0, int64_t i1) {
  depthwise_items<MacAvx2>(x, w, bias, y, d, win, block, i0, i1);
}
#endif

// Output channels per block: whole input channels, a multiple of the vector
// width when the multiplier is 1.
constexpr int64_t kBlockChannels = 64;
// Multiply-adds a pool task takes at least.
constexpr int64_t kTaskMacs = int64_t{1} << 17;

// Items [i0, i1) of one evaluation; `part` is the block size its items use
// and bias, when not null, the [M] values the outputs start at.
using ItemsFn = void (*)(const float* x, const float* w, const float* bias, float* y, const Dims& d,
                         const DepthwiseWindow& win, int64_t part, int64_t i0, int64_t i1);

// `items` items of item_macs multiply-adds each over the pool, on the widest
// kernel this CPU runs.
void run_items(int64_t items, int64_t item_macs, ItemsFn portable, ItemsFn avx2, const float* x,
               const float* w, const float* bias, float* y, const Dims& d,
               const DepthwiseWindow& win, int64_t part) {
  const ItemsFn fn = cpu_isa() != Isa::portable && avx2 != nullptr ? avx2 : portable;
  Status st = parallel::parallel_for(
      static_cast<size_t>(items),
      static_cast<size_t>(std::max<int64_t>(1, kTaskMacs / std::max<int64_t>(1, item_macs))),
      [&](size_t i0, size_t i1) {
    fn(x, w, bias, y, d, win, part, static_cast<int64_t>(i0), static_cast<int64_t>(i1));
      });
  if (!st.ok()) throw std::runtime_error(st.error());
}

#if defined(__x86_64__)
constexpr ItemsFn kRowsAvx2 = depthwise_avx2;
#else
constexpr ItemsFn kRowsAvx2 = nullptr;
#endif

void run_depthwise(const float* x, const float* w, const float* bias, float* y, const Dims& d,
                   const DepthwiseWindow& win) {
  // Channel blocks only when the rows alone leave threads idle.
  const int64_t q = d.m / d.c;
  const int64_t rows = d.n * d.oh;
  const int64_t threads = static_cast<int64_t>(parallel::concurrency());
  const int64_t block = rows >= 4 * threads ? d.m : std::max<int64_t>(1, kBlockChannels / q) * q;
  const int64_t items = rows * ((d.m + block - 1) / block);
  run_items(items, d.ow * std::min(block, d.m) * win.kh * win.kw, depthwise_portable, kRowsAvx2, x,
            w, bias, y, d, win, block);
}

// ---- Channels-first: one output plane per channel ------------------------------

// What a task's planes reuse: a padded input plane and one plane's taps.
struct PlaneScratch {
  std::vector<float> plane, taps;
};

// y[i] += a * x[i * stride] for i < n.
struct AxpyPortable {
  static inline void run(float* y, const float* x, float a, int64_t n, int64_t stride) {
    for (int64_t i = 0; i < n; ++i) y[i] += a * x[i * stride];
  }
};

// Output rows [r0, r1) of output plane m of batch b, x and y channels-first:
// per row, start it at the bias (or zero), then add each tap row along the
// columns whose tap lies inside the input.
struct PlaneRowsPortable {
  static void run(const float* x, const float* w, const float* bias, float* y, const Dims& d,
                  const DepthwiseWindow& win, int64_t b, int64_t m, int64_t r0, int64_t r1,
                  PlaneScratch&) {
    const float start = bias != nullptr ? bias[m] : 0.0f;
    const float* xp = x + (b * d.c + m / (d.m / d.c)) * d.h * d.w;
    float* yp = y + (b * d.m + m) * d.oh * d.ow;
    for (int64_t oy = r0; oy < r1; ++oy) {
      float* out = yp + oy * d.ow;
      std::fill_n(out, d.ow, start);
      for (int64_t i = 0; i < win.kh; ++i) {
        const int64_t iy = oy * win.sh - win.top + i * win.dh;
        if (iy < 0 || iy >= d.h) continue;
        const float* row = xp + iy * d.w;
        for (int64_t j = 0; j < win.kw; ++j) {
          // ix = ox * sw + off must lie in [0, w).
          const int64_t off = j * win.dw - win.left;
          const int64_t lo = off >= 0 ? 0 : (-off + win.sw - 1) / win.sw;
          const int64_t hi = d.w - 1 - off < 0 ? 0 : std::min(d.ow, (d.w - 1 - off) / win.sw + 1);
          if (lo >= hi) continue;
          AxpyPortable::run(out + lo, row + lo * win.sw + off, w[(i * win.kw + j) * d.m + m],
                            hi - lo, win.sw);
        }
      }
    }
  }
};

#if defined(__x86_64__)
// The channels-first rows with eight outputs of a row in a register over
// every tap. The input rows the rows read are first copied into a zero-padded
// plane (`left` zeros, the row, zeros past every column a vector reads), so
// that every tap is a plain load; the plane's pad columns are zeroed once.
// The plane's taps are gathered once; the common kernel widths and strides
// are compiled with every tap column and vector unrolled.
struct PlaneRowsAvx2 {
  // Width of a padded row: whole vectors of outputs and the 16 floats a
  // stride-2 load takes.
  static int64_t padded_width(const Dims& d, const DepthwiseWindow& win) {
    return (d.ow + 7) / 8 * 8 * win.sw + int64_t{win.kw - 1} * win.dw + 16;
  }

  // x[ox * s + j * dw] of a padded row for ox in [ox0, ox0 + 8); S is s when
  // known at compile time, else 0.
  template <int S>
  __attribute__((target("avx2,fma"))) static inline __m256 taps(const float* p, int64_t s) {
    if (S == 1 || (S == 0 && s == 1)) return _mm256_loadu_ps(p);
    if (S == 2 || (S == 0 && s == 2)) {
      const __m256 lo = _mm256_loadu_ps(p), hi = _mm256_loadu_ps(p + 8);
      return _mm256_castpd_ps(_mm256_permute4x64_pd(
          _mm256_castps_pd(_mm256_shuffle_ps(lo, hi, _MM_SHUFFLE(2, 0, 2, 0))),
          _MM_SHUFFLE(3, 1, 2, 0)));
    }
    return _mm256_setr_ps(p[0], p[s], p[2 * s], p[3 * s], p[4 * s], p[5 * s], p[6 * s], p[7 * s]);
  }

  __attribute__((target("avx2,fma"))) static void run(const float* x, const float* w,
                                                      const float* bias, float* y, const Dims& d,
                                                      const DepthwiseWindow& win, int64_t b,
                                                      int64_t m, int64_t r0, int64_t r1,
                                                      PlaneScratch& scratch) {
    std::vector<float>& plane = scratch.plane;
    const int64_t pw = padded_width(d, win);
    if (plane.size() != static_cast<size_t>(d.h * pw)) plane.assign(d.h * pw, 0.0f);
    const float* xp = x + (b * d.c + m / (d.m / d.c)) * d.h * d.w;
    const int64_t y0 = std::max<int64_t>(0, r0 * win.sh - win.top);
    const int64_t y1 =
        std::min<int64_t>(d.h, (r1 - 1) * win.sh - win.top + (win.kh - 1) * win.dh + 1);
    for (int64_t iy = y0; iy < y1; ++iy) {
      std::memcpy(plane.data() + iy * pw + win.left, xp + iy * d.w, sizeof(float) * d.w);
    }
    std::vector<float>& tw = scratch.taps;
    tw.resize(static_cast<size_t>(win.kh) * win.kw);
    for (size_t t = 0; t < tw.size(); ++t) tw[t] = w[static_cast<int64_t>(t) * d.m + m];
    const Plane pl{plane.data(), pw, tw.data(), bias != nullptr ? bias[m] : 0.0f,
                   y + (b * d.m + m) * d.oh * d.ow};
    if (win.kw == 3 && win.sw == 1) return rows<3, 1>(pl, d, win, r0, r1);
    if (win.kw == 3 && win.sw == 2) return rows<3, 2>(pl, d, win, r0, r1);
    if (win.kw == 5 && win.sw == 1) return rows<5, 1>(pl, d, win, r0, r1);
    if (win.kw == 5 && win.sw == 2) return rows<5, 2>(pl, d, win, r0, r1);
    rows<0, 0>(pl, d, win, r0, r1);
  }

  // One plane's padded input, its kh * kw taps, its start and output.
  struct Plane {
    const float* x;
    int64_t pw;
    const float* taps;
    float start;
    float* y;
  };

  // Output rows [r0, r1) by groups of up to four vectors; KW and S are the
  // kernel width and stride when known at compile time, else 0.
  template <int KW, int S>
  __attribute__((target("avx2,fma"))) static void rows(const Plane& pl, const Dims& d,
                                                       const DepthwiseWindow& win, int64_t r0,
                                                       int64_t r1) {
    for (int64_t oy = r0; oy < r1; ++oy) {
      for (int64_t ox0 = 0; ox0 < d.ow; ox0 += 32) {
        switch (std::min<int64_t>(4, (d.ow - ox0 + 7) / 8)) {
          case 4:
            vectors<KW, S, 4>(pl, d, win, oy, ox0);
            break;
          case 3:
            vectors<KW, S, 3>(pl, d, win, oy, ox0);
            break;
          case 2:
            vectors<KW, S, 2>(pl, d, win, oy, ox0);
            break;
          default:
            vectors<KW, S, 1>(pl, d, win, oy, ox0);
        }
      }
    }
  }

  // Outputs [ox0, ox0 + 8 * V) of output row oy (those below ow stored): V
  // independent accumulators from the start over every tap.
  template <int KW, int S, int V>
  __attribute__((target("avx2,fma"))) static inline void vectors(const Plane& pl, const Dims& d,
                                                                 const DepthwiseWindow& win,
                                                                 int64_t oy, int64_t ox0) {
    const int64_t kw = KW > 0 ? KW : win.kw;
    const int64_t s = S > 0 ? S : win.sw;
    __m256 acc[V];
#pragma GCC unroll 4
    for (int v = 0; v < V; ++v) acc[v] = _mm256_set1_ps(pl.start);
    for (int64_t i = 0; i < win.kh; ++i) {
      const int64_t iy = oy * win.sh - win.top + i * win.dh;
      if (iy < 0 || iy >= d.h) continue;
      const float* row = pl.x + iy * pl.pw + ox0 * s;
      const float* ti = pl.taps + i * kw;
#pragma GCC unroll 8
      for (int64_t j = 0; j < kw; ++j) {
        const __m256 wv = _mm256_broadcast_ss(ti + j);
        const float* p = row + j * win.dw;
#pragma GCC unroll 4
        for (int v = 0; v < V; ++v) {
          acc[v] = _mm256_fmadd_ps(wv, taps<S>(p + 8 * v * s, s), acc[v]);
        }
      }
    }
    float* out = pl.y + oy * d.ow;
#pragma GCC unroll 4
    for (int v = 0; v < V; ++v) {
      const int64_t at = ox0 + 8 * v;
      if (at + 8 <= d.ow) {
        _mm256_storeu_ps(out + at, acc[v]);
        continue;
      }
      alignas(32) float t[8];
      _mm256_store_ps(t, acc[v]);
      std::memcpy(out + at, t, sizeof(float) * (d.ow - at));
    }
  }
};
#endif

// Items [i0, i1) of N * M planes times `blocks` row blocks.
template <class Rows>
__attribute__((always_inline)) inline void plane_items(const float* x, const float* w,
                                                       const float* bias, float* y, const Dims& d,
                                                       const DepthwiseWindow& win, int64_t blocks,
                                                       int64_t i0, int64_t i1) {
  const int64_t per = (d.oh + blocks - 1) / blocks;
  PlaneScratch scratch;
  for (int64_t i = i0; i < i1; ++i) {
    const int64_t p = i / blocks, r0 = (i % blocks) * per;
    Rows::run(x, w, bias, y, d, win, p / d.m, p % d.m, r0, std::min(d.oh, r0 + per), scratch);
  }
}

void planes_portable(const float* x, const float* w, const float* bias, float* y, const Dims& d,
                     const DepthwiseWindow& win, int64_t blocks, int64_t i0, int64_t i1) {
  plane_items<PlaneRowsPortable>(x, w, bias, y, d, win, blocks, i0, i1);
}

#if defined(__x86_64__)
__attribute__((target("avx2,fma"))) void planes_avx2(const float* x, const float* w,
                                                     const float* bias, float* y, const Dims& d,
                                                     const DepthwiseWindow& win, int64_t blocks,
                                                     int64_t i0, int64_t i1) {
  plane_items<PlaneRowsAvx2>(x, w, bias, y, d, win, blocks, i0, i1);
}
#endif

void run_depthwise_planes(const float* x, const float* w, const float* bias, float* y,
                          const Dims& d, const DepthwiseWindow& win) {
  // Row blocks only when the planes alone leave threads idle.
  const int64_t planes = d.n * d.m;
  if (planes == 0) return;
  const int64_t threads = static_cast<int64_t>(parallel::concurrency());
  int64_t blocks = 1;
  if (planes < 4 * threads) {
    const int64_t want = (4 * threads + planes - 1) / planes;
    const int64_t per = (d.oh + want - 1) / want;
    blocks = (d.oh + per - 1) / per;
  }
#if defined(__x86_64__)
  constexpr ItemsFn avx2 = planes_avx2;
#else
  constexpr ItemsFn avx2 = nullptr;
#endif
  run_items(planes * blocks, ((d.oh + blocks - 1) / blocks) * d.ow * win.kh * win.kw,
            planes_portable, avx2, x, w, bias, y, d, win, blocks);
}

// x [N, (H,) W, C] viewing channels-first memory [N, C, (H,) W].
bool channels_first(const mx::array& x) {
  if (x.ndim() == 3) {
    const int64_t l = x.shape(1), c = x.shape(2);
    return x.strides() == mx::Strides{c * l, 1, l};
  }
  const int64_t h = x.shape(1), w = x.shape(2), c = x.shape(3);
  return x.strides() == mx::Strides{c * h * w, w, 1, h * w};
}

// Channels-first strides of a channels-last shape [N, (oh,) ow, M].
mx::Strides channels_first_strides(const mx::Shape& y) {
  if (y.size() == 3) return {int64_t{y[2]} * y[1], 1, y[1]};
  const int64_t plane = int64_t{y[1]} * y[2];
  return {y[3] * plane, y[2], 1, plane};
}

mx::Shape output_shape(const mx::Shape& x, const mx::Shape& w, const DepthwiseWindow& win) {
  const bool two = x.size() == 4;
  mx::Shape out{x[0]};
  if (two) {
    out.push_back(
        static_cast<int32_t>(depthwise_extent(x[1], win.kh, win.sh, win.dh, win.top, win.bottom)));
  }
  out.push_back(static_cast<int32_t>(
      depthwise_extent(x[two ? 2 : 1], win.kw, win.sw, win.dw, win.left, win.right)));
  out.push_back(w.back());
  return out;
}

class DepthwiseConv : public mx::UnaryPrimitive {
 public:
  DepthwiseConv(mx::Stream s, DepthwiseWindow win) : mx::UnaryPrimitive(s), win_(win) {}

  void eval_cpu(const std::vector<mx::array>& inputs, mx::array& out) override {
    auto& enc = mx::cpu::get_command_encoder(stream());
    const mx::array& x = inputs[0];
    const mx::array& w = inputs[1];
    // Channels-first input computes channels-first planes: the result views
    // them channels-last, so the caller's channels-first view of it is dense.
    const bool planes = channels_first(x);
    if (planes) {
      allocate_dense_output(out, channels_first_strides(out.shape()), "KorvaneDepthwiseConv");
    } else {
      out.set_data(allocate_output(out.nbytes(), "KorvaneDepthwiseConv"));
    }
    const bool two = x.ndim() == 4;
    Dims d{x.shape(0),    two ? x.shape(1) : 1,   x.shape(two ? 2 : 1),  x.shape(-1),
           out.shape(-1), two ? out.shape(1) : 1, out.shape(two ? 2 : 1)};
    for (const mx::array& a : inputs) enc.set_input_array(a);
    enc.set_output_array(out);
    std::optional<FloatOperand> bias;
    if (inputs.size() > 2) bias.emplace(inputs[2]);
    mlx::run_on_stream(stream(), [x = FloatOperand(x), w = FloatOperand(w), bias = std::move(bias),
                                  yp = out.data<float>(), d, win = win_, planes]() {
      std::vector<float> xs, ws, bs;
      const float* bp = bias ? bias->row_major(bs) : nullptr;
      if (planes) return run_depthwise_planes(x.data, w.row_major(ws), bp, yp, d, win);
      run_depthwise(x.row_major(xs), w.row_major(ws), bp, yp, d, win);
    });
  }

  void eval_gpu(const std::vector<mx::array>&, mx::array&) override {
    throw std::runtime_error("[KorvaneDepthwiseConv] has no GPU kernel");
  }

  std::vector<mx::Shape> output_shapes(const std::vector<mx::array>& inputs) override {
    return {output_shape(inputs[0].shape(), inputs[1].shape(), win_)};
  }

  bool is_equivalent(const mx::Primitive& other) const override {
    const auto* o = dynamic_cast<const DepthwiseConv*>(&other);
    return o != nullptr && o->win_ == win_;
  }

  const char* name() const override { return "KorvaneDepthwiseConv"; }

 private:
  DepthwiseWindow win_;
};

}  // namespace

int64_t depthwise_extent(int64_t in, int32_t k, int32_t s, int32_t d, int32_t lo, int32_t hi) {
  const int64_t room = in + lo + hi - int64_t(d) * (k - 1) - 1;
  return room < 0 ? 0 : room / s + 1;
}

mx::array depthwise_conv(const mx::array& x, const mx::array& w, const DepthwiseWindow& win,
                         const mx::Stream& s, const std::optional<mx::array>& bias) {
  if ((x.ndim() != 3 && x.ndim() != 4) || w.ndim() != x.ndim() - 1 || x.dtype() != mx::float32 ||
      w.dtype() != mx::float32 || x.shape(-1) < 1 || w.shape(-1) % x.shape(-1) != 0) {
    throw std::invalid_argument(
        "[KorvaneDepthwiseConv] expects float32 x [N, (H,) W, C] and w "
        "[(kh,) kw, M] with M a multiple of C");
  }
  if (bias &&
      (bias->ndim() != 1 || bias->dtype() != mx::float32 || bias->shape(0) != w.shape(-1))) {
    throw std::invalid_argument("[KorvaneDepthwiseConv] expects a float32 bias [M]");
  }
  if (win.sh < 1 || win.sw < 1 || win.dh < 1 || win.dw < 1 || win.kh < 1 || win.kw < 1 ||
      win.top < 0 || win.left < 0 || win.bottom < 0 || win.right < 0) {
    throw std::invalid_argument("[KorvaneDepthwiseConv] window terms must be positive, pads >= 0");
  }
  const bool two = x.ndim() == 4;
  if (w.shape(0) != (two ? win.kh : win.kw) || (two ? w.shape(1) != win.kw : win.kh != 1)) {
    throw std::invalid_argument("[KorvaneDepthwiseConv] w's kernel dims must match the window");
  }
  const int64_t oh =
      two ? depthwise_extent(x.shape(1), win.kh, win.sh, win.dh, win.top, win.bottom) : 1;
  const int64_t ow =
      depthwise_extent(x.shape(two ? 2 : 1), win.kw, win.sw, win.dw, win.left, win.right);
  if (oh < 1 || ow < 1 || oh > INT32_MAX || ow > INT32_MAX) {
    throw std::invalid_argument("[KorvaneDepthwiseConv] output extents must be in [1, 2^31)");
  }
  mx::Shape shape = output_shape(x.shape(), w.shape(), win);
  std::vector<mx::array> inputs{x, w};
  if (bias) inputs.push_back(*bias);
  return mx::array(std::move(shape), mx::float32, std::make_shared<DepthwiseConv>(s, win),
                   std::move(inputs));
}

}  // namespace korvane_ep::kernels

/*
 * Computes 2-D max and average pooling on the CPU pool, with one set of loops for planes and one
 * for channels-last pixels. pool2d validates the window and builds a lazy Pool2d node; eval_cpu
 * picks the memory order and queues run_pool, which cuts the work into items and sends ranges of
 * them to the portable or AVX2 build of the same loops. Those loops are templates over a step that
 * folds a run of inputs into a run of accumulators. Both averages accumulate sums and divide once
 * an output run is complete.
 */
#include "ops/kernels/pool.h"

#include <mlx/allocator.h>
#include <mlx/backend/cpu/encoder.h>
#include <mlx/primitives.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <vector>

#include "bindings/mlx_scheduler.h"
#include "engine/parallel.h"
#include "ops/kernels/allocate.h"
#include "ops/kernels/cpu_isa.h"
#include "ops/kernels/dense_order.h"
#include "ops/kernels/strided.h"

namespace korvane_ep::kernels {
namespace {

struct Dims {
  int64_t n, c, h, w, oh, ow;
};

// Number of window positions along one axis: in = 5, k = 3, s = 2 and one pad on each side leave
// room 4, so 4 / 2 + 1 = 3. Negative room is caught first because integer division rounds toward
// zero: -1 / 2 + 1 would count one window.
int64_t pool_extent(int64_t in, int32_t k, int32_t s, int32_t lo, int32_t hi) {
  const int64_t room = in + lo + hi - k;
  return room < 0 ? 0 : room / s + 1;
}

// ---- Steps: acc[i] = op(acc[i], src[i * stride]) for i < n ----------------------

struct MaxScalar {
  // The identity of max, so taps in the pads can simply be skipped.
  static float init() { return -std::numeric_limits<float>::infinity(); }
  // x != x holds only for NaN, which replaces acc. Once acc is NaN, x > acc is false for any x, so
  // the NaN stays.
  static float op(float acc, float x) { return (x > acc || x != x) ? x : acc; }
};
struct SumScalar {
  static float init() { return 0.0f; }
  static float op(float acc, float x) { return acc + x; }
};

// The accumulators are always adjacent; only the source is strided. This lets one output row, or
// the channels of one pixel, be folded in a single call.
template <class S>
struct StepPortable {
  using Scalar = S;
  static inline void run(float* acc, const float* src, int64_t n, int64_t stride) {
    for (int64_t i = 0; i < n; ++i) acc[i] = S::op(acc[i], src[i * stride]);
  }
};

#if defined(__x86_64__)
struct MaxAvx2 {
  using Scalar = MaxScalar;
  // A NaN in acc stays; max_ps answers its second operand, x, for any other NaN.
  __attribute__((target("avx2,fma"))) static inline __m256 op(__m256 acc, __m256 x) {
    return _mm256_blendv_ps(_mm256_max_ps(acc, x), acc, _mm256_cmp_ps(acc, acc, _CMP_UNORD_Q));
  }
};
struct SumAvx2 {
  using Scalar = SumScalar;
  __attribute__((target("avx2,fma"))) static inline __m256 op(__m256 acc, __m256 x) {
    return _mm256_add_ps(acc, x);
  }
};

// Handles strides 1 and 2 eight lanes at a time and leaves other strides and the remainder to the
// scalar step. Both must treat NaN alike, or a result would depend on its column. Needs a CPU with
// AVX2 at run time.
template <class V>
struct StepAvx2 {
  using Scalar = typename V::Scalar;
  __attribute__((target("avx2,fma"))) static inline void run(float* acc, const float* src,
                                                             int64_t n, int64_t stride) {
    int64_t i = 0;
    if (stride == 1) {
      for (; i + 8 <= n; i += 8) {
        _mm256_storeu_ps(acc + i, V::op(_mm256_loadu_ps(acc + i), _mm256_loadu_ps(src + i)));
      }
    } else if (stride == 2) {
      // Even elements of 16: src[2i .. 2i + 14], none past the last one read.
      for (; i + 8 <= n; i += 8) {
        const __m256 a = _mm256_loadu_ps(src + 2 * i);
        const __m256 b =
            _mm256_maskload_ps(src + 2 * i + 8, _mm256_setr_epi32(-1, -1, -1, -1, -1, -1, -1, 0));
        // The shuffle works within 128-bit halves and yields elements 0 2 8 10 | 4 6 12 14;
        // swapping the middle 64-bit pairs puts them in order, 0 2 4 6 8 10 12 14.
        const __m256 even = _mm256_castpd_ps(_mm256_permute4x64_pd(
            _mm256_castps_pd(_mm256_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0))),
            _MM_SHUFFLE(3, 1, 2, 0)));
        _mm256_storeu_ps(acc + i, V::op(_mm256_loadu_ps(acc + i), even));
      }
    }
    for (; i < n; ++i) acc[i] = Scalar::op(acc[i], src[i * stride]);
  }
};
#endif

// ---- Channels-first: one output row of one plane --------------------------------

// Output columns [lo, hi) whose tap at column offset off (ix = ox * s + off)
// lies inside a row of w cells.
void tap_columns(int64_t off, int64_t s, int64_t w, int64_t ow, int64_t& lo, int64_t& hi) {
  // Solves 0 <= ox * s + off < w for ox, rounding the lower bound up. With off = -1, s = 2, w = 5
  // and ow = 3, lo is 1 and hi is 3: columns 1 and 2 read cells 1 and 3, and column 0 would read
  // cell -1.
  lo = off >= 0 ? 0 : (-off + s - 1) / s;
  // A tap that starts beyond the row needs its own case, since rounding toward zero could
  // otherwise give one column. lo can exceed hi, which the caller treats as empty.
  hi = w - 1 - off < 0 ? 0 : std::min(ow, (w - 1 - off) / s + 1);
}

// Cells of the window at (oy, ox) inside x.
float inside_count(const Dims& d, const PoolWindow& win, int64_t oy, int64_t ox) {
  // The window clipped to the input: with H = 5, kh = 3, sh = 2 and top = 1, output row 0 starts
  // at -1 and covers 2 real rows.
  const int64_t y0 = oy * win.sh - win.top, x0 = ox * win.sw - win.left;
  const int64_t rows = std::min(d.h, y0 + win.kh) - std::max<int64_t>(0, y0);
  const int64_t cols = std::min(d.w, x0 + win.kw) - std::max<int64_t>(0, x0);
  // Each side is clamped by itself, because two negative overlaps would multiply to a positive
  // count.
  return static_cast<float>(std::max<int64_t>(0, rows) * std::max<int64_t>(0, cols));
}

// An output row of window sums divided into averages.
void finish_average(float* out, PoolKind kind, const Dims& d, const PoolWindow& win, int64_t oy) {
  if (kind == PoolKind::max) return;
  // Widened before multiplying, as kh * kw may not fit int32.
  const float all = static_cast<float>(int64_t{win.kh} * win.kw);
  for (int64_t ox = 0; ox < d.ow; ++ox) {
    out[ox] /= kind == PoolKind::average_with_pads ? all : inside_count(d, win, oy, ox);
  }
}

// Loops over the window's taps on the outside and output columns on the inside: each tap (i, j) is
// folded into all the columns it reaches with one step. This keeps the inner loop long and free of
// bounds tests, since tap_columns has already dropped the columns whose tap falls in the pads.
template <class Step>
__attribute__((always_inline)) inline void plane_row(const float* xp, float* yp, const Dims& d,
                                                     const PoolWindow& win, PoolKind kind,
                                                     int64_t oy) {
  float* out = yp + oy * d.ow;
  std::fill(out, out + d.ow, Step::Scalar::init());
  for (int64_t i = 0; i < win.kh; ++i) {
    const int64_t iy = oy * win.sh - win.top + i;
    // A window row in the pads adds the identity, so skipping it leaves max and sum unchanged.
    if (iy < 0 || iy >= d.h) continue;
    const float* row = xp + iy * d.w;
    for (int64_t j = 0; j < win.kw; ++j) {
      const int64_t off = j - win.left;
      int64_t lo = 0, hi = 0;
      tap_columns(off, win.sw, d.w, d.ow, lo, hi);
      // The source starts at the input cell that output column lo reads, which tap_columns keeps
      // at 0 or above.
      if (lo < hi) Step::run(out + lo, row + lo * win.sw + off, hi - lo, win.sw);
    }
  }
  finish_average(out, kind, d, win, oy);
}

// A window covering a whole unpadded plane: its rows folded into one, then
// that row folded.
template <class Step>
__attribute__((always_inline)) inline void whole_plane(const float* xp, float* yp, const Dims& d,
                                                       PoolKind kind, float* row) {
  using S = typename Step::Scalar;
  // The first row seeds the accumulators, so folding begins at row 1. The rows are folded as
  // vectors of width W, and only the last pass across that one row is scalar.
  std::copy(xp, xp + d.w, row);
  for (int64_t iy = 1; iy < d.h; ++iy) Step::run(row, xp + iy * d.w, d.w, 1);
  float acc = S::init();
  for (int64_t i = 0; i < d.w; ++i) acc = S::op(acc, row[i]);
  *yp = kind == PoolKind::max ? acc : acc / static_cast<float>(d.h * d.w);
}

// Items [i0, i1) of N * C planes times `blocks` row blocks.
template <class Step>
__attribute__((always_inline)) inline void planes(const float* x, float* y, const Dims& d,
                                                  const PoolWindow& win, PoolKind kind,
                                                  int64_t blocks, int64_t i0, int64_t i1) {
  // Global pooling: one output per plane and no pads. The strides do not matter with a single
  // window position, and both averages then divide by the same H * W.
  const bool whole = d.oh == 1 && d.ow == 1 && win.kh == d.h && win.kw == d.w && win.top == 0 &&
                     win.left == 0 && win.bottom == 0 && win.right == 0;
  // One buffer per task, reused across its planes.
  std::vector<float> row(whole ? static_cast<size_t>(d.w) : 0);
  const int64_t per = (d.oh + blocks - 1) / blocks;
  for (int64_t i = i0; i < i1; ++i) {
    // With oh = 10 and blocks = 4, per is 3, so item 9 is block 1 of plane 2 and covers output
    // rows 3 to 5; the last block of a plane holds just row 9.
    const int64_t p = i / blocks, r0 = (i % blocks) * per;
    const float* xp = x + p * d.h * d.w;
    float* yp = y + p * d.oh * d.ow;
    // Here oh is 1, for which run_pool makes one block per plane, so no plane is computed twice.
    if (whole) {
      whole_plane<Step>(xp, yp, d, kind, row.data());
      continue;
    }
    for (int64_t oy = r0; oy < std::min(d.oh, r0 + per); ++oy) {
      plane_row<Step>(xp, yp, d, win, kind, oy);
    }
  }
}

// ---- Channels-last: channels of one output row of pixels -------------------------

// Channels [c0, c1) of output row oy of batch b.
template <class Step>
__attribute__((always_inline)) inline void pixel_row(const float* x, float* y, const Dims& d,
                                                     const PoolWindow& win, PoolKind kind,
                                                     int64_t b, int64_t oy, int64_t c0,
                                                     int64_t c1) {
  const float all = static_cast<float>(int64_t{win.kh} * win.kw);
  for (int64_t ox = 0; ox < d.ow; ++ox) {
    // Pixels are C floats apart and this task owns channels c0 to c1 of each, so tasks sharing a
    // pixel row write different floats.
    float* out = y + ((b * d.oh + oy) * d.ow + ox) * d.c + c0;
    std::fill(out, out + (c1 - c0), Step::Scalar::init());
    for (int64_t i = 0; i < win.kh; ++i) {
      const int64_t iy = oy * win.sh - win.top + i;
      if (iy < 0 || iy >= d.h) continue;
      for (int64_t j = 0; j < win.kw; ++j) {
        const int64_t ix = ox * win.sw - win.left + j;
        if (ix < 0 || ix >= d.w) continue;
        // The channels of a pixel are adjacent, so the step has stride 1 whatever the window's
        // stride.
        Step::run(out, x + ((b * d.h + iy) * d.w + ix) * d.c + c0, c1 - c0, 1);
      }
    }
    if (kind == PoolKind::max) continue;
    // The count depends on the window's position but not on the channel, so it is found once per
    // pixel.
    const float count = kind == PoolKind::average_with_pads ? all : inside_count(d, win, oy, ox);
    for (int64_t c = 0; c < c1 - c0; ++c) out[c] /= count;
  }
}

// Items [i0, i1) of N * oh rows times the channel blocks of `block` channels.
template <class Step>
__attribute__((always_inline)) inline void pixel_rows(const float* x, float* y, const Dims& d,
                                                      const PoolWindow& win, PoolKind kind,
                                                      int64_t block, int64_t i0, int64_t i1) {
  // C = 20 in blocks of 8 makes three items per row: channels 0 to 7, 8 to 15 and 16 to 19.
  const int64_t blocks = (d.c + block - 1) / block;
  for (int64_t i = i0; i < i1; ++i) {
    const int64_t r = i / blocks, c0 = (i % blocks) * block;
    pixel_row<Step>(x, y, d, win, kind, r / d.oh, r % d.oh, c0, std::min(d.c, c0 + block));
  }
}

// ---- Dispatch ------------------------------------------------------------------

// blocks: row blocks of a plane (channels-first) or channels of a block
// (channels-last).
template <class Step>
void run_items(bool last, const float* x, float* y, const Dims& d, const PoolWindow& win,
               PoolKind kind, int64_t blocks, int64_t i0, int64_t i1) {
  if (last) return pixel_rows<Step>(x, y, d, win, kind, blocks, i0, i1);
  planes<Step>(x, y, d, win, kind, blocks, i0, i1);
}

// Both averages use the sum step; the kind is still passed on, as it selects the divisor later.
void items_portable(bool last, const float* x, float* y, const Dims& d, const PoolWindow& win,
                    PoolKind kind, int64_t blocks, int64_t i0, int64_t i1) {
  if (kind == PoolKind::max) {
    return run_items<StepPortable<MaxScalar>>(last, x, y, d, win, kind, blocks, i0, i1);
  }
  run_items<StepPortable<SumScalar>>(last, x, y, d, win, kind, blocks, i0, i1);
}

#if defined(__x86_64__)
// Must be reached only after the CPU check in run_pool, since its steps execute AVX2 instructions.
__attribute__((target("avx2,fma"))) void items_avx2(bool last, const float* x, float* y,
                                                    const Dims& d, const PoolWindow& win,
                                                    PoolKind kind, int64_t blocks, int64_t i0,
                                                    int64_t i1) {
  if (kind == PoolKind::max) {
    return run_items<StepAvx2<MaxAvx2>>(last, x, y, d, win, kind, blocks, i0, i1);
  }
  run_items<StepAvx2<SumAvx2>>(last, x, y, d, win, kind, blocks, i0, i1);
}
#endif

// Window cells a pool task takes at least.
constexpr int64_t kTaskCells = int64_t{1} << 16;

// Chooses items so that there are about four per thread where the shape allows it, then lets the
// grain merge items that are too small to be worth a task.
void run_pool(bool last, const float* x, float* y, const Dims& d, const PoolWindow& win,
              PoolKind kind) {
  // An empty output has nothing to write, and the divisions by rows and planes below need them
  // nonzero.
  if (d.n * d.c * d.oh * d.ow == 0) return;
  const int64_t threads = static_cast<int64_t>(parallel::concurrency());
  const int64_t cells = int64_t{win.kh} * win.kw;
  int64_t items = 0, blocks = 1, item_cells = 0;
  if (last) {
    // Channel blocks, whole vectors, only when the rows alone leave threads idle.
    const int64_t rows = d.n * d.oh;
    blocks = d.c;
    if (rows < 4 * threads) {
      // With 8 threads, 10 rows and C = 64, ceil(32 / 10) = 4 parts give blocks of 16 channels and
      // 40 items. The first bound stops a part from being smaller than one vector.
      const int64_t parts = std::min((d.c + 7) / 8, (4 * threads + rows - 1) / rows);
      // Rounded up to a multiple of 8, so that only the last block can need the scalar tail.
      blocks = ((d.c + parts - 1) / parts + 7) / 8 * 8;
    }
    items = rows * ((d.c + blocks - 1) / blocks);
    item_cells = d.ow * std::min(blocks, d.c) * cells;
  } else {
    // Row blocks only when the planes alone leave threads idle.
    const int64_t planes = d.n * d.c;
    if (planes < 4 * threads) {
      const int64_t want = (4 * threads + planes - 1) / planes;
      const int64_t per = (d.oh + want - 1) / want;
      // Counted again from per, because the wanted number can leave empty blocks: oh = 5 and want
      // = 4 give per = 2, which fills 3 blocks. planes() divides oh by this count and gets the
      // same per back.
      blocks = (d.oh + per - 1) / per;
    }
    items = planes * blocks;
    item_cells = ((d.oh + blocks - 1) / blocks) * d.ow * cells;
  }
  const bool avx2 = cpu_isa() != Isa::portable;
  // Items of 4096 cells run 16 to a task; an item above kTaskCells is a task by itself.
  const auto grain =
      static_cast<size_t>(std::max<int64_t>(1, kTaskCells / std::max<int64_t>(1, item_cells)));
  Status st = parallel::parallel_for(static_cast<size_t>(items), grain, [&](size_t i0, size_t i1) {
    const auto b = static_cast<int64_t>(i0), e = static_cast<int64_t>(i1);
#if defined(__x86_64__)
    if (avx2) return items_avx2(last, x, y, d, win, kind, blocks, b, e);
#endif
    (void)avx2;
    items_portable(last, x, y, d, win, kind, blocks, b, e);
  });
  if (!st.ok()) throw std::runtime_error(st.error());
}

class Pool2d : public mx::UnaryPrimitive {
 public:
  Pool2d(mx::Stream s, PoolKind kind, PoolWindow win)
      : mx::UnaryPrimitive(s), kind_(kind), win_(win) {}

  void eval_cpu(const std::vector<mx::array>& inputs, mx::array& out) override {
    auto& enc = mx::cpu::get_command_encoder(stream());
    const mx::array& x = inputs[0];
    // A layout that is dense both ways, as with one channel, counts as row-major.
    const bool last = !x.flags().row_contiguous && is_dense_in(x, DenseOrder::channels_last);
    const Dims d{x.shape(0), x.shape(1), x.shape(2), x.shape(3), out.shape(2), out.shape(3)};
    // The output takes the order of the loops that will fill it, and must be allocated before its
    // pointer is captured below.
    allocate_dense(out, last ? DenseOrder::channels_last : DenseOrder::row_major, "KorvanePool2d");
    enc.set_input_array(x);
    enc.set_output_array(out);
    mlx::run_on_stream(stream(), [x = FloatOperand(x), yp = out.data<float>(), d, last,
                                  kind = kind_, win = win_]() {
      // Lives in the task, so data placed in it stays valid until run_pool returns.
      std::vector<float> xs;
      run_pool(last, last ? x.data : x.row_major(xs), yp, d, win, kind);
    });
  }

  void eval_gpu(const std::vector<mx::array>&, mx::array&) override {
    throw std::runtime_error("[KorvanePool2d] has no GPU kernel");
  }

  std::vector<mx::Shape> output_shapes(const std::vector<mx::array>& inputs) override {
    return {shape_of(inputs[0].shape())};
  }

  bool is_equivalent(const mx::Primitive& other) const override {
    const auto* o = dynamic_cast<const Pool2d*>(&other);
    return o != nullptr && o->kind_ == kind_ && o->win_ == win_;
  }

  const char* name() const override { return "KorvanePool2d"; }

  // Shared by pool2d and output_shapes so the two cannot disagree. The casts fit because pool2d
  // bounds the padded extents below 2^31 and an output extent is no larger.
  mx::Shape shape_of(const mx::Shape& x) const {
    return {x[0], x[1],
            static_cast<int32_t>(pool_extent(x[2], win_.kh, win_.sh, win_.top, win_.bottom)),
            static_cast<int32_t>(pool_extent(x[3], win_.kw, win_.sw, win_.left, win_.right))};
  }

 private:
  PoolKind kind_;
  PoolWindow win_;
};

}  // namespace

mx::array pool2d(PoolKind kind, const mx::array& x, const PoolWindow& win, const mx::Stream& s) {
  if (x.ndim() != 4 || x.dtype() != mx::float32) {
    throw std::invalid_argument("[KorvanePool2d] expects float32 x [N, C, H, W]");
  }
  // Comes before any extent is computed, since pool_extent divides by the strides.
  if (win.kh < 1 || win.kw < 1 || win.sh < 1 || win.sw < 1 || win.top < 0 || win.left < 0 ||
      win.bottom < 0 || win.right < 0) {
    throw std::invalid_argument("[KorvanePool2d] window terms must be positive, pads >= 0");
  }
  // One term is widened first so the sums are done in 64 bits; three int32 values could overflow.
  if (int64_t{x.shape(2)} + win.top + win.bottom < win.kh ||
      int64_t{x.shape(3)} + win.left + win.right < win.kw) {
    throw std::invalid_argument("[KorvanePool2d] the padded input must hold one window");
  }
  if (int64_t{x.shape(2)} + win.top + win.bottom > INT32_MAX ||
      int64_t{x.shape(3)} + win.left + win.right > INT32_MAX) {
    throw std::invalid_argument("[KorvanePool2d] padded extents must be below 2^31");
  }
  auto prim = std::make_shared<Pool2d>(s, kind, win);
  mx::Shape shape = prim->shape_of(x.shape());
  // Huge pads make huge extents: their product must not wrap the byte count.
  using Wide = __int128;
  // Four int32 extents and the element size can exceed 64 bits, so the product is taken in 128.
  if (Wide{shape[0]} * shape[1] * shape[2] * shape[3] * sizeof(float) > Wide{INT64_MAX}) {
    throw std::invalid_argument("[KorvanePool2d] the output's byte count must be below 2^63");
  }
  return mx::array(std::move(shape), mx::float32, std::move(prim), {x});
}

}  // namespace korvane_ep::kernels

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

// Output channels [m0, m1) of output row oy of batch b: per pixel, zero them,
// then add each tap inside the input. With a channel multiplier q = M / C > 1,
// output channel m reads input channel m / q, one input channel's q outputs at
// a time; [m0, m1) then holds whole input channels.
template <class Mac>
__attribute__((always_inline)) inline void depthwise_row(const float* x, const float* w, float* y,
                                                         const Dims& d, const DepthwiseWindow& win,
                                                         int64_t b, int64_t oy, int64_t m0,
                                                         int64_t m1) {
  const int64_t q = d.m / d.c;
  const float* xb = x + b * d.h * d.w * d.c;
  for (int64_t ox = 0; ox < d.ow; ++ox) {
    float* out = y + ((b * d.oh + oy) * d.ow + ox) * d.m;
    std::memset(out + m0, 0, sizeof(float) * (m1 - m0));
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
__attribute__((always_inline)) inline void depthwise_items(const float* x, const float* w, float* y,
                                                           const Dims& d,
                                                           const DepthwiseWindow& win,
                                                           int64_t block, int64_t i0, int64_t i1) {
  const int64_t blocks = (d.m + block - 1) / block;
  for (int64_t i = i0; i < i1; ++i) {
    const int64_t row = i / blocks, m0 = (i % blocks) * block;
    depthwise_row<Mac>(x, w, y, d, win, row / d.oh, row % d.oh, m0, std::min(d.m, m0 + block));
  }
}

void depthwise_portable(const float* x, const float* w, float* y, const Dims& d,
                        const DepthwiseWindow& win, int64_t block, int64_t i0, int64_t i1) {
  depthwise_items<MacPortable>(x, w, y, d, win, block, i0, i1);
}

#if defined(__x86_64__)
__attribute__((target("avx2,fma"))) void depthwise_avx2(const float* x, const float* w, float* y,
                                                        const Dims& d, const DepthwiseWindow& win,
                                                        int64_t block, int64_t i0, int64_t i1) {
  depthwise_items<MacAvx2>(x, w, y, d, win, block, i0, i1);
}
#endif

// Output channels per block: whole input channels, a multiple of the vector
// width when the multiplier is 1.
constexpr int64_t kBlockChannels = 64;
// Multiply-adds a pool task takes at least.
constexpr int64_t kTaskMacs = int64_t{1} << 17;

void run_depthwise(const float* x, const float* w, float* y, const Dims& d,
                   const DepthwiseWindow& win) {
  // Channel blocks only when the rows alone leave threads idle.
  const int64_t q = d.m / d.c;
  const int64_t rows = d.n * d.oh;
  const int64_t threads = static_cast<int64_t>(parallel::concurrency());
  const int64_t block = rows >= 4 * threads ? d.m : std::max<int64_t>(1, kBlockChannels / q) * q;
  const int64_t items = rows * ((d.m + block - 1) / block);
  const int64_t item_macs = std::max<int64_t>(1, d.ow * std::min(block, d.m) * win.kh * win.kw);
  const bool avx2 = cpu_isa() != Isa::portable;
  Status st = parallel::parallel_for(
      static_cast<size_t>(items), static_cast<size_t>(std::max<int64_t>(1, kTaskMacs / item_macs)),
      [&](size_t i0, size_t i1) {
    const auto b = static_cast<int64_t>(i0), e = static_cast<int64_t>(i1);
#if defined(__x86_64__)
    if (avx2) return depthwise_avx2(x, w, y, d, win, block, b, e);
#endif
    (void)avx2;
    depthwise_portable(x, w, y, d, win, block, b, e);
      });
  if (!st.ok()) throw std::runtime_error(st.error());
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
    out.set_data(allocate_output(out.nbytes(), "KorvaneDepthwiseConv"));
    const bool two = x.ndim() == 4;
    Dims d{x.shape(0),    two ? x.shape(1) : 1,   x.shape(two ? 2 : 1),  x.shape(-1),
           out.shape(-1), two ? out.shape(1) : 1, out.shape(two ? 2 : 1)};
    enc.set_input_array(x);
    enc.set_input_array(w);
    enc.set_output_array(out);
    mlx::run_on_stream(stream(), [x = FloatOperand(x), w = FloatOperand(w), yp = out.data<float>(),
                                  d, win = win_]() {
      std::vector<float> xs, ws;
      run_depthwise(x.row_major(xs), w.row_major(ws), yp, d, win);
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
                         const mx::Stream& s) {
  if ((x.ndim() != 3 && x.ndim() != 4) || w.ndim() != x.ndim() - 1 || x.dtype() != mx::float32 ||
      w.dtype() != mx::float32 || x.shape(-1) < 1 || w.shape(-1) % x.shape(-1) != 0) {
    throw std::invalid_argument(
        "[KorvaneDepthwiseConv] expects float32 x [N, (H,) W, C] and w "
        "[(kh,) kw, M] with M a multiple of C");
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
  return mx::array(std::move(shape), mx::float32, std::make_shared<DepthwiseConv>(s, win), {x, w});
}

}  // namespace korvane_ep::kernels

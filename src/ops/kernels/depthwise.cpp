#include "ops/kernels/depthwise.h"

#include <mlx/allocator.h>
#include <mlx/backend/cpu/encoder.h>
#include <mlx/primitives.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "bindings/mlx_scheduler.h"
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

// One output pixel per step: zero it, then add each tap inside the input.
// With a channel multiplier q = M / C > 1, output channel m reads input
// channel m / q, one input channel's q outputs at a time.
template <class Mac>
__attribute__((always_inline)) inline void depthwise_loops(const float* x, const float* w, float* y,
                                                           const Dims& d,
                                                           const DepthwiseWindow& win) {
  const int64_t q = d.m / d.c;
  for (int64_t b = 0; b < d.n; ++b) {
    const float* xb = x + b * d.h * d.w * d.c;
    for (int64_t oy = 0; oy < d.oh; ++oy) {
      for (int64_t ox = 0; ox < d.ow; ++ox) {
        float* out = y + ((b * d.oh + oy) * d.ow + ox) * d.m;
        std::memset(out, 0, sizeof(float) * d.m);
        for (int64_t i = 0; i < win.kh; ++i) {
          const int64_t iy = oy * win.sh - win.top + i * win.dh;
          if (iy < 0 || iy >= d.h) continue;
          for (int64_t j = 0; j < win.kw; ++j) {
            const int64_t ix = ox * win.sw - win.left + j * win.dw;
            if (ix < 0 || ix >= d.w) continue;
            const float* xp = xb + (iy * d.w + ix) * d.c;
            const float* wp = w + (i * win.kw + j) * d.m;
            if (q == 1) {
              Mac::run(out, xp, wp, d.m);
              continue;
            }
            for (int64_t c = 0; c < d.c; ++c) {
              for (int64_t k = 0; k < q; ++k) out[c * q + k] += xp[c] * wp[c * q + k];
            }
          }
        }
      }
    }
  }
}

void depthwise_portable(const float* x, const float* w, float* y, const Dims& d,
                        const DepthwiseWindow& win) {
  depthwise_loops<MacPortable>(x, w, y, d, win);
}

#if defined(__x86_64__)
__attribute__((target("avx2,fma"))) void depthwise_avx2(const float* x, const float* w, float* y,
                                                        const Dims& d, const DepthwiseWindow& win) {
  depthwise_loops<MacAvx2>(x, w, y, d, win);
}
#endif

void run_depthwise(const float* x, const float* w, float* y, const Dims& d,
                   const DepthwiseWindow& win) {
#if defined(__x86_64__)
  if (cpu_isa() != Isa::portable) return depthwise_avx2(x, w, y, d, win);
#endif
  depthwise_portable(x, w, y, d, win);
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
    out.set_data(mx::allocator::malloc(out.nbytes()));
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

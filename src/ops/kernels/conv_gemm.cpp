#include "ops/kernels/conv_gemm.h"

#include <mlx/allocator.h>
#include <mlx/backend/cpu/encoder.h>
#include <mlx/primitives.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

#include "bindings/mlx_scheduler.h"
#include "engine/parallel.h"
#include "ops/kernels/allocate.h"
#include "ops/kernels/cpu_isa.h"
#include "ops/kernels/strided.h"

extern "C" void cblas_sgemm(int order, int trans_a, int trans_b, int m, int n, int k, float alpha,
                            const float* a, int lda, const float* b, int ldb, float beta, float* c,
                            int ldc);

namespace korvane_ep::kernels {
namespace {

constexpr int kRowMajor = 101, kNoTrans = 111, kTrans = 112;
// Rows of im2col per sgemm: the scratch holds at most about 16 MB.
constexpr int64_t kScratchFloats = int64_t{1} << 22;

struct Geometry {
  int64_t n, h, w, c, m, oh, ow;
};

// Floats of dense runs copied with memcpy; shorter ones by vectors.
constexpr int64_t kMemcpyRun = 64;
// Multiply-adds a pool task takes at least.
constexpr int64_t kTaskMacs = int64_t{1} << 20;

struct CopyPortable {
  static inline void run(float* dst, const float* src, int64_t n) {
    if (n >= kMemcpyRun) {
      std::memcpy(dst, src, sizeof(float) * n);
      return;
    }
    for (int64_t c = 0; c < n; ++c) dst[c] = src[c];
  }
};

#if defined(__x86_64__)
// Runs of a few channels (a first convolution's 3) by masked vectors.
struct CopyAvx2 {
  __attribute__((target("avx2"))) static inline void run(float* dst, const float* src, int64_t n) {
    if (n >= kMemcpyRun) {
      std::memcpy(dst, src, sizeof(float) * n);
      return;
    }
    int64_t c = 0;
    for (; c + 8 <= n; c += 8) _mm256_storeu_ps(dst + c, _mm256_loadu_ps(src + c));
    if (c < n) {
      const __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
      const __m256i mask = _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(n - c)), lane);
      _mm256_maskstore_ps(dst + c, mask, _mm256_maskload_ps(src + c, mask));
    }
  }
};
#endif

// Output pixels [p0, p0 + rows) of batch b as im2col rows of K = kh * kw * C.
// Without column dilation a kernel row inside the input is one run of kw * C
// floats in x.
template <class Copy>
__attribute__((always_inline)) inline void im2col_loops(const float* xb, const Geometry& g,
                                                        const DepthwiseWindow& win, int64_t p0,
                                                        int64_t rows, float* a) {
  const int64_t run = g.c;
  const int64_t span = int64_t{win.kw} * run;
  const int64_t k = int64_t{win.kh} * span;
  for (int64_t r = 0; r < rows; ++r) {
    const int64_t oy = (p0 + r) / g.ow, ox = (p0 + r) % g.ow;
    const int64_t ix0 = ox * win.sw - win.left;
    const bool whole = win.dw == 1 && ix0 >= 0 && ix0 + win.kw <= g.w;
    float* row = a + r * k;
    for (int64_t i = 0; i < win.kh; ++i) {
      const int64_t iy = oy * win.sh - win.top + i * win.dh;
      float* dst = row + i * span;
      if (iy < 0 || iy >= g.h) {
        std::fill_n(dst, span, 0.0f);
        continue;
      }
      const float* src_row = xb + iy * g.w * run;
      if (whole) {
        Copy::run(dst, src_row + ix0 * run, span);
        continue;
      }
      for (int64_t j = 0; j < win.kw; ++j) {
        const int64_t ix = ix0 + j * win.dw;
        if (ix < 0 || ix >= g.w) {
          std::fill_n(dst + j * run, run, 0.0f);
        } else {
          Copy::run(dst + j * run, src_row + ix * run, run);
        }
      }
    }
  }
}

void im2col_portable(const float* xb, const Geometry& g, const DepthwiseWindow& win, int64_t p0,
                     int64_t rows, float* a) {
  im2col_loops<CopyPortable>(xb, g, win, p0, rows, a);
}

#if defined(__x86_64__)
__attribute__((target("avx2"))) void im2col_avx2(const float* xb, const Geometry& g,
                                                 const DepthwiseWindow& win, int64_t p0,
                                                 int64_t rows, float* a) {
  im2col_loops<CopyAvx2>(xb, g, win, p0, rows, a);
}
#endif

void im2col(const float* xb, const Geometry& g, const DepthwiseWindow& win, int64_t p0,
            int64_t rows, float* a) {
#if defined(__x86_64__)
  if (cpu_isa() != Isa::portable) return im2col_avx2(xb, g, win, p0, rows, a);
#endif
  im2col_portable(xb, g, win, p0, rows, a);
}

bool is_pointwise(const DepthwiseWindow& win) {
  return win.kh == 1 && win.kw == 1 && win.sh == 1 && win.sw == 1 && win.top == 0 &&
         win.left == 0 && win.bottom == 0 && win.right == 0;
}

void sgemm_rows(const float* a, const float* w, float* y, int64_t rows, int64_t m, int64_t k) {
  cblas_sgemm(kRowMajor, kNoTrans, kTrans, static_cast<int>(rows), static_cast<int>(m),
              static_cast<int>(k), 1.0f, a, static_cast<int>(k), w, static_cast<int>(k), 0.0f, y,
              static_cast<int>(m));
}

// Output rows [r0, r1) of all N * oh * ow: im2col by tiles that stay within
// one batch, each multiplied by one sgemm.
void conv_rows(const float* x, const float* w, float* y, const Geometry& g,
               const DepthwiseWindow& win, int64_t r0, int64_t r1) {
  const int64_t k = int64_t{win.kh} * win.kw * g.c;
  const int64_t pixels = g.oh * g.ow;
  if (is_pointwise(win)) {
    // x itself is the [N * H * W, C] matrix.
    sgemm_rows(x + r0 * k, w, y + r0 * g.m, r1 - r0, g.m, k);
    return;
  }
  const int64_t tile = std::clamp<int64_t>(kScratchFloats / k, 1, std::min(pixels, r1 - r0));
  // Every element is written by im2col before the product reads it.
  std::unique_ptr<float[]> a(new float[static_cast<size_t>(tile * k)]);
  for (int64_t r = r0; r < r1;) {
    const int64_t b = r / pixels, p0 = r % pixels;
    const int64_t rows = std::min({tile, pixels - p0, r1 - r});
    im2col(x + b * g.h * g.w * g.c, g, win, p0, rows, a.get());
    sgemm_rows(a.get(), w, y + r * g.m, rows, g.m, k);
    r += rows;
  }
}

void run_conv(const float* x, const float* w, float* y, const Geometry& g,
              const DepthwiseWindow& win) {
  const int64_t k = int64_t{win.kh} * win.kw * g.c;
  const int64_t rows = g.n * g.oh * g.ow;
  if (rows == 0 || g.m == 0) return;
  if (k == 0) {
    std::memset(y, 0, sizeof(float) * rows * g.m);
    return;
  }
  const int64_t grain = std::max<int64_t>(1, kTaskMacs / (k * g.m));
  Status st = parallel::parallel_for(static_cast<size_t>(rows), static_cast<size_t>(grain),
                                     [&](size_t r0, size_t r1) {
    conv_rows(x, w, y, g, win, static_cast<int64_t>(r0), static_cast<int64_t>(r1));
  });
  if (!st.ok()) throw std::runtime_error(st.error());
}

int64_t extent(int64_t in, int32_t k, int32_t s, int32_t d, int32_t lo, int32_t hi) {
  return depthwise_extent(in, k, s, d, lo, hi);
}

mx::Shape output_shape(const mx::Shape& x, const mx::Shape& w, const DepthwiseWindow& win) {
  return {x[0], static_cast<int32_t>(extent(x[1], win.kh, win.sh, win.dh, win.top, win.bottom)),
          static_cast<int32_t>(extent(x[2], win.kw, win.sw, win.dw, win.left, win.right)), w[0]};
}

class ConvGemm : public mx::UnaryPrimitive {
 public:
  ConvGemm(mx::Stream s, DepthwiseWindow win) : mx::UnaryPrimitive(s), win_(win) {}

  void eval_cpu(const std::vector<mx::array>& inputs, mx::array& out) override {
    auto& enc = mx::cpu::get_command_encoder(stream());
    const mx::array& x = inputs[0];
    const mx::array& w = inputs[1];
    out.set_data(allocate_output(out.nbytes(), "KorvaneConvGemm"));
    Geometry g{x.shape(0),   x.shape(1),   x.shape(2),  x.shape(3),
               out.shape(3), out.shape(1), out.shape(2)};
    enc.set_input_array(x);
    enc.set_input_array(w);
    enc.set_output_array(out);
    mlx::run_on_stream(stream(), [x = FloatOperand(x), w = FloatOperand(w), yp = out.data<float>(),
                                  g, win = win_]() {
      std::vector<float> xs, ws;
      run_conv(x.row_major(xs), w.row_major(ws), yp, g, win);
    });
  }

  void eval_gpu(const std::vector<mx::array>&, mx::array&) override {
    throw std::runtime_error("[KorvaneConvGemm] has no GPU kernel");
  }

  std::vector<mx::Shape> output_shapes(const std::vector<mx::array>& inputs) override {
    return {output_shape(inputs[0].shape(), inputs[1].shape(), win_)};
  }

  bool is_equivalent(const mx::Primitive& other) const override {
    const auto* o = dynamic_cast<const ConvGemm*>(&other);
    return o != nullptr && o->win_ == win_;
  }

  const char* name() const override { return "KorvaneConvGemm"; }

 private:
  DepthwiseWindow win_;
};

}  // namespace

mx::array conv2d_gemm(const mx::array& x, const mx::array& w, DepthwiseWindow win,
                      const mx::Stream& s) {
  if (x.ndim() != 4 || w.ndim() != 4 || x.dtype() != mx::float32 || w.dtype() != mx::float32 ||
      w.shape(3) != x.shape(3)) {
    throw std::invalid_argument(
        "[KorvaneConvGemm] expects float32 x [N, H, W, C] and w [M, kh, kw, C]");
  }
  win.kh = w.shape(1);
  win.kw = w.shape(2);
  if (win.sh < 1 || win.sw < 1 || win.dh < 1 || win.dw < 1 || win.kh < 1 || win.kw < 1 ||
      win.top < 0 || win.left < 0 || win.bottom < 0 || win.right < 0) {
    throw std::invalid_argument("[KorvaneConvGemm] window terms must be positive, pads >= 0");
  }
  const int64_t oh = extent(x.shape(1), win.kh, win.sh, win.dh, win.top, win.bottom);
  const int64_t ow = extent(x.shape(2), win.kw, win.sw, win.dw, win.left, win.right);
  const int64_t k = int64_t{win.kh} * win.kw * x.shape(3);
  if (oh < 1 || ow < 1 || int64_t{x.shape(0)} * oh * ow > INT32_MAX || k > INT32_MAX) {
    throw std::invalid_argument("[KorvaneConvGemm] output extents must be in [1, 2^31)");
  }
  mx::Shape shape = output_shape(x.shape(), w.shape(), win);
  return mx::array(std::move(shape), mx::float32, std::make_shared<ConvGemm>(s, win), {x, w});
}

}  // namespace korvane_ep::kernels

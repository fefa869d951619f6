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
#include <optional>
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
  // y holds each batch as M planes of oh * ow pixels (the [M, pixels] form
  // of the product), else channels-last rows.
  bool planes = false;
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

// x as the tasks read it: row-major channels-last, or channel planes with a
// unit step along W (an NCHW tensor seen through its channels-last view, or a
// channel block of one) at the steps of its batch, channel and row axes.
struct Source {
  const float* data;
  bool planar;
  int64_t batch, channel, row;
};

// Weights of at least this many floats make the product run channels by
// pixels (ONNX Runtime's form, which OpenBLAS runs up to twice as fast for
// them) straight into channel planes of y, which the caller's channels-first
// view reads dense; smaller ones keep channels-last rows.
constexpr int64_t kChannelsFirst = int64_t{1} << 14;

bool channels_first(int64_t m, int64_t k) { return m * k >= kChannelsFirst; }

// Floats of one im2col tile, and the pixels a tile holds at the least:
// OpenBLAS packs the weight again for every product, which fewer pixels do
// not repay.
constexpr int64_t kTileFloats = int64_t{1} << 18;
constexpr int64_t kMinTile = 1024;
// Deep im2col rows (K of 512 or more) with a small weight take tiles of
// 128 KB, which stay in a core's L2 beside OpenBLAS's packed panels; tiles of
// kMinTile pixels there are 2 MB or more. A 3x3 layer of 64 channels at 56x56
// ran 1.3x faster so on one thread and 2.3x on three; a larger weight (its
// repacking) or shallower rows (more products) measured slower.
constexpr int64_t kDeepRows = 512;
constexpr int64_t kSmallWeight = int64_t{1} << 16;
constexpr int64_t kCachedTileFloats = int64_t{1} << 15;
constexpr int64_t kMinCachedTile = 32;

// Pixels of one im2col tile of rows of k floats for m output channels, of at
// most `rows` pixels.
int64_t tile_rows(int64_t k, int64_t m, int64_t rows) {
  if (k >= kDeepRows && m * k <= kSmallWeight) {
    return std::min(std::max(kCachedTileFloats / k, kMinCachedTile), rows);
  }
  const int64_t width = std::max(k, m);
  const int64_t least = std::max<int64_t>(1, std::min(kMinTile, kScratchFloats / width));
  return std::min(std::max(kTileFloats / width, least), rows);
}

// y = a w^T + bias of one task's tiles, for w [M, K] and a the tile's
// pixels: [rows, K] (pixel-major) or [K, rows] at a leading dimension ld.
// y is [rows, M] rows, or with planes M rows of the tile's pixels ldy apart.
class Product {
 public:
  Product(const float* w, const float* bias, int64_t m, int64_t k, bool planes)
      : w_(w), bias_(bias), m_(m), k_(k), planes_(planes) {}

  void operator()(const float* a, bool pixel_major, int64_t ld, int64_t rows, float* y,
                  int64_t ldy) const {
    const int ir = static_cast<int>(rows), im = static_cast<int>(m_), ik = static_cast<int>(k_);
    const int lda = static_cast<int>(ld);
    float beta = 0.0f;
    if (!planes_) {
      // The bias rows are laid first and the product adds to them.
      if (bias_ != nullptr) {
        for (int64_t r = 0; r < rows; ++r) std::memcpy(y + r * m_, bias_, sizeof(float) * m_);
        beta = 1.0f;
      }
      cblas_sgemm(kRowMajor, pixel_major ? kNoTrans : kTrans, kTrans, ir, im, ik, 1.0f, a, lda, w_,
                  ik, beta, y, im);
      return;
    }
    if (bias_ != nullptr) {
      for (int64_t o = 0; o < m_; ++o) std::fill_n(y + o * ldy, rows, bias_[o]);
      beta = 1.0f;
    }
    cblas_sgemm(kRowMajor, kNoTrans, pixel_major ? kTrans : kNoTrans, im, ir, ik, 1.0f, w_, ik, a,
                lda, beta, y, static_cast<int>(ldy));
  }

 private:
  const float* w_;
  const float* bias_;
  int64_t m_, k_;
  bool planes_;
};

// Where output row r (of all N * oh * ow) starts in y.
float* output_row(float* y, const Geometry& g, int64_t r) {
  if (!g.planes) return y + r * g.m;
  const int64_t pixels = g.oh * g.ow;
  return y + r / pixels * g.m * pixels + r % pixels;
}

// The pixels of one tile: as many as a tile holds, stopping at the batch's
// end and at the task's.
int64_t tile_end(int64_t r, int64_t r1, int64_t tile, int64_t pixels) {
  return r + std::min({tile, pixels - r % pixels, r1 - r});
}

// Output rows [r0, r1) of all N * oh * ow from channels-last x: im2col by
// tiles that stay within one batch, each multiplied by one sgemm.
void conv_rows(const float* x, const float* w, const float* bias, float* y, const Geometry& g,
               const DepthwiseWindow& win, int64_t r0, int64_t r1) {
  const int64_t k = int64_t{win.kh} * win.kw * g.c;
  const int64_t pixels = g.oh * g.ow;
  const Product product(w, bias, g.m, k, g.planes);
  if (is_pointwise(win)) {
    // x itself is the [N * H * W, C] matrix; planes of y end with the batch.
    for (int64_t r = r0; r < r1;) {
      const int64_t e = g.planes ? tile_end(r, r1, r1 - r0, pixels) : r1;
      product(x + r * k, true, k, e - r, output_row(y, g, r), pixels);
      r = e;
    }
    return;
  }
  const int64_t tile = tile_rows(k, g.m, std::min(pixels, r1 - r0));
  // Every element is written by im2col before the product reads it.
  std::unique_ptr<float[]> a(new float[static_cast<size_t>(tile * k)]);
  for (int64_t r = r0; r < r1;) {
    const int64_t e = tile_end(r, r1, tile, pixels);
    im2col(x + r / pixels * g.h * g.w * g.c, g, win, r % pixels, e - r, a.get());
    product(a.get(), true, k, e - r, output_row(y, g, r), pixels);
    r = e;
  }
}

// The first output column at or after ox0 whose tap lands at or after
// column 0 (ix = ox * sw + off), and the first past ox0 + n whose tap lands
// inside the row: [lo, hi) are the taps that read x.
void inside_columns(int64_t off, int64_t sw, int64_t width, int64_t ox0, int64_t n, int64_t& lo,
                    int64_t& hi) {
  lo = off >= 0 ? 0 : (-off + sw - 1) / sw;
  hi = width - 1 - off < 0 ? 0 : (width - 1 - off) / sw + 1;
  lo = std::clamp(lo, ox0, ox0 + n);
  hi = std::clamp(hi, lo, ox0 + n);
}

// Output pixels [p0, p0 + rows) of one batch of planar x as the [K, rows]
// matrix of im2col, row (i * kw + j) * C + c holding x[c, iy, ix] of tap
// (i, j) over the pixels: a contiguous run of an input row at stride 1.
void im2col_planes(const float* xb, const Source& x, const Geometry& g, const DepthwiseWindow& win,
                   int64_t p0, int64_t rows, float* a) {
  for (int64_t c = 0; c < g.c; ++c) {
    const float* plane = xb + c * x.channel;
    for (int64_t i = 0; i < win.kh; ++i) {
      for (int64_t j = 0; j < win.kw; ++j) {
        float* dst = a + ((i * win.kw + j) * g.c + c) * rows;
        const int64_t off = j * win.dw - win.left;
        for (int64_t r = 0; r < rows;) {
          // One output row's run: seg[t] is pixel (oy, ox0 + t).
          const int64_t oy = (p0 + r) / g.ow, ox0 = (p0 + r) % g.ow;
          const int64_t n = std::min(g.ow - ox0, rows - r);
          const int64_t iy = oy * win.sh - win.top + i * win.dh;
          float* seg = dst + r;
          r += n;
          if (iy < 0 || iy >= g.h) {
            std::fill_n(seg, n, 0.0f);
            continue;
          }
          int64_t lo = 0, hi = 0;
          inside_columns(off, win.sw, g.w, ox0, n, lo, hi);
          std::fill(seg, seg + (lo - ox0), 0.0f);
          std::fill(seg + (hi - ox0), seg + n, 0.0f);
          if (hi == lo) continue;
          const float* src = plane + iy * x.row + (lo * win.sw + off);
          if (win.sw == 1) {
            std::memcpy(seg + (lo - ox0), src, sizeof(float) * static_cast<size_t>(hi - lo));
          } else {
            for (int64_t t = 0; t < hi - lo; ++t) seg[lo - ox0 + t] = src[t * win.sw];
          }
        }
      }
    }
  }
}

// A pointwise product reads planar x as A transposed in place: the pixels of
// a channel are one run (rows step by W) and channels step by at least a
// plane, within an int leading dimension.
bool reads_planes_in_place(const Source& x, const Geometry& g, const DepthwiseWindow& win) {
  return is_pointwise(win) && (g.h == 1 || x.row == g.w) && x.channel >= g.h * g.w &&
         x.channel <= INT32_MAX;
}

// Output rows [r0, r1) from planar x: tiles within one batch, each the
// pixels of the [K, pixels] matrix read in place or gathered by
// im2col_planes.
void planar_rows(const Source& x, const float* w, const float* bias, float* y, const Geometry& g,
                 const DepthwiseWindow& win, int64_t r0, int64_t r1) {
  const int64_t k = int64_t{win.kh} * win.kw * g.c;
  const int64_t pixels = g.oh * g.ow;
  const bool in_place = reads_planes_in_place(x, g, win);
  const int64_t tile =
      in_place ? std::min(pixels, r1 - r0) : tile_rows(k, g.m, std::min(pixels, r1 - r0));
  const Product product(w, bias, g.m, k, g.planes);
  std::unique_ptr<float[]> a(in_place ? nullptr : new float[static_cast<size_t>(tile * k)]);
  for (int64_t r = r0; r < r1;) {
    const int64_t e = tile_end(r, r1, tile, pixels);
    const float* xb = x.data + r / pixels * x.batch;
    if (in_place) {
      product(xb + r % pixels, false, x.channel, e - r, output_row(y, g, r), pixels);
    } else {
      im2col_planes(xb, x, g, win, r % pixels, e - r, a.get());
      product(a.get(), false, e - r, e - r, output_row(y, g, r), pixels);
    }
    r = e;
  }
}

// Output channels a task of the channel split takes at the least.
constexpr int64_t kMinTaskChannels = 8;

// A pointwise product that widens channel planes read in place splits its
// output channels over the pool, not its pixels: a task then writes whole
// planes, one dense block, where a pixel range would write M short runs a
// plane apart (256 runs of 392 floats a task at 8 threads on 56x56), whose
// cache lines other cores held last. Each task reads all of x, which costs
// less than those writes only while x is no larger than y.
bool splits_channels(const Source& x, const Geometry& g, const DepthwiseWindow& win,
                     int64_t threads) {
  return threads > 1 && x.planar && g.planes && reads_planes_in_place(x, g, win) && g.m >= g.c &&
         g.m >= threads * kMinTaskChannels && g.m * g.c * g.oh * g.ow >= threads * kTaskMacs;
}

// Output channels [o0, o1) of every batch, each batch one product.
void channel_block(const Source& x, const float* w, const float* bias, float* y, const Geometry& g,
                   int64_t o0, int64_t o1) {
  const int64_t pixels = g.oh * g.ow;
  const Product product(w + o0 * g.c, bias != nullptr ? bias + o0 : nullptr, o1 - o0, g.c, true);
  for (int64_t b = 0; b < g.n; ++b) {
    product(x.data + b * x.batch, false, x.channel, pixels, y + (b * g.m + o0) * pixels, pixels);
  }
}

void run_channel_blocks(const Source& x, const float* w, const float* bias, float* y,
                        const Geometry& g, int64_t threads) {
  const int64_t grain = std::max(kMinTaskChannels, g.m / threads);
  Status st = parallel::parallel_for(static_cast<size_t>(g.m), static_cast<size_t>(grain),
                                     [&](size_t o0, size_t o1) {
    channel_block(x, w, bias, y, g, static_cast<int64_t>(o0), static_cast<int64_t>(o1));
  });
  if (!st.ok()) throw std::runtime_error(st.error());
}

void run_conv(const Source& x, const float* w, const float* bias, float* y, const Geometry& g,
              const DepthwiseWindow& win) {
  const int64_t k = int64_t{win.kh} * win.kw * g.c;
  const int64_t rows = g.n * g.oh * g.ow;
  if (rows == 0 || g.m == 0) return;
  if (k == 0) {
    // No channels: rows (never planes) of the bias or zeros.
    for (int64_t r = 0; r < rows; ++r) {
      if (bias != nullptr) {
        std::memcpy(y + r * g.m, bias, sizeof(float) * g.m);
      } else {
        std::fill_n(y + r * g.m, g.m, 0.0f);
      }
    }
    return;
  }
  const auto threads = static_cast<int64_t>(parallel::concurrency());
  if (splits_channels(x, g, win, threads)) {
    run_channel_blocks(x, w, bias, y, g, threads);
    return;
  }
  // Rounded down: rows / busy must give every thread a task (1,600 rows in
  // tasks of 534 made two tasks for three threads).
  const int64_t busy = std::max<int64_t>(1, rows / threads);
  // Tasks of kMinTile pixels at the least while every thread still gets
  // one: OpenBLAS runs products of a few hundred pixels at half speed.
  const int64_t grain = std::max({int64_t{1}, kTaskMacs / (k * g.m), std::min(kMinTile, busy)});
  Status st = parallel::parallel_for(static_cast<size_t>(rows), static_cast<size_t>(grain),
                                     [&](size_t r0, size_t r1) {
    const auto b = static_cast<int64_t>(r0), e = static_cast<int64_t>(r1);
    if (x.planar) {
      planar_rows(x, w, bias, y, g, win, b, e);
    } else {
      conv_rows(x.data, w, bias, y, g, win, b, e);
    }
  });
  if (!st.ok()) throw std::runtime_error(st.error());
}

// x's channels-last view of planes: unit steps along W (or one column) and
// channels apart. Row-major x reads as it is; any other layout is gathered.
bool planar(const FloatOperand& x) {
  return !x.dense && x.shape[3] > 1 && (x.shape[2] == 1 || x.strides[2] == 1);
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
    Geometry g{x.shape(0),   x.shape(1),   x.shape(2),  x.shape(3),
               out.shape(3), out.shape(1), out.shape(2)};
    g.planes = channels_first(g.m, int64_t{w.shape(1)} * w.shape(2) * g.c);
    if (g.planes) {
      const int64_t pixels = g.oh * g.ow;
      allocate_dense_output(out, {g.m * pixels, g.ow, 1, pixels}, "KorvaneConvGemm");
    } else {
      out.set_data(allocate_output(out.nbytes(), "KorvaneConvGemm"));
    }
    enc.set_input_array(x);
    enc.set_input_array(w);
    if (inputs.size() > 2) enc.set_input_array(inputs[2]);
    enc.set_output_array(out);
    std::optional<FloatOperand> bias;
    if (inputs.size() > 2) bias.emplace(inputs[2]);
    mlx::run_on_stream(stream(), [x = FloatOperand(x), w = FloatOperand(w), bias = std::move(bias),
                                  yp = out.data<float>(), g, win = win_]() {
      std::vector<float> xs, ws, bs;
      Source src{x.data, planar(x), 0, 0, 0};
      if (src.planar) {
        src.batch = x.strides[0];
        src.row = x.strides[1];
        src.channel = x.strides[3];
      } else {
        src.data = x.row_major(xs);
      }
      run_conv(src, w.row_major(ws), bias ? bias->row_major(bs) : nullptr, yp, g, win);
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
                      const mx::Stream& s, const std::optional<mx::array>& bias) {
  if (x.ndim() != 4 || w.ndim() != 4 || x.dtype() != mx::float32 || w.dtype() != mx::float32 ||
      w.shape(3) != x.shape(3)) {
    throw std::invalid_argument(
        "[KorvaneConvGemm] expects float32 x [N, H, W, C] and w [M, kh, kw, C]");
  }
  if (bias && (bias->ndim() != 1 || bias->dtype() != mx::float32 || bias->shape(0) != w.shape(0))) {
    throw std::invalid_argument("[KorvaneConvGemm] expects a float32 bias [M]");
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
  std::vector<mx::array> inputs{x, w};
  if (bias) inputs.push_back(*bias);
  return mx::array(std::move(shape), mx::float32, std::make_shared<ConvGemm>(s, win),
                   std::move(inputs));
}

}  // namespace korvane_ep::kernels

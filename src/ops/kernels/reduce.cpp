/*
 * Sums or averages float32, float16 and bfloat16 arrays over chosen axes on the CPU, and builds
 * log-sum-exp and softmax on that summation. The public functions hand inputs the kernel does not
 * take to MLX's own operations. Evaluating the graph node turns the axes into a list of passes,
 * allocates scratch memory and gives the stream a task that runs the passes in order, each reading
 * what the one before it wrote. Block sizes are fixed and block totals are added in index order,
 * so the split of work over threads does not affect rounding.
 */
#include "ops/kernels/reduce.h"

#include <mlx/allocator.h>
#include <mlx/backend/cpu/encoder.h>
#include <mlx/primitives.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <type_traits>
#include <vector>

#include "bindings/mlx_scheduler.h"
#include "engine/parallel.h"
#include "ops/kernels/allocate.h"
#include "ops/kernels/cpu_isa.h"
#include "ops/kernels/strided.h"
#include "ops/kernels/unary.h"

namespace korvane_ep::kernels {
namespace {

// Terms per block of a contiguous row, summed as runs of kRun terms in
// float32 lanes (8 terms a lane) whose totals are added in float64; rows and
// columns per block of a strided (column) reduction, whose float32 rows are
// added kColRun at a time, then in float64. Block totals are added in float64.
constexpr int64_t kRowBlock = 8192;
constexpr int64_t kRun = 256;
constexpr int64_t kColRows = 256;
constexpr int64_t kColWidth = 1024;
constexpr int64_t kColRun = 8;
// Terms a parallel chunk should at least cover.
constexpr int64_t kGrainTerms = 1 << 16;

// Adds into eight lanes, so a full run of kRun terms puts 32 terms in each lane. The AVX2 form
// spreads the same run over 32 lanes, so the two may round differently in the last bits.
float sum_portable(const float* x, int64_t n) {
  float acc[8] = {};
  int64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    for (int k = 0; k < 8; ++k) acc[k] += x[i + k];
  }
  // Here i starts at a multiple of 8, so i & 7 sends the leftover terms to lanes 0, 1, 2 and so
  // on.
  for (; i < n; ++i) acc[i & 7] += x[i];
  return ((acc[0] + acc[1]) + (acc[2] + acc[3])) + ((acc[4] + acc[5]) + (acc[6] + acc[7]));
}

void add_portable(double* acc, const float* x, int64_t n) {
  // The float32 term is widened before the addition, so the addition is done in float64.
  for (int64_t i = 0; i < n; ++i) acc[i] += x[i];
}

// acc[j] += x[j] + x[stride + j] + ... over `rows` rows, for j < n.
void add_rows_portable(double* acc, const float* x, int64_t stride, int64_t rows, int64_t n) {
  for (int64_t j = 0; j < n; ++j) {
    // The column is summed in float32 first and only its total reaches the float64 accumulator.
    // Rounding error therefore grows with `rows`, which column_pass keeps to at most kColRun.
    float s = 0.0f;
    for (int64_t q = 0; q < rows; ++q) s += x[q * stride + j];
    acc[j] += s;
  }
}

#if defined(__x86_64__)
// Four independent accumulators keep consecutive additions from waiting on each other. With n =
// 45, the main loop takes 32 terms, the 8-wide loop takes 8 into a0, and the scalar tail takes the
// last 5. Loads are unaligned, so x may start at any element.
__attribute__((target("avx2,fma"))) float sum_avx2(const float* x, int64_t n) {
  __m256 a0 = _mm256_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
  int64_t i = 0;
  for (; i + 32 <= n; i += 32) {
    a0 = _mm256_add_ps(a0, _mm256_loadu_ps(x + i));
    a1 = _mm256_add_ps(a1, _mm256_loadu_ps(x + i + 8));
    a2 = _mm256_add_ps(a2, _mm256_loadu_ps(x + i + 16));
    a3 = _mm256_add_ps(a3, _mm256_loadu_ps(x + i + 24));
  }
  for (; i + 8 <= n; i += 8) a0 = _mm256_add_ps(a0, _mm256_loadu_ps(x + i));
  const __m256 a = _mm256_add_ps(_mm256_add_ps(a0, a1), _mm256_add_ps(a2, a3));
  // Folds eight lanes to four, then two, then one.
  __m128 h = _mm_add_ps(_mm256_castps256_ps128(a), _mm256_extractf128_ps(a, 1));
  h = _mm_add_ps(h, _mm_movehl_ps(h, h));
  h = _mm_add_ss(h, _mm_movehdup_ps(h));
  float total = _mm_cvtss_f32(h);
  float tail = 0.0f;
  for (; i < n; ++i) tail += x[i];
  return total + tail;
}

// Eight floats widen to two vectors of four doubles, so each step updates acc[i..i+3] and
// acc[i+4..i+7] separately.
__attribute__((target("avx2,fma"))) void add_avx2(double* acc, const float* x, int64_t n) {
  int64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256 v = _mm256_loadu_ps(x + i);
    const __m256d lo = _mm256_cvtps_pd(_mm256_castps256_ps128(v));
    const __m256d hi = _mm256_cvtps_pd(_mm256_extractf128_ps(v, 1));
    _mm256_storeu_pd(acc + i, _mm256_add_pd(_mm256_loadu_pd(acc + i), lo));
    _mm256_storeu_pd(acc + i + 4, _mm256_add_pd(_mm256_loadu_pd(acc + i + 4), hi));
  }
  for (; i < n; ++i) acc[i] += x[i];
}

__attribute__((target("avx2,fma"))) void add_rows_avx2(double* acc, const float* x, int64_t stride,
                                                       int64_t rows, int64_t n) {
  int64_t j = 0;
  for (; j + 8 <= n; j += 8) {
    // Row 0 is loaded before the loop, so `rows` must be at least 1. column_pass ensures this,
    // because it calls only while q < r1.
    __m256 v = _mm256_loadu_ps(x + j);
    for (int64_t q = 1; q < rows; ++q) v = _mm256_add_ps(v, _mm256_loadu_ps(x + q * stride + j));
    const __m256d lo = _mm256_cvtps_pd(_mm256_castps256_ps128(v));
    const __m256d hi = _mm256_cvtps_pd(_mm256_extractf128_ps(v, 1));
    _mm256_storeu_pd(acc + j, _mm256_add_pd(_mm256_loadu_pd(acc + j), lo));
    _mm256_storeu_pd(acc + j + 4, _mm256_add_pd(_mm256_loadu_pd(acc + j + 4), hi));
  }
  // Fewer than eight columns remain. The portable form finishes them with the same row order and
  // the same float32-then-float64 steps.
  if (j < n) add_rows_portable(acc + j, x + j, stride, rows, n - j);
}
#endif

// True for any level above portable. The x86 dispatchers below test it on each call, so the AVX2
// functions are not entered on a CPU reported as portable.
bool vector_isa() {
#if defined(__x86_64__)
  return cpu_isa() != Isa::portable;
#else
  return false;
#endif
}

float sum_floats(const float* x, int64_t n) {
#if defined(__x86_64__)
  if (vector_isa()) return sum_avx2(x, n);
#endif
  return sum_portable(x, n);
}

void add_floats(double* acc, const float* x, int64_t n) {
#if defined(__x86_64__)
  if (vector_isa()) return add_avx2(acc, x, n);
#endif
  add_portable(acc, x, n);
}

void add_rows(double* acc, const float* x, int64_t stride, int64_t rows, int64_t n) {
#if defined(__x86_64__)
  if (vector_isa()) return add_rows_avx2(acc, x, stride, rows, n);
#endif
  add_rows_portable(acc, x, stride, rows, n);
}

// Sum of n terms (n <= kRowBlock).
template <typename T>
double block_sum(const T* x, int64_t n) {
  double total = 0.0;
  if constexpr (std::is_same_v<T, float>) {
    // With n = 600 the runs are 256, 256 and 88 terms. Each is summed in float32 and its total
    // added in float64, so float32 error builds up only within one run.
    for (int64_t i = 0; i < n; i += kRun) total += sum_floats(x + i, std::min(kRun, n - i));
  } else {
    // Half-precision terms are widened one run at a time into a stack buffer, so they go through
    // the same float32 kernel as float input.
    float wide[kRun];
    for (int64_t i = 0; i < n; i += kRun) {
      const int64_t m = std::min(kRun, n - i);
      for (int64_t k = 0; k < m; ++k) wide[k] = static_cast<float>(x[i + k]);
      total += sum_floats(wide, m);
    }
  }
  return total;
}

// acc[j] += x[j] for j < n (n <= kColWidth).
template <typename T>
void add_row(double* acc, const T* x, int64_t n) {
  if constexpr (std::is_same_v<T, float>) {
    add_floats(acc, x, n);
  } else {
    // The buffer holds kColWidth values, so a larger n would write past its end. column_pass caps
    // its column blocks at that width.
    float wide[kColWidth];
    for (int64_t k = 0; k < n; ++k) wide[k] = static_cast<float>(x[k]);
    add_floats(acc, wide, n);
  }
}

template <typename T>
void store(T* out, int64_t i, double v) {
  // Narrows to float32 before T, so a half-precision result is rounded twice. For float the outer
  // cast changes nothing.
  out[i] = static_cast<T>(static_cast<float>(v));
}

// Rounds up for a >= 0 and b > 0: 8193 terms in blocks of 8192 give 2.
int64_t ceil_div(int64_t a, int64_t b) { return (a + b - 1) / b; }

// Items a parallel chunk should hold to cover kGrainTerms terms. Items of 8192 terms give 65536 /
// 8192 = 8; items of 100000 terms give 0, raised to 1. The inner max avoids dividing by zero.
size_t grain_for(int64_t terms_per_item) {
  return static_cast<size_t>(
      std::max<int64_t>(1, kGrainTerms / std::max<int64_t>(1, terms_per_item)));
}

// One reduction step: x viewed row-major as [p, r, i], summed over r into
// out [p, i] times scale.
struct Pass {
  // p is the product of the extents before the reduced run, r the run itself and i the product of
  // the extents after it. i == 1 means the summed terms are adjacent in memory.
  int64_t p, r, i;
  // Blocks the reduced run is cut into: r = 20000 gives 3 when i is 1 (8192 terms each), and 79
  // when i is larger (256 rows each).
  int64_t row_blocks() const { return i == 1 ? ceil_div(r, kRowBlock) : ceil_div(r, kColRows); }
  // float64 block totals the pass keeps between its two phases.
  int64_t partials() const { return row_blocks() > 1 ? p * row_blocks() * i : 0; }
};

// Contiguous rows (i == 1): block totals, then each row's totals in order.
template <typename Tin, typename Tout>
void row_pass(const Tin* x, Tout* out, double* partial, const Pass& ps, double scale) {
  const int64_t nb = ps.row_blocks();
  const int64_t r = ps.r;
  auto block = [&](int64_t item) {
    // Items number the blocks row by row: with nb = 3, item 7 is block 1 of row 2. Only a row's
    // last block can be short, so for r = 20000 block 2 starts at 16384 and has 3616 terms.
    const int64_t row = item / nb, b = item % nb;
    const int64_t begin = b * kRowBlock, n = std::min(kRowBlock, r - begin);
    return block_sum(x + row * r + begin, n);
  };
  const size_t items = static_cast<size_t>(ps.p * nb);
  // With one block per row an item is a whole row, so its total is scaled and stored at once,
  // without the second phase.
  if (nb == 1) {
    (void)parallel::parallel_for(items, grain_for(r), [&](size_t lo, size_t hi) {
      for (size_t k = lo; k < hi; ++k) store(out, int64_t(k), scale * block(int64_t(k)));
    });
    return;
  }
  (void)parallel::parallel_for(items, grain_for(kRowBlock), [&](size_t lo, size_t hi) {
    // Each item writes its own slot, so chunks need no locking. The totals stay unscaled until the
    // second phase.
    for (size_t k = lo; k < hi; ++k) partial[k] = block(int64_t(k));
  });
  (void)parallel::parallel_for(static_cast<size_t>(ps.p), grain_for(nb), [&](size_t lo, size_t hi) {
    for (size_t row = lo; row < hi; ++row) {
      // Runs after the first parallel_for has filled all of this pass's block totals, and adds
      // them in block order whichever thread produced them.
      double t = 0.0;
      for (int64_t b = 0; b < nb; ++b) t += partial[row * nb + b];
      store(out, int64_t(row), scale * t);
    }
  });
}

// Strided terms (i > 1): column blocks of kColRows rows by kColWidth
// columns, then each column's block totals in order.
template <typename Tin, typename Tout>
void column_pass(const Tin* x, Tout* out, double* partial, const Pass& ps, double scale) {
  // nb counts row blocks and nc column blocks. An item is one tile of at most 256 by 1024 terms,
  // which bounds the accumulator and lets wide or long reductions be split over threads.
  const int64_t nb = ps.row_blocks(), nc = ceil_div(ps.i, kColWidth);
  const int64_t r = ps.r, w = ps.i;
  const size_t items = static_cast<size_t>(ps.p * nb * nc);
  const int64_t per_item = std::min(r, kColRows) * std::min(w, kColWidth);
  (void)parallel::parallel_for(items, grain_for(per_item), [&](size_t lo, size_t hi) {
    double acc[kColWidth];
    for (size_t k = lo; k < hi; ++k) {
      // Undoes k = (row * nb + b) * nc + c. With nb = 2 and nc = 3, item 10 gives c = 1, b = 1 and
      // row = 1.
      const int64_t c = int64_t(k) % nc, b = (int64_t(k) / nc) % nb, row = int64_t(k) / nc / nb;
      const int64_t j0 = c * kColWidth, n = std::min(kColWidth, w - j0);
      const int64_t r0 = b * kColRows, r1 = std::min(r, r0 + kColRows);
      // acc is reused by the items of a chunk, so it must be cleared before each tile.
      std::fill(acc, acc + n, 0.0);
      const Tin* base = x + row * r * w + j0;
      if constexpr (std::is_same_v<Tin, float>) {
        // Float rows are taken up to eight at a time, each group summed in float32 and then added
        // to acc in float64.
        for (int64_t q = r0; q < r1; q += kColRun) {
          add_rows(acc, base + q * w, w, std::min(kColRun, r1 - q), n);
        }
      } else {
        // Half-precision rows are widened and added to the float64 accumulators one by one, with
        // no float32 grouping.
        for (int64_t q = r0; q < r1; ++q) add_row(acc, base + q * w, n);
      }
      if (nb == 1) {
        for (int64_t j = 0; j < n; ++j) store(out, row * w + j0 + j, scale * acc[j]);
      } else {
        // Partials are laid out as [p, nb, w]. Tiles of one row block fill separate column ranges
        // of the same line, so their writes do not overlap.
        double* dst = partial + (row * nb + b) * w + j0;
        for (int64_t j = 0; j < n; ++j) dst[j] = acc[j];
      }
    }
  });
  if (nb == 1) return;
  (void)parallel::parallel_for(static_cast<size_t>(ps.p * w), grain_for(nb),
                               [&](size_t lo, size_t hi) {
    for (size_t k = lo; k < hi; ++k) {
      const int64_t row = int64_t(k) / w, j = int64_t(k) % w;
      double t = 0.0;
      // Steps from block to block of one column, w doubles apart, in block order.
      for (int64_t b = 0; b < nb; ++b) t += partial[(row * nb + b) * w + j];
      store(out, int64_t(k), scale * t);
    }
  });
}

template <typename Tin, typename Tout>
void run_pass(const Tin* x, Tout* out, double* partial, const Pass& ps, double scale) {
  if (ps.i == 1) {
    row_pass(x, out, partial, ps, scale);
  } else {
    column_pass(x, out, partial, ps, scale);
  }
}

// The passes that reduce a row-major array of `shape` over `axes`: axes of
// extent 1 dropped, neighbours of one kind merged, then the last reduced run
// first, each pass removing one run. At least one pass.
std::vector<Pass> plan_passes(const mx::Shape& shape, const std::vector<int>& axes) {
  // A group of neighbouring axes that are all reduced or all kept, with n the product of their
  // extents. Kinds alternate along the list, which the merge below must preserve.
  struct Run {
    int64_t n;
    bool reduced;
  };
  std::vector<Run> runs;
  for (int d = 0; d < static_cast<int>(shape.size()); ++d) {
    // An axis of extent 1 affects neither layout nor sum, and skipping it lets the axes on both
    // sides merge.
    if (shape[d] == 1) continue;
    const bool red = std::find(axes.begin(), axes.end(), d) != axes.end();
    if (!runs.empty() && runs.back().reduced == red) {
      runs.back().n *= shape[d];
    } else {
      runs.push_back({shape[d], red});
    }
  }
  std::vector<Pass> passes;
  while (true) {
    int last = -1;
    for (int k = 0; k < static_cast<int>(runs.size()); ++k) {
      if (runs[k].reduced) last = k;
    }
    if (last < 0) break;
    // Shape [2, 3, 4, 5] over axes {0, 2} gives runs 2 reduced, 3 kept, 4 reduced, 5 kept. The
    // first pass is {6, 4, 5}; the kept 3 and 5 then merge to 15, and the second pass is {1, 2,
    // 15}.
    Pass ps{1, runs[last].n, 1};
    for (int k = 0; k < last; ++k) ps.p *= runs[k].n;
    for (int k = last + 1; k < static_cast<int>(runs.size()); ++k) ps.i *= runs[k].n;
    passes.push_back(ps);
    runs.erase(runs.begin() + last);
    // Removing a reduced run can leave two kept runs side by side. They are joined so that kinds
    // alternate again.
    if (last > 0 && last < static_cast<int>(runs.size()) && !runs[last - 1].reduced &&
        !runs[last].reduced) {
      runs[last - 1].n *= runs[last].n;
      runs.erase(runs.begin() + last);
    }
  }
  // Reached when the reduced axes all have extent 1. The single pass then sums one term per output
  // element, in effect a copy.
  if (passes.empty()) {
    int64_t n = 1;
    for (int32_t v : shape) n *= v;
    passes.push_back({n, 1, 1});
  }
  return passes;
}

mx::Shape reduced_shape(const mx::Shape& in, const std::vector<int>& axes, bool keepdims) {
  // Looks axes up by their non-negative index, so negative axes must be normalized before this is
  // called.
  mx::Shape out;
  for (int d = 0; d < static_cast<int>(in.size()); ++d) {
    if (std::find(axes.begin(), axes.end(), d) == axes.end()) {
      out.push_back(in[d]);
    } else if (keepdims) {
      out.push_back(1);
    }
  }
  return out;
}

// Scratch memory of one evaluation, allocated before the task is dispatched
// and released with the task.
struct Scratch {
  // Owns the buffers. Pointers returned by take() stay valid only while these entries, or copies
  // of them, are alive.
  std::vector<std::shared_ptr<mx::allocator::Data>> blocks;
  void* take(size_t bytes) {
    if (bytes == 0) return nullptr;
    auto d = std::make_shared<mx::allocator::Data>(allocate_output(bytes, "KorvaneSum"));
    mx::allocator::Buffer b = d->buffer();
    blocks.push_back(d);
    return b.raw_ptr();
  }
};

template <typename T>
void run_passes(const T* x, T* out, float* const* mid, double* partial,
                const std::vector<Pass>& passes, double scale) {
  // Relies on plan_passes returning at least one pass, since an empty list would make this
  // unsigned subtraction wrap.
  const size_t last = passes.size() - 1;
  if (last == 0) return run_pass(x, out, partial, passes[0], scale);
  // Intermediate results are float32 even for half-precision T, so rounding to T happens only in
  // the last pass. The scale is applied there too, so a mean divides once.
  run_pass(x, mid[0], partial, passes[0], 1.0);
  for (size_t k = 1; k < last; ++k) run_pass(mid[k - 1], mid[k], partial, passes[k], 1.0);
  run_pass(mid[last - 1], out, partial, passes[last], scale);
}

class Sum : public mx::UnaryPrimitive {
 public:
  Sum(mx::Stream s, SumKind kind, std::vector<int> axes, bool keepdims)
      : mx::UnaryPrimitive(s), kind_(kind), axes_(std::move(axes)), keepdims_(keepdims) {}

  void eval_cpu(const std::vector<mx::array>& inputs, mx::array& out) override {
    const mx::array& x = inputs[0];
    switch (x.dtype().val()) {
      case mx::Dtype::Val::float32:
        return eval_typed<float>(x, out);
      case mx::Dtype::Val::float16:
        return eval_typed<mx::float16_t>(x, out);
      case mx::Dtype::Val::bfloat16:
        return eval_typed<mx::bfloat16_t>(x, out);
      default:
        throw std::invalid_argument("[KorvaneSum] expects float32, float16 or bfloat16");
    }
  }

  void eval_gpu(const std::vector<mx::array>&, mx::array&) override {
    throw std::runtime_error("[KorvaneSum] has no GPU kernel");
  }

  std::vector<mx::Shape> output_shapes(const std::vector<mx::array>& inputs) override {
    return {reduced_shape(inputs[0].shape(), axes_, keepdims_)};
  }

  // Compares the stored axes in order. sum_over sorts them first, so nodes built with {2, 0} and
  // {0, 2} count as equal.
  bool is_equivalent(const mx::Primitive& other) const override {
    const auto* o = dynamic_cast<const Sum*>(&other);
    return o != nullptr && o->kind_ == kind_ && o->axes_ == axes_ && o->keepdims_ == keepdims_;
  }

  const char* name() const override { return "KorvaneSum"; }

 private:
  template <typename T>
  void eval_typed(const mx::array& x, mx::array& out) {
    const std::vector<Pass> passes = plan_passes(x.shape(), axes_);
    int64_t count = 1;
    // Number of terms behind one output element: shape [2, 3, 4] over axes {0, 2} gives 8, so a
    // mean scales by 0.125.
    for (int a : axes_) count *= x.shape(a);
    const double scale = kind_ == SumKind::mean ? 1.0 / static_cast<double>(count) : 1.0;
    out.set_data(allocate_output(out.nbytes(), "KorvaneSum"));
    Scratch scratch;
    // The passes index x as dense row-major data. Any other layout needs a buffer of the full
    // input size, which the task fills before the first pass.
    T* dense = x.flags().row_contiguous ? nullptr : static_cast<T*>(scratch.take(x.nbytes()));
    std::vector<float*> mid;
    int64_t most = 0;
    for (size_t k = 0; k < passes.size(); ++k) {
      // Passes run one after another, so they share a single partial buffer sized for the most
      // demanding one.
      most = std::max(most, passes[k].partials());
      if (k + 1 < passes.size()) {
        // Each pass except the last writes p * i values, which the next pass views under its own
        // [p, r, i].
        const size_t n = static_cast<size_t>(passes[k].p * passes[k].i);
        mid.push_back(static_cast<float*>(scratch.take(n * sizeof(float))));
      }
    }
    auto* partial = static_cast<double*>(scratch.take(static_cast<size_t>(most) * sizeof(double)));
    auto& enc = mx::cpu::get_command_encoder(stream());
    enc.set_input_array(x);
    enc.set_output_array(out);
    // The task may outlive this call, so it captures pointers and metadata by value. Moving the
    // scratch blocks into it keeps `dense`, `mid` and `partial` allocated until the task is
    // destroyed.
    mlx::run_on_stream(stream(), [xp = x.data<T>(), shape = x.shape(), strides = x.strides(), dense,
                                  yp = out.data<T>(), mid = std::move(mid), partial, passes, scale,
                                  keep = std::move(scratch.blocks)]() {
      const T* src = xp;
      if (dense != nullptr) {
        gather_row_major(xp, shape, strides, dense);
        src = dense;
      }
      run_passes(src, yp, mid.data(), partial, passes, scale);
    });
  }

  SumKind kind_;
  std::vector<int> axes_;
  bool keepdims_;
};

// Decides between this kernel and MLX's own operation. Other devices, other types, an empty axis
// list and arrays without elements go to MLX.
bool kernel_serves(const mx::array& x, const std::vector<int>& axes, const mx::Stream& s) {
  const mx::Dtype dt = x.dtype();
  return s.device == mx::Device::cpu && !axes.empty() && x.size() > 0 &&
         (dt == mx::float32 || dt == mx::float16 || dt == mx::bfloat16);
}

std::vector<int> normalized(const std::vector<int>& axes, int rank) {
  std::vector<int> out;
  for (int a : axes) {
    // For rank 3, axis -1 becomes 2. Duplicates are checked after this step, so {2, -1} is
    // rejected; otherwise the extent would count twice in a mean.
    const int v = a < 0 ? a + rank : a;
    if (v < 0 || v >= rank || std::find(out.begin(), out.end(), v) != out.end()) {
      throw std::invalid_argument("[KorvaneSum] axes must be distinct and within the rank");
    }
    out.push_back(v);
  }
  return out;
}

}  // namespace

mx::array sum_over(SumKind kind, const mx::array& x, const std::vector<int>& axes, bool keepdims,
                   const mx::Stream& s) {
  const mx::Dtype dt = x.dtype();
  if (dt != mx::float32 && dt != mx::float16 && dt != mx::bfloat16) {
    throw std::invalid_argument("[KorvaneSum] expects float32, float16 or bfloat16");
  }
  if (axes.empty()) throw std::invalid_argument("[KorvaneSum] expects at least one axis");
  std::vector<int> list = normalized(axes, static_cast<int>(x.ndim()));
  std::sort(list.begin(), list.end());
  // Must be computed before the next statement moves `list` into the primitive.
  mx::Shape shape = reduced_shape(x.shape(), list, keepdims);
  return mx::array(std::move(shape), dt, std::make_shared<Sum>(s, kind, std::move(list), keepdims),
                   {x});
}

mx::array sum(const mx::array& x, const std::vector<int>& axes, bool keepdims,
              mx::StreamOrDevice s) {
  const mx::Stream stream = mx::to_stream(s);
  return kernel_serves(x, axes, stream) ? sum_over(SumKind::sum, x, axes, keepdims, stream)
                                        : mx::sum(x, axes, keepdims, stream);
}

mx::array mean(const mx::array& x, const std::vector<int>& axes, bool keepdims,
               mx::StreamOrDevice s) {
  const mx::Stream stream = mx::to_stream(s);
  return kernel_serves(x, axes, stream) ? sum_over(SumKind::mean, x, axes, keepdims, stream)
                                        : mx::mean(x, axes, keepdims, stream);
}

// Computes m + log(sum(exp(x - m))) with m the maximum. For [1000, 1000] the shifted values are 0,
// the sum is 2 and the result is 1000 + 0.693, whereas exp(1000) would overflow float32.
mx::array logsumexp(const mx::array& x, const std::vector<int>& axes, bool keepdims,
                    mx::StreamOrDevice s) {
  const mx::Stream st = mx::to_stream(s);
  if (!kernel_serves(x, axes, st)) return mx::logsumexp(x, axes, keepdims, st);
  const mx::Dtype dt = x.dtype();
  const mx::array w = dt == mx::float32 ? x : mx::astype(x, mx::float32, st);
  // An infinite maximum shifts by 0: a row of -inf stays -inf, +inf stays +inf.
  mx::array m = mx::max(w, axes, true, st);
  // Subtracting an infinite maximum from itself would give NaN. With a shift of 0, a row of -inf
  // gives exp = 0 and log(0) = -inf.
  m = mx::where(mx::isinf(m, st), mx::array(0.0f), m, st);
  const mx::array e = kernels::exp(mx::subtract(w, m, st), st);
  // The sum keeps its reduced axes so that it lines up with m; they are squeezed out afterwards if
  // the caller does not want them.
  mx::array r = mx::add(mx::log(kernels::sum(e, axes, true, st), st), m, st);
  if (!keepdims) r = mx::squeeze(r, axes, st);
  return dt == mx::float32 ? r : mx::astype(r, dt, st);
}

mx::array softmax(const mx::array& x, int axis, mx::StreamOrDevice s) {
  const mx::Stream st = mx::to_stream(s);
  const int rank = static_cast<int>(x.ndim());
  const int a = axis < 0 ? axis + rank : axis;
  // Axes shorter than kLongRow go to MLX's softmax, as do inputs the kernel does not serve. An
  // out-of-range axis is passed on as given; testing the range first keeps x.shape(a) from being
  // called with it.
  if (a < 0 || a >= rank || x.shape(a) < kLongRow || !kernel_serves(x, {a}, st)) {
    return mx::softmax(x, std::vector<int>{axis}, true, st);
  }
  const mx::Dtype dt = x.dtype();
  const mx::array w = dt == mx::float32 ? x : mx::astype(x, mx::float32, st);
  // After the shift the largest exponent of a finite row is 0, so exp gives at most 1 and the sum
  // is at least about 1, avoiding both overflow and division by zero.
  const mx::array e = kernels::exp(mx::subtract(w, mx::max(w, a, true, st), st), st);
  const mx::array y = mx::divide(e, kernels::sum(e, {a}, true, st), st);
  // Half-precision input is worked on in float32 throughout and converted back only here.
  return dt == mx::float32 ? y : mx::astype(y, dt, st);
}

}  // namespace korvane_ep::kernels

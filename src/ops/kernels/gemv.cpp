/*
 * Multiplies float32 activation rows by a rank-2 weight as a lazy MLX primitive on the CPU.
 * vector_product checks shapes and queues contiguous copies or views of the operands; at
 * evaluation eval_cpu works out from the contiguity flags how the weight lies in memory, allocates
 * the output and hands product() to the stream. From there one row goes to sgemv tiles and several
 * rows to sgemm tiles. Tiles split the output by column, so tasks write disjoint ranges and need
 * no locking.
 */
#include "ops/kernels/gemv.h"

#include <cblas.h>
#include <fmt/format.h>
#include <mlx/allocator.h>
#include <mlx/backend/cpu/encoder.h>
#include <mlx/primitives.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "bindings/mlx_scheduler.h"
#include "engine/parallel.h"
#include "ops/kernels/allocate.h"

namespace korvane_ep::kernels {

namespace {

[[noreturn]] void reject(const std::string& why) {
  throw std::invalid_argument("[vector_product] " + why);
}

// The weight as [K, N] with n_major false, or as N rows of K with n_major.
struct Layout {
  int64_t m = 0, k = 0, n = 0;
  bool n_major = false;
};

// Leaves n_major at false: shapes alone do not tell how the weight lies in memory, so eval_cpu
// sets it afterwards from the flags.
Layout check_inputs(const mx::array& x, const mx::array& w, bool rows_are_outputs) {
  if (x.dtype() != mx::float32 || w.dtype() != mx::float32 || x.ndim() != 2 || w.ndim() != 2) {
    reject("operands must be float32 of rank 2");
  }
  Layout l;
  l.m = x.shape(0);
  l.k = x.shape(1);
  l.n = rows_are_outputs ? w.shape(0) : w.shape(1);
  if ((rows_are_outputs ? w.shape(1) : w.shape(0)) != l.k) {
    reject(fmt::format("weights do not fit K {}", l.k));
  }
  // The casts in i() and the int32 output shape rely on this bound.
  constexpr int64_t kInt = std::numeric_limits<int>::max();
  if (l.m > kInt || l.k > kInt || l.n > kInt) reject("dimensions exceed BLAS's int range");
  return l;
}

int i(int64_t v) { return static_cast<int>(v); }

// One row: y[n0, n1) from the weight's columns n0..n1 (or rows, n_major).
void gemv_tile(const Layout& l, const float* x, const float* w, float* y, int64_t n0, int64_t n1) {
  if (l.n_major) {
    // Output n is the dot product of x with weight row n, so a tile starts n0 whole rows in: with
    // K = 3 and n0 = 64 that is w + 192.
    cblas_sgemv(CblasRowMajor, CblasNoTrans, i(n1 - n0), i(l.k), 1.0f, w + n0 * l.k, i(l.k), x, 1,
                0.0f, y + n0, 1);
  } else {
    // Here the tile is a K by (n1 - n0) slice of columns; the leading dimension stays the full N
    // so that stepping down a row lands in the same column. Beta 0 means the fresh output memory
    // is not read.
    cblas_sgemv(CblasRowMajor, CblasTrans, i(l.k), i(n1 - n0), 1.0f, w + n0, i(l.n), x, 1, 0.0f,
                y + n0, 1);
  }
}

// All rows: y[:, n0, n1) from the weight's columns n0..n1 (or rows, n_major).
void gemm_tile(const Layout& l, const float* x, const float* w, float* y, int64_t n0, int64_t n1) {
  // The output's leading dimension is N too: with N = 100, tile [64, 100) fills 36 floats from y +
  // 64, then from y + 164, and leaves the other columns alone.
  const float* wt = l.n_major ? w + n0 * l.k : w + n0;
  cblas_sgemm(CblasRowMajor, CblasNoTrans, l.n_major ? CblasTrans : CblasNoTrans, i(l.m),
              i(n1 - n0), i(l.k), 1.0f, x, i(l.k), wt, l.n_major ? i(l.k) : i(l.n), 0.0f, y + n0,
              i(l.n));
}

// Several rows: sgemm over tiles of whole column blocks, each task packing
// its own columns of the weight.
void rows_product(const Layout& l, const float* x, const float* w, float* y) {
  const int64_t blocks = (l.n + kGemmColumnBlock - 1) / kGemmColumnBlock;
  // product() has already returned for M or K of zero, so the division is defined. M = 8 and K =
  // 1024 give 2^20 / 8192 = 128 columns, a grain of 8 blocks.
  const int64_t columns = std::max<int64_t>(kGemvMinColumns, kGemmTaskMacs / (l.m * l.k));
  const auto grain = static_cast<size_t>((columns + kGemmColumnBlock - 1) / kGemmColumnBlock);
  (void)parallel::parallel_for(static_cast<size_t>(blocks), grain, [&](size_t b0, size_t b1) {
    const int64_t n0 = static_cast<int64_t>(b0) * kGemmColumnBlock;
    // The last block may be partial: N = 100 makes 7 blocks, and the seventh ends at 100, not 112.
    const int64_t n1 = std::min(l.n, static_cast<int64_t>(b1) * kGemmColumnBlock);
    gemm_tile(l, x, w, y, n0, n1);
  });
}

// Runs on the stream and picks the BLAS path. For one row the grain is 2^16 / K columns but at
// least 64: K = 512 gives 128, K = 4096 would give 16 and so takes 64.
void product(const Layout& l, const float* x, const float* w, float* y) {
  if (l.m == 0 || l.n == 0) return;
  // A sum over no terms is zero, and returning here keeps K = 0 out of the grain divisions.
  if (l.k == 0) {
    std::memset(y, 0, static_cast<size_t>(l.m * l.n) * sizeof(float));
    return;
  }
  if (l.m > 1) return rows_product(l, x, w, y);
  // Tiles of whole cache lines; the BLAS calls throw nothing, so every tile
  // runs and the loop cannot fail.
  const size_t grain = static_cast<size_t>(std::max<int64_t>(kGemvMinColumns, (1 << 16) / l.k));
  (void)parallel::parallel_for(static_cast<size_t>(l.n), grain, [&](size_t n0, size_t n1) {
    gemv_tile(l, x, w, y, static_cast<int64_t>(n0), static_cast<int64_t>(n1));
  });
}

class VectorProduct : public mx::UnaryPrimitive {
 public:
  VectorProduct(mx::Stream stream, bool rows_are_outputs)
      : mx::UnaryPrimitive(stream), rows_are_outputs_(rows_are_outputs) {}

  void eval_cpu(const std::vector<mx::array>& in, mx::array& out) override {
    Layout l = check_inputs(in[0], in[1], rows_are_outputs_);
    const mx::array& w = in[1];
    if (!in[0].flags().row_contiguous) reject("activations must be row-contiguous");
    // A weight that is contiguous both ways, such as a single row, takes this branch; either
    // reading gives the same elements.
    if (w.flags().row_contiguous) {
      l.n_major = rows_are_outputs_;
    } else if (w.flags().col_contiguous) {
      // A [K, N] weight stored by columns has element (k, n) at k + n * K, which is exactly N rows
      // of K.
      l.n_major = !rows_are_outputs_;  // a transposed view of the other layout
    } else {
      reject("weights must be contiguous");
    }
    out.set_data(allocate_output(out.nbytes(), "vector_product"));
    const float* x = in[0].data<float>();
    const float* wp = w.data<float>();
    float* y = out.data<float>();
    auto& encoder = mx::cpu::get_command_encoder(stream());
    for (const mx::array& a : in) encoder.set_input_array(a);
    encoder.set_output_array(out);
    // Everything is captured by value, so the task does not depend on this call's frame.
    mlx::run_on_stream(stream(), [l, x, wp, y] { product(l, x, wp, y); });
  }

  void eval_gpu(const std::vector<mx::array>&, mx::array&) override {
    throw std::runtime_error("[vector_product] has no GPU kernel");
  }

  const char* name() const override { return "VectorProduct"; }

  bool is_equivalent(const mx::Primitive& other) const override {
    const auto* o = dynamic_cast<const VectorProduct*>(&other);
    return o != nullptr && o->rows_are_outputs_ == rows_are_outputs_;
  }

  std::vector<mx::Shape> output_shapes(const std::vector<mx::array>& in) override {
    return {mx::Shape{in[0].shape(0), rows_are_outputs_ ? in[1].shape(0) : in[1].shape(1)}};
  }

 private:
  bool rows_are_outputs_;
};

}  // namespace

mx::array vector_product(const mx::array& x, const mx::array& w, bool w_rows_are_outputs,
                         const mx::Stream& s) {
  // Checking here reports bad operands to the caller at once instead of when the lazy graph is
  // evaluated.
  Layout l = check_inputs(x, w, w_rows_are_outputs);
  // x must end up row-major, while the weight may stay column-major, so a transposed view is used
  // without a copy.
  std::vector<mx::array> in{mx::contiguous(x, false, s), mx::contiguous(w, true, s)};
  const mx::Shape shape{static_cast<int32_t>(l.m), static_cast<int32_t>(l.n)};
  return mx::array(shape, mx::float32, std::make_shared<VectorProduct>(s, w_rows_are_outputs),
                   std::move(in));
}

}  // namespace korvane_ep::kernels

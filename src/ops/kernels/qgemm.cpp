/*
 * Multiplies float activations by a weight stored as 4- or 8-bit values with a scale, and
 * optionally a zero point, per block. quantized_product validates and builds a lazy node, whose
 * task calls qgemm once per batch entry. qgemm then chooses by row count and CPU: few activation
 * rows use dot products straight on the packed weights, more rows use packed AVX2 tiles, or
 * dequantized tiles and sgemm without AVX2. Parallel tasks split the weight rows, which are the
 * output columns.
 */
#include "ops/kernels/qgemm.h"

#include <cblas.h>
#include <fmt/format.h>
#include <mlx/allocator.h>
#include <mlx/backend/cpu/encoder.h>
#include <mlx/primitives.h>

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <vector>

#include "bindings/mlx_scheduler.h"
#include "engine/parallel.h"
#include "ops/kernels/allocate.h"
#include "ops/kernels/qgemm_rows.h"

namespace korvane_ep::kernels {

namespace qgemm_rows {

// Needs m <= kDotRows, the size of the stack accumulators. Goes through each weight row once and
// serves all m activation rows from it, so the packed weights are decoded once per call.
void dot_portable(const QGemmShape& g, const float* x, int64_t m, const uint8_t* w,
                  const float* scales, const uint8_t* zp, float* y, int64_t n0, int64_t n1) {
  const int64_t nb = g.nblocks();
  for (int64_t n = n0; n < n1; ++n) {
    const uint8_t* row = w + n * g.row_bytes;
    const uint8_t* zrow = zero_row(g, zp, n);
    float acc[kDotRows] = {};
    for (int64_t b = 0; b < nb; ++b) {
      const Block blk = block_at(g, scales, zrow, n, b);
      float sum[kDotRows] = {};
      for (int64_t j = blk.j0; j < blk.j1; ++j) {
        // A stored 11 with zero point 8 gives q = 3. The block's scale is left out here and
        // applied once to the finished block sum.
        const float q = static_cast<float>(value_at(row, j, g.bits) - blk.zero);
        for (int64_t r = 0; r < m; ++r) sum[r] += q * x[r * g.k + j];
      }
      for (int64_t r = 0; r < m; ++r) acc[r] += sum[r] * blk.scale;
    }
    for (int64_t r = 0; r < m; ++r) y[r * g.n + n] = acc[r];
  }
}

void dequant_portable(const QGemmShape& g, const uint8_t* w, const float* scales, const uint8_t* zp,
                      int64_t n0, int64_t n1, float* out) {
  const int64_t nb = g.nblocks();
  for (int64_t n = n0; n < n1; ++n) {
    const uint8_t* row = w + n * g.row_bytes;
    const uint8_t* zrow = zero_row(g, zp, n);
    // The output is relative to n0, so a tile buffer holds just the requested rows, each K floats
    // long.
    float* o = out + (n - n0) * g.k;
    for (int64_t b = 0; b < nb; ++b) {
      const Block blk = block_at(g, scales, zrow, n, b);
      for (int64_t j = blk.j0; j < blk.j1; ++j) {
        o[j] = static_cast<float>(value_at(row, j, g.bits) - blk.zero) * blk.scale;
      }
    }
  }
}

}  // namespace qgemm_rows

namespace {

// Floats of one dequantized tile: 4 MiB, or one row when a row is longer.
constexpr int64_t kTileFloats = int64_t{1} << 20;

// Scratch of the thread that runs the product, kept for its next call.
float* scratch(size_t floats) {
  thread_local std::vector<float> buffer;
  // Grows and never shrinks. A later, larger request on the same thread may move the buffer, so a
  // pointer from here must not be kept across calls.
  if (buffer.size() < floats) buffer.resize(floats);
  return buffer.data();
}

// The AVX2 kernels read whole 16-value chunks, which must not cross a block.
bool chunks_fit_blocks(const QGemmShape& g) {
  // A block of 32 passes and a block of 24 fails, unless the row is a single block and there is no
  // boundary to cross.
  return g.block % qgemm_rows::kChunk == 0 || g.nblocks() == 1;
}

}  // namespace

namespace {

// Multiply-adds a pool task takes at least.
constexpr int64_t kTaskMacs = int64_t{1} << 19;

// Weight rows [n0, n1) of the product: dot products for small m, else (without
// AVX2) dequantized tiles of rows and sgemm.
void qgemm_rows_range(const QGemmShape& g, const float* x, int64_t m, const uint8_t* w,
                      const float* scales, const uint8_t* zp, float* y, bool avx2, int64_t n0,
                      int64_t n1) {
  using namespace qgemm_rows;
  if (m <= kDotRows) {
    if (avx2) {
      dot_avx2(g, x, m, w, scales, zp, y, n0, n1, scratch(static_cast<size_t>(m * g.k)));
    } else {
      dot_portable(g, x, m, w, scales, zp, y, n0, n1);
    }
    return;
  }
  // K = 4096 gives tiles of 256 weight rows; the bounds keep at least one row and no more than the
  // task's range.
  const int64_t rows = std::clamp<int64_t>(kTileFloats / g.k, 1, n1 - n0);
  float* tile = scratch(static_cast<size_t>(rows * g.k));
  for (int64_t t0 = n0; t0 < n1; t0 += rows) {
    const int64_t t1 = std::min(n1, t0 + rows);
    dequant_portable(g, w, scales, zp, t0, t1, tile);
    // The tile holds weight rows, hence the transpose. Its results go to columns t0 to t1 of y,
    // whose rows stay N apart.
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<int>(m),
                static_cast<int>(t1 - t0), static_cast<int>(g.k), 1.0f, x, static_cast<int>(g.k),
                tile, static_cast<int>(g.k), 0.0f, y + t0, static_cast<int>(g.n));
  }
}

// Activation values a packing task takes at least.
constexpr int64_t kPackFloats = int64_t{1} << 14;

// Activation panels of the thread that runs the product, kept for its next
// call; 32-byte aligned for the kernel's loads. Apart from scratch(), which
// pool tasks on the same thread use.
float* panel_scratch(size_t floats) {
  thread_local std::vector<float> buffer;
  // The 8 spare floats cover the alignment shift, which is at most 28 bytes or 7 floats. An
  // address 16 past a boundary moves on by 16 bytes, 4 floats.
  if (buffer.size() < floats + 8) buffer.resize(floats + 8);
  const auto at = reinterpret_cast<uintptr_t>(buffer.data());
  return buffer.data() + ((32 - at % 32) % 32) / sizeof(float);
}

// m > kDotRows with AVX2: passes of kPassRows activation rows, each packed
// once into panels that the tasks share, with column ranges of the packing and
// then tiles of weight rows spread over the pool.
void qgemm_tiled(const QGemmShape& g, const float* x, int64_t m, const uint8_t* w,
                 const float* scales, const uint8_t* zp, float* y) {
  using namespace qgemm_rows;
  // Taken once on the calling thread and captured as a pointer; calling panel_scratch inside a
  // task would give that thread's own buffer instead of the shared one. Sized for the largest pass
  // and overwritten by each.
  float* xp = panel_scratch(static_cast<size_t>(panel_floats(g, std::min(m, kPassRows))));
  const int64_t tiles = (g.n + kTileCols - 1) / kTileCols;
  for (int64_t r0 = 0; r0 < m; r0 += kPassRows) {
    const int64_t rows = std::min(kPassRows, m - r0);
    // A pass of 64 rows would give 16384 / 64 = 256 columns, with kDepth as the floor.
    const int64_t columns = std::max<int64_t>(kDepth, kPackFloats / rows);
    Status st = parallel::parallel_for(static_cast<size_t>(g.k), static_cast<size_t>(columns),
                                       [&](size_t j0, size_t j1) {
      pack_panels(g, x + r0 * g.k, rows, static_cast<int64_t>(j0), static_cast<int64_t>(j1), xp);
    });
    // The tiles read panels packed by other tasks, so a failed packing must stop the pass here.
    if (!st.ok()) throw std::runtime_error(st.error());
    const int64_t grain = std::max<int64_t>(1, kTaskMacs / (kTileCols * g.k * rows));
    st = parallel::parallel_for(static_cast<size_t>(tiles), static_cast<size_t>(grain),
                                [&](size_t t0, size_t t1) {
      // Tiles count in kTileCols weight rows and the last is cut at N. The output moves down by r0
      // rows because the panels hold this pass alone.
      tiled_avx2(g, xp, rows, w, scales, zp, y + r0 * g.n, static_cast<int64_t>(t0) * kTileCols,
                 std::min(g.n, static_cast<int64_t>(t1) * kTileCols));
    });
    if (!st.ok()) throw std::runtime_error(st.error());
  }
}

}  // namespace

void qgemm(const QGemmShape& g, const float* x, int64_t m, const uint8_t* w, const float* scales,
           const uint8_t* zp, float* y, Isa isa) {
  if (m <= 0 || g.n <= 0) return;
  // The caller can force the portable path through isa but cannot force AVX2 on a CPU without it.
  const bool avx2 = isa != Isa::portable && cpu_isa() != Isa::portable && chunks_fit_blocks(g);
  if (avx2 && m > kDotRows) return qgemm_tiled(g, x, m, w, scales, zp, y);
  // Whole weight rows per task: each output column is one task's. The dot
  // products read the weights once, so smaller tasks even out the threads.
  const int64_t task_macs = m <= kDotRows ? kTaskMacs / 4 : kTaskMacs;
  // For one activation row the target is 2^17 multiply-adds, so K = 1024 gives 128 weight rows per
  // task.
  const int64_t grain = std::max<int64_t>(1, task_macs / std::max<int64_t>(1, g.k * m));
  Status st = parallel::parallel_for(static_cast<size_t>(g.n), static_cast<size_t>(grain),
                                     [&](size_t n0, size_t n1) {
    qgemm_rows_range(g, x, m, w, scales, zp, y, avx2, static_cast<int64_t>(n0),
                     static_cast<int64_t>(n1));
  });
  if (!st.ok()) throw std::runtime_error(st.error());
}

namespace {

[[noreturn]] void reject(const std::string& why) {
  throw std::invalid_argument("[quantized_product] " + why);
}

// A negative batch or cols lifts that exact test; without cols the width must only reach min_cols.
void check_operand(const mx::array& a, mx::Dtype dt, int32_t batch, int64_t rows, int64_t cols,
                   int64_t min_cols, const char* what) {
  if (a.dtype() != dt || a.ndim() != 3) reject(fmt::format("{} has the wrong type or rank", what));
  if ((batch >= 0 && a.shape(0) != batch) || a.shape(1) != rows ||
      (cols >= 0 ? a.shape(2) != cols : a.shape(2) < min_cols)) {
    reject(fmt::format("{} does not fit N {} and K {}", what, rows, cols));
  }
}

// Checks every input against the shape; the kernels trust what passes.
void check_inputs(const QGemmShape& g, const std::vector<mx::array>& in) {
  if (g.k < 1 || g.n < 1 || g.block < 1 || (g.bits != 4 && g.bits != 8) ||
      g.row_bytes < g.min_row_bytes() || (g.zero_points && g.zp_row_bytes < g.min_zp_row_bytes()) ||
      g.k > std::numeric_limits<int32_t>::max() || g.n > std::numeric_limits<int32_t>::max()) {
    reject("bad geometry");
  }
  // Guards the indexing below: in[3] exists exactly when the shape has zero points.
  if (in.size() != (g.zero_points ? 4u : 3u)) reject("wrong input count");
  const mx::array& x = in[0];
  if (x.dtype() != mx::float32 || x.ndim() != 3 || x.shape(2) != g.k) {
    reject(fmt::format("activations must be float32 [B, M, {}]", g.k));
  }
  // The rank is looked at before shape(0). Weights of another rank get -1 here and are refused by
  // one of the tests that follow.
  const int32_t batch = in[1].ndim() == 3 ? in[1].shape(0) : -1;
  if (x.shape(0) != 1 && x.shape(0) != batch) reject("activation batch must be 1 or the weights'");
  check_operand(in[1], mx::uint8, -1, g.n, g.row_bytes, g.row_bytes, "packed weights");
  check_operand(in[2], mx::float32, batch, g.n, g.nblocks(), 0, "scales");
  if (g.zero_points) {
    check_operand(in[3], mx::uint8, batch, g.n, g.zp_row_bytes, g.zp_row_bytes, "zero points");
  }
}

class QuantizedProduct : public mx::UnaryPrimitive {
 public:
  QuantizedProduct(mx::Stream stream, const QGemmShape& g) : mx::UnaryPrimitive(stream), g_(g) {}

  void eval_cpu(const std::vector<mx::array>& in, mx::array& out) override {
    check_inputs(g_, in);
    for (const mx::array& a : in) {
      // The task steps through the raw buffers with plain row, block and batch products, which
      // hold only for this layout.
      if (!a.flags().row_contiguous) reject("inputs must be row-contiguous");
    }
    out.set_data(allocate_output(out.nbytes(), "quantized_product"));
    const int64_t batch = in[1].shape(0), m = in[0].shape(1);
    // A single activation batch is reused for all weight batches by keeping its offset at 0.
    const bool shared_x = in[0].shape(0) == 1;
    const float* x = in[0].data<float>();
    const uint8_t* w = in[1].data<uint8_t>();
    const float* s = in[2].data<float>();
    const uint8_t* zp = g_.zero_points ? in[3].data<uint8_t>() : nullptr;
    float* y = out.data<float>();
    auto& encoder = mx::cpu::get_command_encoder(stream());
    for (const mx::array& a : in) encoder.set_input_array(a);
    encoder.set_output_array(out);
    mlx::run_on_stream(stream(), [g = g_, batch, m, shared_x, x, w, s, zp, y] {
      // Batches run one after another; the parallelism is inside qgemm, whose scratch buffers then
      // carry over to the next batch.
      for (int64_t b = 0; b < batch; ++b) {
        qgemm(g, x + (shared_x ? 0 : b * m * g.k), m, w + b * g.n * g.row_bytes,
              s + b * g.n * g.nblocks(), zp != nullptr ? zp + b * g.n * g.zp_row_bytes : nullptr,
              y + b * m * g.n, cpu_isa());
      }
    });
  }

  void eval_gpu(const std::vector<mx::array>&, mx::array&) override {
    throw std::runtime_error("[quantized_product] has no GPU kernel");
  }

  const char* name() const override { return "QuantizedProduct"; }

  bool is_equivalent(const mx::Primitive& other) const override {
    const auto* o = dynamic_cast<const QuantizedProduct*>(&other);
    return o != nullptr && o->g_ == g_;
  }

  std::vector<mx::Shape> output_shapes(const std::vector<mx::array>& in) override {
    return {mx::Shape{in[1].shape(0), in[0].shape(1), static_cast<int32_t>(g_.n)}};
  }

 private:
  QGemmShape g_;
};

}  // namespace

mx::array quantized_product(const mx::array& x, const mx::array& w, const mx::array& scales,
                            const std::optional<mx::array>& zero_points, const QGemmShape& g,
                            const mx::Stream& s) {
  std::vector<mx::array> in{x, w, scales};
  if (zero_points) in.push_back(*zero_points);
  // Compared both ways: zero points without the flag would be ignored, and the flag without them
  // would leave in[3] absent.
  if (zero_points.has_value() != g.zero_points) reject("zero points do not match the shape");
  check_inputs(g, in);
  // Column-major is not allowed here, so transposed or strided views are copied to the row-major
  // form eval_cpu insists on. The shapes just checked do not change.
  for (mx::array& a : in) a = mx::contiguous(a, false, s);
  // The batch comes from the weights, as the activations may have a batch of 1 that is shared.
  const mx::Shape shape{w.shape(0), x.shape(1), static_cast<int32_t>(g.n)};
  return mx::array(shape, mx::float32, std::make_shared<QuantizedProduct>(s, g), std::move(in));
}

}  // namespace korvane_ep::kernels

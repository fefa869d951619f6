/*
 * Builds a new cache array by choosing, for each output row, between the old cache, the new rows
 * and zeros. kv_write validates the operands and creates a lazy KvWrite node; its eval_cpu
 * allocates the output and queues a task that first brings both operands to unit-stride rows and
 * then copies over the pool. Work is numbered by output row across batches and heads, so tasks own
 * disjoint rows, and each output row is written exactly once.
 */
#include "ops/kernels/kv_write.h"

#include <mlx/allocator.h>
#include <mlx/backend/cpu/encoder.h>
#include <mlx/primitives.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

#include "bindings/mlx_scheduler.h"
#include "engine/parallel.h"
#include "ops/kernels/allocate.h"
#include "ops/kernels/strided.h"

namespace korvane_ep::kernels {
namespace {

// Floats a pool task copies at least.
constexpr int64_t kTaskFloats = int64_t{1} << 15;

// A view that owns nothing: data points into the operand or into the scratch vector given to
// rows_of, which must outlive it.
struct Rows {
  const float* data;
  int64_t batch, head, row;  // element strides; rows are unit-stride
};

// An operand's rows: in place when unit-stride, else gathered row-major.
Rows rows_of(const float* data, const mx::Shape& shape, const mx::Strides& st,
             std::vector<float>& scratch) {
  const int64_t n = shape[2], d = shape[3];
  // With D = 1 the last stride is never stepped over, so its value does not matter. The outer
  // strides may be anything, since write_rows multiplies by them.
  if (st[3] == 1 || d == 1) return {data, st[0], st[1], st[2]};
  scratch.resize(static_cast<size_t>(shape[0]) * shape[1] * n * d);
  gather_row_major(data, shape, st, scratch.data());
  return {scratch.data(), shape[1] * n * d, n * d, d};
}

// Sizes of the write: past has p rows and fresh has s rows per head, and the output has len.
struct Plan {
  int64_t b, h, p, s, d, start, len;
  bool keep_tail;
};

// Output rows [r0, r1) of head `bh` (batch-major).
void write_rows(const Plan& g, const Rows& past, const Rows& fresh, float* out, int64_t bh,
                int64_t r0, int64_t r1) {
  // Heads are numbered through the batches: with h = 4, bh = 5 is head 1 of batch 1.
  const int64_t b = bh / g.h, h = bh % g.h;
  const size_t row_bytes = static_cast<size_t>(g.d) * sizeof(float);
  float* dst = out + (bh * g.len + r0) * g.d;
  for (int64_t r = r0; r < r1; ++r, dst += g.d) {
    const float* src = nullptr;
    // Tested first, so new rows replace old ones at the same index. With P = 4, start = 2, S = 1
    // and len = 6, rows 0 and 1 come from past, row 2 from fresh, row 3 from past if keep_tail and
    // else zero, rows 4 and 5 zero. Since start <= P, a row below start always exists in past.
    if (r >= g.start && r < g.start + g.s) {
      src = fresh.data + b * fresh.batch + h * fresh.head + (r - g.start) * fresh.row;
    } else if (r < g.start || (g.keep_tail && r < g.p)) {
      src = past.data + b * past.batch + h * past.head + r * past.row;
    }
    if (src != nullptr) {
      std::memcpy(dst, src, row_bytes);
    } else {
      std::memset(dst, 0, row_bytes);
    }
  }
}

// Over all output rows, batch- and head-major, in runs of at least
// kTaskFloats floats.
void run(const Plan& g, const Rows& past, const Rows& fresh, float* out) {
  const int64_t total = g.b * g.h * g.len;
  // D = 64 gives 512 rows per task; rows longer than kTaskFloats would give 0, hence the floor of
  // 1.
  const auto grain = static_cast<size_t>(std::max<int64_t>(1, kTaskFloats / g.d));
  Status st = parallel::parallel_for(static_cast<size_t>(total), grain, [&](size_t u0, size_t u1) {
    // A task's range can cross heads, so it is cut at head ends: with len = 10, units 7 to 23
    // become rows 7 to 10 of head 0, all of head 1 and rows 0 to 3 of head 2.
    for (auto u = static_cast<int64_t>(u0); u < static_cast<int64_t>(u1);) {
      const int64_t bh = u / g.len, r0 = u % g.len;
      const int64_t r1 = std::min(g.len, r0 + (static_cast<int64_t>(u1) - u));
      write_rows(g, past, fresh, out, bh, r0, r1);
      u += r1 - r0;
    }
  });
  if (!st.ok()) throw std::runtime_error(st.error());
}

bool fits(const mx::array& past, const mx::array& fresh, int32_t start, int32_t len) {
  if (past.dtype() != mx::float32 || fresh.dtype() != mx::float32 || past.ndim() != 4 ||
      fresh.ndim() != 4) {
    return false;
  }
  // Axis 2 is left out because P and S may differ. P may also be 0, an empty cache, which then
  // forces start to 0.
  for (int i : {0, 1, 3}) {
    if (past.shape(i) != fresh.shape(i) || past.shape(i) < 1) return false;
  }
  // The sum is widened so that a large start cannot overflow int32 and pass. S >= 1 also makes len
  // at least 1, which run() divides by.
  return start >= 0 && start <= past.shape(2) && fresh.shape(2) >= 1 &&
         int64_t{start} + fresh.shape(2) <= len;
}

[[noreturn]] void reject() {
  throw std::invalid_argument(
      "[KorvaneKvWrite] expects float32 past [B, H, P, D] and new rows [B, H, S, D] with "
      "0 <= start <= P and start + S <= len");
}

class KvWrite : public mx::UnaryPrimitive {
 public:
  KvWrite(mx::Stream s, int32_t start, int32_t len, bool keep_tail)
      : mx::UnaryPrimitive(s), start_(start), len_(len), keep_tail_(keep_tail) {}

  void eval_cpu(const std::vector<mx::array>& in, mx::array& out) override {
    const mx::array &past = in[0], &fresh = in[1];
    if (!fits(past, fresh, start_, len_)) reject();
    auto& enc = mx::cpu::get_command_encoder(stream());
    enc.set_input_array(past);
    enc.set_input_array(fresh);
    enc.set_output_array(out);
    out.set_data(allocate_output(out.nbytes(), "KorvaneKvWrite"));
    const Plan g{past.shape(0), past.shape(1), past.shape(2), fresh.shape(2),
                 past.shape(3), start_,        len_,          keep_tail_};
    // Shapes and strides are copied into the task along with the raw pointers, as it may run after
    // this call has returned.
    mlx::run_on_stream(stream(),
                       [g, pp = past.data<float>(), ps = past.shape(), pst = past.strides(),
                        fp = fresh.data<float>(), fs = fresh.shape(), fst = fresh.strides(),
                        y = out.data<float>()]() {
      // Declared ahead of run() because the Rows passed to it may point into these vectors.
      std::vector<float> past_scratch, fresh_scratch;
      run(g, rows_of(pp, ps, pst, past_scratch), rows_of(fp, fs, fst, fresh_scratch), y);
    });
  }

  void eval_gpu(const std::vector<mx::array>&, mx::array&) override {
    throw std::runtime_error("[KorvaneKvWrite] has no GPU kernel");
  }

  std::vector<mx::Shape> output_shapes(const std::vector<mx::array>& in) override {
    return {mx::Shape{in[0].shape(0), in[0].shape(1), len_, in[0].shape(3)}};
  }

  bool is_equivalent(const mx::Primitive& other) const override {
    const auto* o = dynamic_cast<const KvWrite*>(&other);
    // All three settings change the result, so nodes that differ in one of them must not be
    // merged.
    return o != nullptr && o->start_ == start_ && o->len_ == len_ && o->keep_tail_ == keep_tail_;
  }

  const char* name() const override { return "KorvaneKvWrite"; }

 private:
  int32_t start_, len_;
  bool keep_tail_;
};

}  // namespace

bool kv_write_serves(const mx::array& past, const mx::array& fresh, int32_t start, int32_t len,
                     const mx::Stream& s) {
  return s.device == mx::Device::cpu && fits(past, fresh, start, len);
}

mx::array kv_write(const mx::array& past, const mx::array& fresh, int32_t start, int32_t len,
                   bool keep_tail, const mx::Stream& s) {
  // The same test as the public query, so a caller that asked first gets no exception here.
  if (!kv_write_serves(past, fresh, start, len, s)) reject();
  mx::Shape shape{past.shape(0), past.shape(1), len, past.shape(3)};
  return mx::array(std::move(shape), mx::float32,
                   std::make_shared<KvWrite>(s, start, len, keep_tail), {past, fresh});
}

}  // namespace korvane_ep::kernels

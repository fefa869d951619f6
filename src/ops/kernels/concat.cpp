#include "ops/kernels/concat.h"

#include <mlx/backend/cpu/encoder.h>
#include <mlx/primitives.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>

#include "bindings/mlx_scheduler.h"
#include "engine/parallel.h"
#include "ops/kernels/dense_order.h"
#include "ops/kernels/strided.h"

namespace korvane_ep::kernels {
namespace {

constexpr const char* kName = "KorvaneConcat";

// The output as `outer` runs of `row` floats in its physical order; part k
// fills [start[k], start[k + 1]) of every run from its own runs of
// start[k + 1] - start[k] floats.
struct Runs {
  int64_t row = 0;
  std::vector<int64_t> start;
};

// Output floats [e0, e1): the pieces of each run, one part at a time.
void copy_range(const Runs& r, const std::vector<const float*>& src, float* y, int64_t e0,
                int64_t e1) {
  int64_t e = e0;
  while (e < e1) {
    const int64_t o = e / r.row, off = e % r.row;
    size_t k = 0;
    while (off >= r.start[k + 1]) ++k;
    const int64_t width = r.start[k + 1] - r.start[k];
    const int64_t n = std::min(r.start[k + 1] - off, e1 - e);
    const float* from = src[k] + o * width + (off - r.start[k]);
    std::memcpy(y + e, from, sizeof(float) * static_cast<size_t>(n));
    e += n;
  }
}

// Output floats a pool task copies at least.
constexpr size_t kTaskFloats = size_t{1} << 15;

void run_concat(const Runs& r, const std::vector<const float*>& src, float* y, int64_t total) {
  Status st =
      parallel::parallel_for(static_cast<size_t>(total), kTaskFloats, [&](size_t b, size_t e) {
        copy_range(r, src, y, static_cast<int64_t>(b), static_cast<int64_t>(e));
      });
  if (!st.ok()) throw std::runtime_error(st.error());
}

// The runs of out in `order`: floats after the axis in the physical order
// times the axis extent of each part.
Runs runs_of(const std::vector<mx::array>& parts, const mx::array& out, int axis,
             DenseOrder order) {
  const mx::Strides strides = dense_strides(out.shape(), order);
  // The axis' own stride is the floats after it in the physical order.
  const int64_t inner = strides[static_cast<size_t>(axis)];
  Runs r;
  r.start.push_back(0);
  for (const mx::array& a : parts) r.start.push_back(r.start.back() + a.shape(axis) * inner);
  r.row = r.start.back();
  return r;
}

class Concat : public mx::UnaryPrimitive {
 public:
  Concat(mx::Stream s, int axis) : mx::UnaryPrimitive(s), axis_(axis) {}

  void eval_cpu(const std::vector<mx::array>& inputs, mx::array& out) override {
    const std::optional<DenseOrder> shared = shared_dense_order(inputs);
    const DenseOrder order = shared.value_or(DenseOrder::row_major);
    auto& enc = mx::cpu::get_command_encoder(stream());
    allocate_dense(out, order, kName);
    std::vector<FloatOperand> parts;
    for (const mx::array& a : inputs) {
      enc.set_input_array(a);
      parts.emplace_back(a);
      // Parts in neither order are gathered row-major in the task.
      if (shared) parts.back().dense = true;
    }
    enc.set_output_array(out);
    if (out.size() == 0) return;
    mlx::run_on_stream(stream(), [parts = std::move(parts), r = runs_of(inputs, out, axis_, order),
                                  yp = out.data<float>(), total = int64_t(out.size())]() {
      std::vector<std::vector<float>> scratch(parts.size());
      std::vector<const float*> src;
      for (size_t k = 0; k < parts.size(); ++k) src.push_back(parts[k].row_major(scratch[k]));
      run_concat(r, src, yp, total);
    });
  }

  void eval_gpu(const std::vector<mx::array>&, mx::array&) override {
    throw std::runtime_error(std::string("[") + kName + "] has no GPU kernel");
  }

  std::vector<mx::Shape> output_shapes(const std::vector<mx::array>& inputs) override {
    mx::Shape shape = inputs[0].shape();
    shape[axis_] = 0;
    for (const mx::array& a : inputs) shape[axis_] += a.shape(axis_);
    return {shape};
  }

  bool is_equivalent(const mx::Primitive& other) const override {
    const auto* o = dynamic_cast<const Concat*>(&other);
    return o != nullptr && o->axis_ == axis_;
  }

  const char* name() const override { return kName; }

 private:
  int axis_;
};

}  // namespace

mx::array concatenate(const std::vector<mx::array>& parts, int axis, const mx::Stream& s) {
  if (parts.empty() || axis < 0 || axis >= static_cast<int>(parts[0].ndim())) {
    throw std::invalid_argument("[KorvaneConcat] expects parts and an axis inside their rank");
  }
  mx::Shape shape = parts[0].shape();
  int64_t joined = 0;
  for (const mx::array& a : parts) {
    mx::Shape other = a.shape();
    if (a.dtype() != mx::float32 || other.size() != shape.size()) {
      throw std::invalid_argument("[KorvaneConcat] parts must be float32 of one rank");
    }
    joined += other[axis];
    other[axis] = shape[axis];
    if (other != shape) {
      throw std::invalid_argument("[KorvaneConcat] parts must match but along the axis");
    }
  }
  if (joined > INT32_MAX) {
    throw std::invalid_argument("[KorvaneConcat] the joined extent must be below 2^31");
  }
  shape[axis] = static_cast<int32_t>(joined);
  return mx::array(std::move(shape), mx::float32, std::make_shared<Concat>(s, axis), parts);
}

}  // namespace korvane_ep::kernels

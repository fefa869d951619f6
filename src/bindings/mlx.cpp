#include "bindings/mlx.h"

#include "logging/logger.h"
#include "trace/tracer.h"

namespace korvane_ep {
namespace {

void noop_dtor(void*) {}

mx::Shape to_shape(const std::vector<int32_t>& shape) { return mx::Shape(shape.begin(), shape.end()); }

uint64_t byte_size(const mx::array& a) { return static_cast<uint64_t>(a.size()) * a.itemsize(); }

}  // namespace

mx::Dtype mlx_dtype_from_onnx(int32_t onnx_type) {
  switch (onnx_type) {
    case 2: return mx::uint8;
    case 3: return mx::int8;
    case 4: return mx::uint16;
    case 5: return mx::int16;
    case 6: return mx::int32;
    case 7: return mx::int64;
    case 9: return mx::bool_;
    case 10: return mx::float16;
    case 11: return mx::float64;
    case 12: return mx::uint32;
    case 13: return mx::uint64;
    case 16: return mx::bfloat16;
    default: return mx::float32;
  }
}

namespace mlx {

// MLX's CPU backend copies the bytes in this constructor; the deleter is a
// no-op so the caller keeps the buffer's ownership.
Array Array::from_data(const void* data, const std::vector<int32_t>& shape, mx::Dtype dtype) {
  Array out(mx::array(const_cast<void*>(data), to_shape(shape), dtype, noop_dtor));
  auto& tracer = trace::MlxTracer::global();
  if (tracer.tracing_or_verbose()) tracer.record_copy_wrap(byte_size(out.a_));
  return out;
}

Array Array::from_data_managed(const void* data, const std::vector<int32_t>& shape,
                               mx::Dtype dtype) {
  Array out(mx::array(const_cast<void*>(data), to_shape(shape), dtype, noop_dtor));
  auto& tracer = trace::MlxTracer::global();
  if (tracer.tracing_or_verbose()) {
    bool aligned = (reinterpret_cast<uintptr_t>(data) & 0x3fff) == 0;
    tracer.record_managed_wrap(byte_size(out.a_), aligned);
  }
  return out;
}

std::vector<int64_t> Array::shape() const {
  return std::vector<int64_t>(a_.shape().begin(), a_.shape().end());
}

Status eval(VectorArray& arrays) {
  try {
    mx::eval(arrays.items());
  } catch (const std::exception& e) {
    logging::debug("mlx eval: {}", e.what());
    return fail("mlx_eval failed");
  } catch (...) {
    return fail("mlx_eval failed");
  }
  return success();
}

}  // namespace mlx
}  // namespace korvane_ep

#include "bindings/mlx.h"

#include <atomic>
#include <cstdlib>
#include <stdexcept>
#include <utility>

#include <mlx/backend/gpu/device_info.h>

#include "bindings/compile_trace.h"
#include "bindings/element_types.h"
#include "bindings/mlx_scheduler.h"

#include "logging/logger.h"
#include "trace/tracer.h"

namespace korvane_ep {
namespace {

mx::Shape to_shape(const std::vector<int32_t>& shape) {
  return mx::Shape(shape.begin(), shape.end());
}

uint64_t byte_size(const mx::array& a) { return static_cast<uint64_t>(a.size()) * a.itemsize(); }

template <typename T>
mx::array typed_copy(const void* data, const mx::Shape& shape, mx::Dtype dt) {
  return mx::array(static_cast<const T*>(data), shape, dt);
}

}  // namespace

mx::array copy_to_array(const void* data, const mx::Shape& shape, mx::Dtype dt) {
  switch (dt.val()) {
    // Bytes, so that a value other than 0 or 1 is never read as a bool.
    case mx::Dtype::Val::bool_:
      return typed_copy<uint8_t>(data, shape, dt);
    case mx::Dtype::Val::uint8:
      return typed_copy<uint8_t>(data, shape, dt);
    case mx::Dtype::Val::uint16:
      return typed_copy<uint16_t>(data, shape, dt);
    case mx::Dtype::Val::uint32:
      return typed_copy<uint32_t>(data, shape, dt);
    case mx::Dtype::Val::uint64:
      return typed_copy<uint64_t>(data, shape, dt);
    case mx::Dtype::Val::int8:
      return typed_copy<int8_t>(data, shape, dt);
    case mx::Dtype::Val::int16:
      return typed_copy<int16_t>(data, shape, dt);
    case mx::Dtype::Val::int32:
      return typed_copy<int32_t>(data, shape, dt);
    case mx::Dtype::Val::int64:
      return typed_copy<int64_t>(data, shape, dt);
    case mx::Dtype::Val::float16:
      return typed_copy<mx::float16_t>(data, shape, dt);
    case mx::Dtype::Val::bfloat16:
      return typed_copy<mx::bfloat16_t>(data, shape, dt);
    case mx::Dtype::Val::float32:
      return typed_copy<float>(data, shape, dt);
    case mx::Dtype::Val::float64:
      return typed_copy<double>(data, shape, dt);
    case mx::Dtype::Val::complex64:
      return typed_copy<mx::complex64_t>(data, shape, dt);
  }
  throw std::invalid_argument("no host copy for this MLX element type");
}

namespace {

std::atomic<uint64_t> g_live_borrows{0};

// MLX's CPU buffers start 8 bytes past the allocation (a size header); its
// kernels assume no more alignment than that.
constexpr uintptr_t kBorrowAlignment = 8;

// The allocator is MLX's host one, whose buffers hold a size header and hand
// out their data just past it.
bool host_buffers_readable_in_place() {
  static const bool readable = [] {
    try {
      if (mx::gpu::is_available()) return false;
      alignas(16) unsigned char probe[2 * sizeof(size_t)] = {};
      mx::allocator::Buffer b(probe);
      return b.raw_ptr() == probe + sizeof(size_t);
    } catch (...) {
      return false;
    }
  }();
  return readable;
}

}  // namespace

std::optional<mx::array> borrow_array(const void* data, const mx::Shape& shape, mx::Dtype dt) {
  auto at = reinterpret_cast<uintptr_t>(data);
  if (data == nullptr || at % kBorrowAlignment != 0 || dt == mx::bool_ ||
      !host_buffers_readable_in_place()) {
    return std::nullopt;
  }
  // MLX reads a buffer's byte size from the header before its data; the
  // caller's bytes have none, so the array's buffer is a header of its own
  // and its data pointer is moved from there onto the caller's bytes.
  mx::array a(mx::allocator::Data(mx::allocator::Buffer(nullptr), nullptr), shape, dt);
  auto* header = static_cast<size_t*>(std::malloc(2 * sizeof(size_t)));
  if (header == nullptr) return std::nullopt;
  header[0] = a.nbytes();
  mx::allocator::Buffer buffer(header);
  g_live_borrows.fetch_add(1, std::memory_order_relaxed);
  mx::allocator::Data foreign(buffer, [](mx::allocator::Buffer b) {
    std::free(b.ptr());
    g_live_borrows.fetch_sub(1, std::memory_order_relaxed);
  });
  auto offset = static_cast<int64_t>(at - reinterpret_cast<uintptr_t>(buffer.raw_ptr()));
  a.set_data(std::move(foreign), a.size(), a.strides(), a.flags(), offset);
  if (a.data<uint8_t>() != data) return std::nullopt;
  return a;
}

uint64_t live_borrows() { return g_live_borrows.load(std::memory_order_relaxed); }

mx::Dtype mlx_dtype_from_onnx(int32_t onnx_type) {
  const ElementType* t = element_type(onnx_type);
  return t != nullptr && t->movable ? t->mlx : mx::float32;
}

namespace mlx {

Array Array::from_data(const void* data, const std::vector<int32_t>& shape, mx::Dtype dtype) {
  Array out(copy_to_array(data, to_shape(shape), dtype));
  auto& tracer = trace::MlxTracer::global();
  if (tracer.tracing_or_verbose()) tracer.record_copy_wrap(byte_size(out.a_));
  return out;
}

Array Array::from_data_managed(const void* data, const std::vector<int32_t>& shape,
                               mx::Dtype dtype) {
  Array out(copy_to_array(data, to_shape(shape), dtype));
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

namespace {
thread_local std::string t_failure_reason;
}  // namespace

void note_failure_reason(const char* what) { t_failure_reason = what != nullptr ? what : ""; }

void clear_failure_reason() { t_failure_reason.clear(); }

std::string take_failure_reason() { return std::exchange(t_failure_reason, std::string()); }

namespace {
thread_local bool t_compile_trace = false;
}  // namespace

bool in_compile_trace() { return t_compile_trace; }

CompileTraceScope::CompileTraceScope() : outer_(std::exchange(t_compile_trace, true)) {}

CompileTraceScope::~CompileTraceScope() { t_compile_trace = outer_; }

Status eval(VectorArray& arrays) {
  SchedulerWatch watch;
  if (!watch.opened().ok()) {
    logging::warn("{}", watch.opened().error());
    note_failure_reason(watch.opened().error().c_str());
    return fail("mlx_eval failed");
  }
  std::vector<mx::Stream> streams = streams_of(arrays.items());
  std::string reason;
  try {
    mx::eval(arrays.items());
    return success();
  } catch (const std::exception& e) {
    reason = e.what();
  } catch (...) {
    reason = "unknown failure";
  }
  watch.after_failure(streams);
  logging::debug("mlx eval: {}", reason);
  note_failure_reason(reason.c_str());
  return fail("mlx_eval failed");
}

}  // namespace mlx
}  // namespace korvane_ep

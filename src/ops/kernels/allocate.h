// Output buffers of the provider's own MLX primitives.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>

#include <fmt/format.h>
#include <mlx/allocator.h>

#include "bindings/mlx.h"

namespace korvane_ep::kernels {

// A buffer of `bytes` from MLX's allocator. Its CPU allocator answers a failed
// allocation with a null buffer; this throws instead, and a primitive calls it
// before it dispatches any work, so that the failure leaves no task behind.
inline mx::allocator::Data allocate_output(size_t bytes, const char* primitive) {
  mx::allocator::Data data = mx::allocator::malloc(bytes);
  if (bytes != 0 && data.buffer().ptr() == nullptr) {
    throw std::runtime_error(
        fmt::format("[{}] cannot allocate its output of {} bytes", primitive, bytes));
  }
  return data;
}

// Gives out a row-major buffer: the graph output's own buffer in ONNX Runtime
// when the run registered one for out, else one of MLX's.
inline void allocate_row_major(mx::array& out, const char* primitive) {
  if (land_output(out)) return;
  out.set_data(allocate_output(out.nbytes(), primitive));
}

}  // namespace korvane_ep::kernels

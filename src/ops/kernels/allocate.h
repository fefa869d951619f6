// Output buffers of the provider's own MLX primitives.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>

#include <fmt/format.h>
#include <mlx/allocator.h>
#include <mlx/backend/common/utils.h>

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

// Gives out a buffer holding its elements without gaps at `strides` (a
// permutation of a row-major layout of its shape), with the flags MLX derives
// from them: the graph output's own buffer in ONNX Runtime when the run
// registered one for out in that layout (a row-major one, or the layout under
// which a view of out is row-major), else a fresh one of MLX's.
inline void allocate_dense_output(mx::array& out, const mx::Strides& strides,
                                  const char* primitive) {
  const DenseLayout layout = dense_layout(out.shape(), strides);
  if (layout.flags.row_contiguous) {
    allocate_row_major(out, primitive);
    return;
  }
  if (land_output(out, strides)) return;
  out.set_data(allocate_output(out.nbytes(), primitive), layout.size, strides, layout.flags);
}

}  // namespace korvane_ep::kernels

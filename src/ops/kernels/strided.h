// Row-major copies of strided MLX arrays for the provider's own kernels (MLX
// does not export its CPU copy routines).
#pragma once

#include <cstdint>
#include <type_traits>
#include <vector>

#include "bindings/mlx.h"

namespace korvane_ep::kernels {

// Float32 layouts whose row-major copy is a blocked transpose or row copies:
// after merging dims that step evenly, the last dim is unit-stride (row
// copies), or the one before it is (an NCHW <-> NHWC change: 8 x 8 tiles).
// False, copying nothing, for any other layout. Throws nothing.
bool copy_row_major_fast(const float* src, const mx::Shape& shape, const mx::Strides& strides,
                         float* dst);

// Copies a's elements in row-major order of its shape from src (a's data,
// offset included) to dst. Runs inside a dispatched task, once a's producer
// has written it.
template <typename T>
void gather_row_major(const T* src, const mx::Shape& shape, const mx::Strides& strides, T* dst) {
  if constexpr (std::is_same_v<T, float>) {
    if (copy_row_major_fast(src, shape, strides, dst)) return;
  }
  int64_t n = 1;
  for (int32_t d : shape) n *= d;
  if (n == 0) return;
  const int nd = static_cast<int>(shape.size());
  std::vector<int64_t> idx(static_cast<size_t>(nd), 0);
  int64_t off = 0;
  for (int64_t i = 0; i < n; ++i) {
    dst[i] = src[off];
    for (int d = nd - 1; d >= 0; --d) {
      if (++idx[d] < shape[d]) {
        off += strides[d];
        break;
      }
      off -= strides[d] * (shape[d] - 1);
      idx[d] = 0;
    }
  }
}

// gather_row_major of float32 elements by blocks of the leading axis (the
// first of extent above 1) over the intra-op pool; serial below a grain.
void gather_row_major_parallel(const float* src, const mx::Shape& shape, const mx::Strides& strides,
                               float* dst);

// A float32 input as a dispatched task sees it: its data, row-major as it is
// or gathered into the task's scratch when strided. Made in eval_cpu.
struct FloatOperand {
  explicit FloatOperand(const mx::array& a)
      : data(a.data<float>()),
        shape(a.shape()),
        strides(a.strides()),
        dense(a.flags().row_contiguous) {}
  const float* row_major(std::vector<float>& scratch) const {
    if (dense) return data;
    int64_t n = 1;
    for (int32_t v : shape) n *= v;
    scratch.resize(static_cast<size_t>(n));
    gather_row_major(data, shape, strides, scratch.data());
    return scratch.data();
  }
  const float* data;
  mx::Shape shape;
  mx::Strides strides;
  bool dense;
};

}  // namespace korvane_ep::kernels

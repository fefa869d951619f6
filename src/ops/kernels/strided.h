// Row-major copies of strided MLX arrays for the provider's own kernels (MLX
// does not export its CPU copy routines).
#pragma once

#include <cstdint>
#include <vector>

#include "bindings/mlx.h"

namespace korvane_ep::kernels {

// Copies a's elements in row-major order of its shape from src (a's data,
// offset included) to dst. Runs inside a dispatched task, once a's producer
// has written it.
template <typename T>
void gather_row_major(const T* src, const mx::Shape& shape, const mx::Strides& strides, T* dst) {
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

}  // namespace korvane_ep::kernels

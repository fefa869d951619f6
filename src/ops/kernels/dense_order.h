// The two dense physical orders the provider's CPU shape kernels read and
// write: row-major, and channels-last (a convolution's result behind its
// channels-first view: dim 1 innermost).
#pragma once

#include <optional>
#include <vector>

#include "bindings/mlx.h"

namespace korvane_ep::kernels {

enum class DenseOrder { row_major, channels_last };

// Strides of a dense array of `shape` laid out in `order`; channels_last is
// row_major below rank 3.
mx::Strides dense_strides(const mx::Shape& shape, DenseOrder order);

// Whether a holds each of its elements once, laid out in `order` (the
// strides of extent-1 dims do not count).
bool is_dense_in(const mx::array& a, DenseOrder order);

// The first of row_major and channels_last that every array of `arrays` is
// dense in; none when they share neither.
std::optional<DenseOrder> shared_dense_order(const std::vector<mx::array>& arrays);

// Gives out a fresh buffer of its size laid out in `order` (throws when MLX's
// allocator cannot, naming `primitive`).
void allocate_dense(mx::array& out, DenseOrder order, const char* primitive);

}  // namespace korvane_ep::kernels

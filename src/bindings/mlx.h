// Owning handles over MLX's C++ API, the ONNX-to-MLX element-type table and
// the one evaluation entry point.
#pragma once

#include <cstdint>
#include <vector>

#include <mlx/mlx.h>

#include "lib/result.h"

namespace korvane_ep {

namespace mx = ::mlx::core;

// ONNX element type code to MLX element type; unmapped codes give float32.
mx::Dtype mlx_dtype_from_onnx(int32_t onnx_type);

namespace mlx {

// Owns one MLX array.
class Array {
 public:
  explicit Array(mx::array a) : a_(std::move(a)) {}
  Array(Array&&) = default;
  Array& operator=(Array&&) = default;
  Array(const Array&) = delete;
  Array& operator=(const Array&) = delete;

  // A new array holding a copy of the host data.
  static Array from_data(const void* data, const std::vector<int32_t>& shape, mx::Dtype dtype);
  // An array over a host buffer that outlives it (counted as a managed wrap).
  static Array from_data_managed(const void* data, const std::vector<int32_t>& shape,
                                 mx::Dtype dtype);

  std::vector<int64_t> shape() const;
  const mx::array& get() const { return a_; }
  mx::array& get() { return a_; }

 private:
  mx::array a_;
};

// Owns a list of arrays evaluated together.
class VectorArray {
 public:
  void append(const mx::array& a) { items_.push_back(a); }
  size_t size() const { return items_.size(); }
  mx::array get(size_t i) const { return items_.at(i); }
  std::vector<mx::array>& items() { return items_; }
  const std::vector<mx::array>& items() const { return items_; }

 private:
  std::vector<mx::array> items_;
};

// Owns one MLX stream.
class Stream {
 public:
  explicit Stream(mx::Stream s) : s_(s) {}
  const mx::Stream& get() const { return s_; }

 private:
  mx::Stream s_;
};

// One evaluation of every array of the vector.
Status eval(VectorArray& arrays);

}  // namespace mlx
}  // namespace korvane_ep

// Owning handles over MLX's C++ API, the ONNX-to-MLX element-type table and
// the one evaluation entry point.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <mlx/mlx.h>

#include "lib/result.h"

namespace korvane_ep {

namespace mx = ::mlx::core;

// ONNX element type code to MLX element type; unmapped codes give float32.
mx::Dtype mlx_dtype_from_onnx(int32_t onnx_type);

// A new MLX-owned array copied from the host bytes at data through MLX's typed
// constructor: shape's element count, each element of dt. BOOL bytes other
// than 0 and 1 read as true. Throws for a type without a host form.
mx::array copy_to_array(const void* data, const mx::Shape& shape, mx::Dtype dt);

// An array that reads the host bytes at data in place, or none when this
// backend cannot (a device allocator, bytes less aligned than MLX's own
// buffers, BOOL, which MLX must not read unchecked). Its buffer is not MLX's,
// so MLX never donates it to a result and never writes into it. The bytes
// must stay valid while any array over them lives.
std::optional<mx::array> borrow_array(const void* data, const mx::Shape& shape, mx::Dtype dt);

// Gives the pending array `out` a row-major buffer over the host bytes at
// data (out.nbytes() of them, never freed by MLX); false, leaving out as it
// is, where borrow_array could not read them in place.
bool borrow_output(mx::array& out, void* data);
// The same over bytes laid out at `strides`, a permutation of a row-major
// layout of out's shape.
bool borrow_output(mx::array& out, void* data, const mx::Strides& strides);

// The element count and flags MLX derives for bytes without gaps at
// `strides` (a permutation of a row-major layout of `shape`).
struct DenseLayout {
  size_t size;
  mx::array::Flags flags;
};
DenseLayout dense_layout(const mx::Shape& shape, const mx::Strides& strides);

// Arrays over borrowed bytes that are alive now, on every thread.
uint64_t live_borrows();

// A pending array whose bytes, laid out at `strides`, are the row-major bytes
// of a view of it.
struct ViewSource {
  mx::array array;
  mx::Strides strides;
};

// The source of `view` when view is a pending transpose of a pending array
// of its element type; none for any other array.
std::optional<ViewSource> view_source(const mx::array& view);

// Host buffers the producers of given pending arrays write their results
// into, in place of buffers of their own: ONNX Runtime's output buffers
// during one evaluation. The entries, and the arrays they hold, end with the
// scope.
class OutputLandings {
 public:
  OutputLandings() = default;
  ~OutputLandings();
  OutputLandings(const OutputLandings&) = delete;
  OutputLandings& operator=(const OutputLandings&) = delete;

  // The first of `arrays` (laid out row-major) or `source` (laid out at its
  // strides) whose producer asks gets the `bytes` at dst; false, adding none,
  // when one of them is registered already.
  bool add(const std::vector<mx::array>& arrays, void* dst, size_t bytes,
           const std::optional<ViewSource>& source = std::nullopt);

 private:
  std::vector<uintptr_t> ids_;
};

// For a kernel's eval_cpu: gives out the buffer registered for it when its
// row-major bytes fill that buffer exactly and no producer took it yet.
bool land_output(mx::array& out);
// The same for a result laid out densely at `strides`: only where the buffer
// was registered for that layout (the strides of extent-1 dims do not count).
bool land_output(mx::array& out, const mx::Strides& strides);

namespace mlx {

// MLX's own text of the last failed call on this thread, kept so that the
// failing node's text can carry it: noted by the failing call, forgotten
// before a node is translated, handed over (empty when none) on a failure.
void note_failure_reason(const char* what);
void clear_failure_reason();
std::string take_failure_reason();

// Owns one MLX array.
class Array {
 public:
  explicit Array(mx::array a) : a_(std::move(a)) {}
  Array(Array&&) = default;
  Array& operator=(Array&&) = default;
  Array(const Array&) = delete;
  Array& operator=(const Array&) = delete;

  // A new MLX-owned array holding a copy of the host data (the element
  // count of shape, each element of dtype); the buffer may go away after.
  static Array from_data(const void* data, const std::vector<int32_t>& shape, mx::Dtype dtype);
  // The same copy of an ONNX Runtime buffer (counted as a managed wrap).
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

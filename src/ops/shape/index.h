// Indexing and selection: Gather, GatherElements, GatherND, ScatterElements,
// ScatterND, Compress, ReverseSequence and Where.
//
// Every index read from a tensor goes through engine/index_safety: gathers
// clamp out-of-range indices into the axis, scatters drop out-of-range writes.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "engine/context.h"
#include "lib/result.h"
#include "registry/registry.h"

namespace korvane_ep::shape {

// gather.cpp
ClaimDecision gather_like_claim(const NodeView& node);
// Compile shape safety: a gather's clamp bounds are the data's extents at trace
// time, so a shapeless trace is allowed only where they cannot change (Gather:
// the extent along the axis; GatherElements, GatherND: every dim of both inputs).
ShapeSafety gather_shape_safety(const NodeView& node);
ShapeSafety static_index_shape_safety(const NodeView& node);
Status gather_op(TranslationContext& ctx, const NodeDesc& node);
Status gather_elements_op(TranslationContext& ctx, const NodeDesc& node);
ClaimDecision gathernd_claim(const NodeView& node);
Status gathernd_op(TranslationContext& ctx, const NodeDesc& node);

// scatter.cpp
ClaimDecision scatter_elements_claim(const NodeView& node);
Status scatter_elements_op(TranslationContext& ctx, const NodeDesc& node);
ClaimDecision scatter_nd_claim(const NodeView& node);
Status scatter_nd_op(TranslationContext& ctx, const NodeDesc& node);

// select.cpp
ClaimDecision compress_claim(const NodeView& node);
Status compress_op(TranslationContext& ctx, const NodeDesc& node);
ClaimDecision reverse_sequence_claim(const NodeView& node);
Status reverse_sequence_op(TranslationContext& ctx, const NodeDesc& node);
ClaimDecision where_claim(const NodeView& node);
Status where_handler(TranslationContext& ctx, const NodeDesc& node);

// Shared by the claims and lowerings above.
namespace index_ops {

// Tensor information of inputs 0 to 2 and output 0, or none when one lacks it.
struct ThreeIn {
  TensorInfo a, b, c, y;
};
std::optional<ThreeIn> read_three_in(const NodeView& node);

// The axis attribute `key` (default dflt) of a rank-`rank` array, a negative
// value counted from the end; "{op}: axis {} is out of range for rank {}".
Result<int32_t> data_axis(const NodeDesc& node, const char* op, const char* key, int64_t dflt,
                          size_t rank);

// The array's dims as 64-bit values (for messages).
std::vector<int64_t> dims64(const mx::array& a);

// Product of dims[from, to) as an MLX dimension ("MLX: dimension {} does not
// fit MLX's i32 shape range" beyond it).
Result<int32_t> dims_product(const std::vector<int32_t>& dims, size_t from, size_t to);

// The part of data that element-wise indices address (GatherElements,
// ScatterElements): data's dims with each non-axis dim taken from indices.
// "{op}: indices rank {} must equal data rank {}", "{op}: on non-axis dim {},
// indices extent {} exceeds data extent {}".
Result<std::vector<int32_t>> element_region(const char* op, const mx::array& data,
                                            const mx::array& indices, int32_t axis);

// Index tuples of a GatherND/ScatterND node: data [D0..Dr-1] viewed as
// [rows, inner] for tuples of width K, indices as [n, K].
struct TupleView {
  size_t k = 0;
  int32_t rows = 1;
  int32_t inner = 1;
  int32_t n = 1;
  std::vector<int32_t> lead;  // D[0..K-1]
  std::vector<int32_t> batch;  // I[0..q-2]
  mx::array data2 = mx::array(0);
  mx::array tuples = mx::array(0);
};

// "{op}: indices must have rank >= 1" and "{op}: indices last dim {} out of
// range for data rank {}" for an unusable tuple width.
Result<TupleView> tuple_view(TranslationContext& ctx, const char* op, const mx::array& data,
                             const mx::array& indices);

}  // namespace index_ops

}  // namespace korvane_ep::shape

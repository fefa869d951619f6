// OneHot, Trilu and Scatter: direct MLX array operations.
#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "bindings/element_types.h"
#include "engine/context.h"
#include "engine/index_safety.h"
#include "engine/plan.h"
#include "ops/misc/helpers.h"
#include "ops/misc/misc.h"
#include "ops/shape/index.h"
#include "registry/claim_io.h"
#include "registry/claim_steps.h"
#include "registry/node_view.h"

namespace korvane_ep::misc {

namespace {

// OneHot values and Trilu data: what MLX holds, but not UINT64.
bool is_plain_supported(int32_t t) {
  return is_mlx_supported(t) && t != ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT64;
}

}  // namespace

// ---- OneHot -----------------------------------------------------------------------

ClaimDecision one_hot_claim(const NodeView& node) {
  // Settles the whole output shape at claim time, which is why depth must be a constant while
  // indices and values may be computed.
  if (auto d = io_count_decline(node, 3, 3, 1, 1, "expects 3 inputs and 1 output")) return *d;
  auto io = shape::index_ops::read_three_in(node);
  if (!io) return ClaimDecision::decline(decline_text::kAnInputOrTheOutputInfo);
  const TensorInfo* indices = &io->a;
  const TensorInfo* depth = &io->b;
  const TensorInfo* values = &io->c;
  const TensorInfo* y = &io->y;
  // values must be exactly one-dimensional with two elements, off then on. Its type has to equal
  // the output's, because the op selects between those two elements and never casts.
  if (!is_int_index(indices->elem_type) ||
      depth->elem_type != ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64 ||
      values->shape != std::vector<int64_t>{2} || values->elem_type != y->elem_type ||
      !is_plain_supported(values->elem_type)) {
    return ClaimDecision::decline(
        "indices must be int32/int64; depth int64; values a 2-element supported dtype matching "
        "output");
  }
  // The output shape needs depth as a number. A depth that is not constant, zero or negative is
  // declined before it can enter the shape comparison below.
  auto d = node.const_scalar_i64(1);
  if (!d || *d <= 0)
    return ClaimDecision::decline("depth must be a positive constant int64 scalar");
  auto rank = static_cast<int64_t>(indices->shape.size());
  // The depth axis is an axis of the output, of rank + 1.
  const auto axis = index_safety::normalize_index(node.int_attr("axis", -1), rank + 1);
  if (!axis || static_cast<int64_t>(y->shape.size()) != rank + 1) {
    return ClaimDecision::decline(
        "axis must be in output rank and output shape must equal indices shape with depth "
        "inserted");
  }
  // Builds the expected shape by inserting depth into the indices shape. Indices [2, 3] with axis
  // 1 and depth 4 give [2, 4, 3]; an axis equal to the rank appends depth at the end.
  std::vector<int64_t> want = indices->shape;
  want.insert(want.begin() + *axis, *d);
  if (y->shape != want) {
    return ClaimDecision::decline(
        "output shape must equal indices shape with depth inserted at axis");
  }
  return ClaimDecision::claim();
}

// Compares each index with the positions 0 to depth - 1 laid out along the new axis, then picks on
// or off from the resulting mask. The checks are repeated on the actual arrays, and each failure
// returns before an output is bound.
Status one_hot_op(TranslationContext& ctx, const NodeDesc& node) {
  KORVANE_ASSIGN(auto indices, ctx.input(node, 0));
  const TensorRef* depth_ref = node.input(1);
  if (depth_ref == nullptr) return fail("MLX: OneHot has no input 1");
  KORVANE_ASSIGN(int64_t depth64, read_const_i64(ctx, *depth_ref));
  KORVANE_ASSIGN(auto values, ctx.input(node, 2));
  // Off and on are read from values' two elements below.
  if (values.size() != 2) {
    return fail(fmt::format("MLX: OneHot values must hold 2 elements, got {}", values.size()));
  }
  // MLX dimensions are 32-bit, so the 64-bit depth is narrowed through a checked conversion before
  // it is used in a shape.
  KORVANE_ASSIGN(int32_t depth, index_safety::shape_dim(depth64));
  auto r = static_cast<int64_t>(indices.ndim());
  // The default r is the last axis of an output of rank r + 1, the same axis that the claim's
  // default of -1 names.
  const auto normal = index_safety::normalize_index(node.int_attr("axis", r), r + 1);
  if (!normal) {
    return fail(fmt::format("MLX: OneHot axis {} is out of range for output rank {}",
                            node.int_attr("axis", r), r + 1));
  }
  const int64_t axis = *normal;
  std::vector<int32_t> out_dims = ctx.shape_of(indices);
  out_dims.insert(out_dims.begin() + axis, depth);
  // The size is checked from the dimensions and item size alone, before the range and the mask are
  // built.
  KORVANE_TRY(index_safety::require_allocatable(out_dims, values.itemsize(), "OneHot output"));

  // The range takes the dtype of indices so that the comparison below has one type on both sides.
  // It is reshaped to depth at the axis and 1 elsewhere. For indices [2, 3], axis 1 and depth 4 it
  // becomes [1, 4, 1].
  KORVANE_ASSIGN(auto range, ctx.arange(0, depth, 1, indices.dtype()));
  std::vector<int32_t> range_dims(static_cast<size_t>(r + 1), 1);
  range_dims[static_cast<size_t>(axis)] = depth;
  KORVANE_ASSIGN(range, ctx.reshape(range, range_dims));
  // Negative indices count from the end; anything still outside [0, depth)
  // matches no position and leaves the off value.
  KORVANE_ASSIGN(auto zero, ctx.scalar_as(0, indices.dtype()));
  KORVANE_ASSIGN(auto negative, ctx.binary(mx::less, indices, zero));
  KORVANE_ASSIGN(auto depth_like, ctx.scalar_as(depth, indices.dtype()));
  // The sum is formed for every index, but where_ keeps it only for negative ones. With depth 4,
  // -1 becomes 3, while -5 becomes -1 and 4 stays 4, so neither of those two matches a position.
  KORVANE_ASSIGN(auto shifted, ctx.add(indices, depth_like));
  KORVANE_ASSIGN(auto normalized, ctx.where_(negative, shifted, indices));
  // A dimension of 1 at the axis lets indices and range broadcast. In the example, [2, 1, 3]
  // against [1, 4, 1] gives a mask of [2, 4, 3].
  KORVANE_ASSIGN(auto expanded, ctx.expand_dims(normalized, static_cast<int32_t>(axis)));
  KORVANE_ASSIGN(auto mask, ctx.binary(mx::equal, expanded, range));
  // A take without an axis reads the flattened values, so element 0 is off and element 1 is on.
  // Each is a single value that where_ spreads over the mask.
  KORVANE_ASSIGN(auto off, ctx.emit([&](const mx::Stream& s) {
    return mx::take(values, ctx.scalar_i64(0), s);
  }));
  KORVANE_ASSIGN(auto on, ctx.emit([&](const mx::Stream& s) {
    return mx::take(values, ctx.scalar_i64(1), s);
  }));
  KORVANE_ASSIGN(auto y, ctx.where_(mask, on, off));
  return ctx.bind_output(node, 0, y);
}

// ---- Trilu ------------------------------------------------------------------------

ClaimDecision trilu_claim(const NodeView& node) {
  // Only input 0 is read as a required input. The diagonal offset is optional and is looked at
  // separately below.
  ClaimIo io;
  if (auto d = read_claim_io(node, {1, 2, 1, 1}, "expects 1 or 2 inputs and 1 output", {0}, {0},
                             decline_text::kInputOrOutputInfo, io)) {
    return *d;
  }
  const TensorInfo &x = io.in[0], &y = io.out[0];
  // The op works on the last two dimensions, so at least two must exist; further leading ones are
  // batch dimensions.
  if (x.shape.size() < 2 || x.elem_type != y.elem_type || !is_plain_supported(x.elem_type)) {
    return ClaimDecision::decline(
        "input must have rank >= 2 and a supported dtype matching output");
  }
  // A missing offset is accepted and means the main diagonal. One that is present must be readable
  // as a constant at claim time.
  if (node.num_inputs() == 2 && node.input_present(1) && !node.const_scalar_i64(1)) {
    return ClaimDecision::decline("diagonal offset must be a constant int scalar");
  }
  // The cast turns a negative value into a very large unsigned one, so a single comparison rejects
  // both -1 and 2.
  if (static_cast<uint64_t>(node.int_attr("upper", 1)) > 1) {
    return ClaimDecision::decline("upper must be 0 or 1");
  }
  return ClaimDecision::claim();
}

// Keeps the upper or lower triangle of each matrix in the last two dimensions and zeroes the rest.
// The rank is checked again because shape(-2) below needs two dimensions.
Status trilu_op(TranslationContext& ctx, const NodeDesc& node) {
  KORVANE_ASSIGN(auto x, ctx.input(node, 0));
  if (x.ndim() < 2) {
    return fail(fmt::format("MLX: Trilu input must have rank >= 2, got {}", x.ndim()));
  }
  // An offset of 0 is the main diagonal and stays in force when input 1 is not given.
  int64_t k = 0;
  if (node.has_input(1)) {
    KORVANE_ASSIGN(k, read_const_i64(ctx, *node.input(1)));
  }
  // An offset beyond the matrix keeps everything or nothing, as at its edge;
  // clamping keeps MLX's triangle arithmetic inside 32 bits.
  int32_t rows = x.shape(-2);
  int32_t cols = x.shape(-1);
  // For a 3 by 4 matrix the range is -3 to 4, and column minus row runs from -2 to 3. An offset of
  // 100 becomes 4, where triu keeps nothing and tril everything; -100 becomes -3, where the
  // reverse holds.
  auto k32 = static_cast<int32_t>(index_safety::clamp_index(k, -int64_t{rows}, cols));
  bool upper = node.int_attr("upper", 1) != 0;
  KORVANE_ASSIGN(auto y, ctx.emit([&](const mx::Stream& s) {
    // triu keeps elements whose column minus row is at least k32, and tril those where it is at
    // most k32. The diagonal itself therefore survives in both.
    return upper ? mx::triu(x, k32, s) : mx::tril(x, k32, s);
  }));
  return ctx.bind_output(node, 0, y);
}

// ---- Scatter ------------------------------------------------------------------------

ClaimDecision scatter_claim(const NodeView& node) {
  // Checks types and shapes only. The axis and the index values are left to the lowering that
  // scatter_op calls.
  if (auto d = io_count_decline(node, 3, 3, 1, 1, "expects 3 inputs and 1 output")) return *d;
  auto io = shape::index_ops::read_three_in(node);
  if (!io) return ClaimDecision::decline(decline_text::kAnInputOrTheOutputInfo);
  const TensorInfo* data = &io->a;
  const TensorInfo* indices = &io->b;
  const TensorInfo* updates = &io->c;
  const TensorInfo* y = &io->y;
  // The shape comparisons below are meaningful only between known dimensions, so this test comes
  // before them.
  if (!all_static(*data) || !all_static(*indices) || !all_static(*updates) || !all_static(*y)) {
    return ClaimDecision::decline("all input and output shapes must be static");
  }
  int32_t dt = data->elem_type;
  if (!is_mlx_float(dt) || !is_int_index(indices->elem_type) || updates->elem_type != dt ||
      y->elem_type != dt) {
    return ClaimDecision::decline(
        "data/updates/output must share a float dtype and indices must be int32/int64");
  }
  // Each update is written at the index in the same position, so the two shapes must be equal. The
  // rank must also match data, because the remaining coordinates of an index come from its own
  // position.
  if (data->shape.empty() || indices->shape != updates->shape ||
      data->shape.size() != indices->shape.size() || y->shape != data->shape) {
    return ClaimDecision::decline(
        "data must be non-scalar; indices/updates ranks and shapes must match; output must "
        "match data");
  }
  return ClaimDecision::claim();
}

// Scatter is ScatterElements (reduction none) under its opset 9-10 name: the
// same lowering checks the axis and the shapes against the data, wraps
// negative indices and drops writes outside the axis.
Status scatter_op(TranslationContext& ctx, const NodeDesc& node) {
  return shape::scatter_elements_op(ctx, node);
}

}  // namespace korvane_ep::misc

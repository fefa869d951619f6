// TopK: the K largest or smallest elements along one axis, sorted, with their
// positions.
#include <fmt/format.h>

#include "bindings/element_types.h"
#include "engine/context.h"
#include "engine/index_safety.h"
#include "engine/plan.h"
#include "ops/reduction/reduction.h"
#include "registry/claim_io.h"
#include "registry/claim_steps.h"
#include "registry/node_view.h"

namespace korvane_ep::reduction {

namespace {

// Must stay in step with descending_key, which inverts signed integers and negates whatever else
// it gets. Negating an unsigned 0 would leave it first instead of last.
bool is_topk_type(int32_t t) { return is_mlx_float_or_double(t) || is_signed_integer(t); }

// A key whose ascending order is x's descending order. Signed integers use
// bitwise NOT (v -> -v - 1), which has no overflow at the type's minimum.
Result<mx::array> descending_key(TranslationContext& ctx, const mx::array& x) {
  // In int8, -128 maps to 127 and 127 to -128, so the smallest value sorts last. Plain negation
  // would leave -128 unchanged and put it first.
  if (mx::issubdtype(x.dtype(), mx::signedinteger)) return ctx.unary(mx::bitwise_invert, x);
  return ctx.emit([&](const mx::Stream& s) { return mx::negative(x, s); });
}

}  // namespace

// Accepts only nodes whose K and axis length are both known at claim time, so that K can be
// compared with the axis before the node is taken.
ClaimDecision topk_claim(const NodeView& node) {
  ClaimIo io;
  // Both outputs are required, and all four tensors need type and shape info because each is
  // checked below.
  if (auto d = read_claim_io(node, {2, 2, 2, 2}, "expects 2 inputs and 2 outputs", {0, 1}, {0, 1},
                             "missing tensor type/shape info on X, K, values, or indices", io)) {
    return *d;
  }
  const TensorInfo &x = io.in[0], &k = io.in[1], &values = io.out[0], &indices = io.out[1];
  auto rank = static_cast<int64_t>(x.shape.size());
  if (rank == 0) return ClaimDecision::decline(decline_text::kScalarInput);
  if (!is_topk_type(x.elem_type) || values.elem_type != x.elem_type) {
    return ClaimDecision::decline(
        fmt::format("X/values must share fp32/fp16/bf16/fp64 or a signed integer dtype; "
                    "unsigned, float8, and "
                    "sub-byte TopK forms stay on CPU because ORT 1.29 has no kernel "
                    "registration for their "
                    "output path, got {} -> {}",
                    ort_dtype_name(x.elem_type), ort_dtype_name(values.elem_type)));
  }
  if (k.elem_type != ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64) {
    return ClaimDecision::decline(fmt::format(
        "K must be an int64 scalar read at translation time, got {}", ort_dtype_name(k.elem_type)));
  }
  if (indices.elem_type != ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64) {
    return ClaimDecision::decline(
        fmt::format("indices output must be int64, got {}", ort_dtype_name(indices.elem_type)));
  }
  if (k.shape != std::vector<int64_t>{1}) {
    return ClaimDecision::decline(
        fmt::format("K must be a shape [1] tensor as required by ONNX TopK, got shape {}",
                    format_shape(k.shape)));
  }
  if (!node.is_const_int64(1)) {
    return ClaimDecision::decline("K must be a constant int64 initializer; runtime K stays on CPU");
  }
  // The axis as written is kept for the messages; the wrapped one indexes the shape.
  int64_t axis = node.int_attr("axis", -1);
  auto a = index_safety::normalize_index(axis, rank);
  if (!a) {
    return ClaimDecision::decline(
        fmt::format("axis {} is out of range for rank {}; K is limited to "
                    "1..=that axis dimension",
                    axis, rank));
  }
  if (auto d = zero_or_one(node, "largest", 1)) return *d;
  int64_t sorted = node.int_attr("sorted", 1);
  // Compared with 1 directly instead of through zero_or_one, since 0 is declined as well.
  if (sorted != 1) {
    return ClaimDecision::decline(
        fmt::format("only sorted=1 is supported (got {}); K is read at "
                    "translation time and must be within "
                    "the selected axis",
                    sorted));
  }
  auto kv = node.read_const_int64(1);
  int64_t dim = x.shape[*a];
  // The value count is tested before the first value is read. A dimension of 0 or below leaves no
  // valid K, so it declines too. For x of shape (2, 5) and axis -1, K may be 1 to 5.
  if (!kv || kv->size() != 1 || dim <= 0 || (*kv)[0] < 1 || (*kv)[0] > dim) {
    return ClaimDecision::decline(
        fmt::format("K initializer must contain one value in 1..={} for axis {}, got {}", dim, axis,
                    format_shape(kv ? *kv : std::vector<int64_t>{})));
  }
  return ClaimDecision::claim();
}

// Sorts positions rather than values, cuts the order to its first K entries, then gathers from x.
// Values and indices thus come from the same positions.
Status topk_op(TranslationContext& ctx, const NodeDesc& node) {
  KORVANE_ASSIGN(mx::array x, ctx.input(node, 0));
  auto n = static_cast<int64_t>(x.ndim());
  auto a = attr_axis(node, -1, n);
  if (!a) return fail("MLX TopK axis is out of range");
  int32_t axis = *a;
  const TensorRef* k_ref = node.input(1);
  if (k_ref == nullptr) return fail("MLX: TopK has no input 1");
  KORVANE_ASSIGN(int64_t k, read_scalar_int(ctx, *k_ref));
  // K sizes the gathers below: it must lie within the axis.
  if (k < 1 || k > x.shape(axis)) return fail("MLX TopK K is out of range");
  // For the K smallest, x is its own key, since argsort is ascending.
  mx::array key = x;
  if (node.int_attr("largest", 1) != 0) {
    KORVANE_ASSIGN(key, descending_key(ctx, x));
  }
  // argsort is stable: equal elements keep their order, lower index first.
  KORVANE_ASSIGN(mx::array order,
                 ctx.emit([&](const mx::Stream& s) { return mx::argsort(key, axis, s); }));
  // Positions 0 to K - 1 along the sorted axis. For x = {3, 9, 5}, K = 2 and largest set, the keys
  // are {-3, -9, -5}, the order is {1, 2, 0}, idx is {1, 2} and the values are {9, 5}.
  KORVANE_ASSIGN(mx::array first, ctx.arange(0.0, static_cast<double>(k), 1.0, mx::int32));
  KORVANE_ASSIGN(mx::array idx,
                 ctx.emit([&](const mx::Stream& s) { return mx::take(order, first, axis, s); }));
  // Gathers from x, not from key, so the original values come out. take_along_axis is needed
  // because each slice along the axis has its own order.
  KORVANE_ASSIGN(mx::array values, ctx.emit([&](const mx::Stream& s) {
    return mx::take_along_axis(x, idx, axis, s);
  }));
  KORVANE_ASSIGN(values, ctx.contiguous(values));
  KORVANE_ASSIGN(idx, ctx.contiguous(idx));
  KORVANE_TRY(ctx.bind_output(node, 0, values));
  // MLX argsort yields uint32 positions, while the ONNX indices output is int64.
  KORVANE_ASSIGN(mx::array idx64, ctx.astype(idx, mx::int64));
  return ctx.bind_output(node, 1, idx64);
}

}  // namespace korvane_ep::reduction

#include "ops/elementwise/softmax.h"

#include <fmt/format.h>

#include <numeric>

#include "bindings/element_types.h"
#include "engine/context.h"
#include "engine/index_safety.h"
#include "engine/plan.h"
#include "ops/elementwise/elementwise.h"
#include "ops/kernels/reduce.h"
#include "ops/kernels/unary.h"
#include "registry/claim_io.h"
#include "registry/claim_steps.h"
#include "registry/node_view.h"

namespace korvane_ep::elementwise {

namespace {

// Below opset 13 the softmax family views the input as a matrix split at
// `axis` (default 1); from 13 on it works along one axis (default last).
int64_t default_axis(int32_t since_version) { return since_version < 13 ? 1 : -1; }

// The axis made non-negative, or a decline when it is out of range.
std::optional<ClaimDecision> check_axis(const NodeView& node, size_t rank, int64_t& normalised) {
  int64_t axis = node.int_attr("axis", default_axis(node.since_version()));
  auto a = index_safety::normalize_index(axis, static_cast<int64_t>(rank));
  if (!a) {
    return ClaimDecision::decline(fmt::format(decline_text::kAxisOutOfRange, axis, rank));
  }
  normalised = *a;
  return std::nullopt;
}

// The input's rank must be known and 1 or more.
std::optional<ClaimDecision> rank_decline(const TensorInfo& x) {
  if (!x.has_shape) return ClaimDecision::decline("input rank is unknown (no shape information)");
  if (x.shape.empty()) return ClaimDecision::decline(decline_text::kScalarInput);
  return std::nullopt;
}

// The axis attribute made non-negative against the rank of the array in
// hand; a declared rank that disagrees fails here, never later.
Result<int32_t> lowering_axis(const NodeDesc& node, const mx::array& x) {
  int64_t n = x.ndim();
  int64_t axis = node.int_attr("axis", default_axis(node.since_version));
  auto a = index_safety::normalize_index(axis, n);
  if (!a) {
    return fail(fmt::format("MLX: {} axis {} is out of range for its input of rank {}",
                            node.op_type, axis, n));
  }
  return static_cast<int32_t>(*a);
}

}  // namespace

ClaimDecision float_unary_claim_inner(const NodeView& node) {
  UnaryIo io;
  if (auto d = read_unary_io(node, io)) return *d;
  if (io.x.elem_type != io.y.elem_type || !is_mlx_float(io.x.elem_type)) {
    return ClaimDecision::decline(fmt::format(
        "input/output must be the same float dtype ({}), got {} -> {}", "fp32/fp16/bf16",
        ort_dtype_name(io.x.elem_type), ort_dtype_name(io.y.elem_type)));
  }
  return ClaimDecision::claim();
}

ClaimDecision sigmoid_claim(const NodeView& node) { return float_unary_claim_inner(node); }

ClaimDecision softmax_claim(const NodeView& node) {
  ClaimIo io;
  if (auto d = read_claim_io(node, {1, 1, 1, kAnyCount}, "expects 1 input and 1+ outputs", {0}, {0},
                             decline_text::kInputOrOutputInfo, io)) {
    return *d;
  }
  const TensorInfo &x = io.in[0], &y = io.out[0];
  if (x.elem_type != y.elem_type || !is_mlx_float(x.elem_type)) {
    return ClaimDecision::decline(
        fmt::format("input/output must be the same float dtype (fp32/fp16/bf16), got {} -> {}",
                    ort_dtype_name(x.elem_type), ort_dtype_name(y.elem_type)));
  }
  if (auto d = rank_decline(x)) return *d;
  size_t rank = x.shape.size();
  int64_t a = 0;
  if (auto d = check_axis(node, rank, a)) return *d;
  if (a != static_cast<int64_t>(rank) - 1 && node.since_version() < 13) {
    return ClaimDecision::decline(fmt::format(
        "opset<13 with a non-last axis={} coerces to 2D (reduces over ALL trailing axes), which is "
        "unimplemented — re-export at opset>=13 for per-axis softmax",
        node.int_attr("axis", default_axis(node.since_version()))));
  }
  return ClaimDecision::claim();
}

ClaimDecision log_softmax_claim(const NodeView& node) {
  ClaimDecision inner = float_unary_claim_inner(node);
  if (inner.declined()) return inner;
  auto x = node.input_info(0);
  if (auto d = rank_decline(*x)) return *d;
  size_t rank = x->shape.size();
  int64_t a = 0;
  if (auto d = check_axis(node, rank, a)) return *d;
  return ClaimDecision::claim();
}

Status sigmoid_op(TranslationContext& ctx, const NodeDesc& node) {
  return lower_unary(ctx, node, kernels::sigmoid);
}

Status softmax_op(TranslationContext& ctx, const NodeDesc& node) {
  KORVANE_ASSIGN(auto x, ctx.input(node, 0));
  KORVANE_ASSIGN(int32_t a, lowering_axis(node, x));
  // Long rows on the CPU backend are summed by the provider's kernel.
  if (x.dtype() == mx::float64) {
    KORVANE_ASSIGN(auto y, ctx.softmax_axis(x, a));
    return ctx.bind_output(node, 0, y);
  }
  KORVANE_ASSIGN(auto y, ctx.emit_as("mlx_softmax_axis failed", [&](const mx::Stream& s) {
    return kernels::softmax(x, a, s);
  }));
  return ctx.bind_output(node, 0, y);
}

Status log_softmax_op(TranslationContext& ctx, const NodeDesc& node) {
  KORVANE_ASSIGN(auto x, ctx.input(node, 0));
  KORVANE_ASSIGN(int32_t a, lowering_axis(node, x));
  // An empty input is its own result.
  if (x.size() == 0) return ctx.bind_output(node, 0, x);
  // Below opset 13: one row per leading index, over all trailing axes.
  std::vector<int> axes = {a};
  if (node.since_version < 13) {
    axes.resize(static_cast<size_t>(x.ndim() - a));
    std::iota(axes.begin(), axes.end(), a);
  }
  // As ONNX Runtime's CPU provider: the row maximum first, half types
  // accumulated in float32, one cast back.
  mx::Dtype out_type = x.dtype();
  mx::array w = x;
  if (out_type == mx::float16 || out_type == mx::bfloat16) {
    KORVANE_ASSIGN(w, ctx.astype(x, mx::float32));
  }
  KORVANE_ASSIGN(auto m, ctx.emit([&](const mx::Stream& s) { return mx::max(w, axes, true, s); }));
  KORVANE_ASSIGN(auto shifted, ctx.sub(w, m));
  KORVANE_ASSIGN(auto e, ctx.unary(mx::exp, shifted));
  KORVANE_ASSIGN(auto sum,
                 ctx.emit([&](const mx::Stream& s) { return kernels::sum(e, axes, true, s); }));
  KORVANE_ASSIGN(auto l, ctx.unary(mx::log, sum));
  KORVANE_ASSIGN(auto y, ctx.sub(shifted, l));
  if (y.dtype() != out_type) {
    KORVANE_ASSIGN(y, ctx.astype(y, out_type));
  }
  return ctx.bind_output(node, 0, y);
}

}  // namespace korvane_ep::elementwise

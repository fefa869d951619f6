#include "ops/elementwise/softmax.h"

#include <fmt/format.h>

#include <numeric>

#include "engine/context.h"
#include "engine/plan.h"
#include "ops/elementwise/elementwise.h"
#include "registry/node_view.h"

namespace korvane_ep::elementwise {

namespace {

// Below opset 13 the softmax family views the input as a matrix split at
// `axis` (default 1); from 13 on it works along one axis (default last).
int64_t default_axis(int32_t since_version) { return since_version < 13 ? 1 : -1; }

// The axis made non-negative, or a decline when it is out of range.
std::optional<ClaimDecision> check_axis(const NodeView& node, size_t rank, int64_t& normalised) {
  int64_t axis = node.int_attr("axis", default_axis(node.since_version()));
  int64_t a = axis < 0 ? axis + static_cast<int64_t>(rank) : axis;
  if (static_cast<uint64_t>(a) >= rank) {
    return ClaimDecision::decline(fmt::format("axis {} is out of range for rank {}", axis, rank));
  }
  normalised = a;
  return std::nullopt;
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
  size_t n_in = node.num_inputs();
  size_t n_out = node.num_outputs();
  if (n_in != 1 || n_out < 1) {
    return ClaimDecision::decline(
        fmt::format("expects 1 input and 1+ outputs, got {}in/{}out", n_in, n_out));
  }
  auto x = node.input_info(0);
  auto y = node.output_info(0);
  if (!x || !y) return ClaimDecision::decline("missing tensor type/shape info on input or output");
  if (x->elem_type != y->elem_type || !is_mlx_float(x->elem_type)) {
    return ClaimDecision::decline(
        fmt::format("input/output must be the same float dtype (fp32/fp16/bf16), got {} -> {}",
                    ort_dtype_name(x->elem_type), ort_dtype_name(y->elem_type)));
  }
  size_t rank = x->shape.size();
  if (rank == 0) return ClaimDecision::decline("input must have rank >= 1 (got a scalar)");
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
  size_t rank = x->shape.size();
  if (rank == 0) return ClaimDecision::decline("input must have rank >= 1 (got a scalar)");
  int64_t a = 0;
  if (auto d = check_axis(node, rank, a)) return *d;
  return ClaimDecision::claim();
}

Status sigmoid_op(TranslationContext& ctx, const NodeDesc& node) {
  return lower_unary(ctx, node, mx::sigmoid);
}

Status softmax_op(TranslationContext& ctx, const NodeDesc& node) {
  KORVANE_ASSIGN(auto x, ctx.resolve(node.inputs[0]));
  int64_t n = x.ndim();
  auto it = node.int_attrs.find("axis");
  int64_t a = it == node.int_attrs.end() ? n - 1 : (it->second < 0 ? it->second + n : it->second);
  KORVANE_ASSIGN(auto y, ctx.softmax_axis(x, static_cast<int32_t>(a)));
  ctx.bind(node.outputs[0].name, y);
  return success();
}

Status log_softmax_op(TranslationContext& ctx, const NodeDesc& node) {
  KORVANE_ASSIGN(auto x, ctx.resolve(node.inputs[0]));
  // MLX's logsumexp rejects empty arrays; an empty input is its own result.
  if (x.size() == 0) {
    ctx.bind(node.outputs[0].name, x);
    return success();
  }
  int32_t n = static_cast<int32_t>(x.ndim());
  bool legacy = node.since_version < 13;
  int32_t a = static_cast<int32_t>(node.int_attr("axis", default_axis(node.since_version)));
  if (a < 0) a += n;
  mx::array l = x;
  if (legacy) {
    // One log-sum-exp per row of the matrix view, over all trailing axes.
    std::vector<int> axes(static_cast<size_t>(n - a));
    std::iota(axes.begin(), axes.end(), a);
    KORVANE_ASSIGN(l,
                   ctx.emit([&](const mx::Stream& s) { return mx::logsumexp(x, axes, true, s); }));
  } else {
    KORVANE_ASSIGN(l, ctx.emit([&](const mx::Stream& s) { return mx::logsumexp(x, a, true, s); }));
  }
  KORVANE_ASSIGN(auto y, ctx.sub(x, l));
  ctx.bind(node.outputs[0].name, y);
  return success();
}

}  // namespace korvane_ep::elementwise

/*
 * Registers the operator rows of this family and implements three small gating operators. Each
 * operator is a pair: a claim that looks at static types and shapes and returns a decline with a
 * reason or a claim, and a translator that emits MLX work through the context and binds the
 * outputs. GatedAdd and GatedRMSNorm share one reader for their three inputs and one output, and
 * their translators check shapes again on the arrays they receive. Intermediate maths in the other
 * two translators runs in float32 and is cast back to the input's type at the end.
 */
#include "ops/ssm/ssm.h"

#include <fmt/format.h>

#include <cstdint>

#include "bindings/element_types.h"
#include "engine/plan.h"
#include "registry/claim_io.h"
#include "registry/domains.h"
#include "registry/node_view.h"

namespace korvane_ep::ssm {

using domains::kDefault;

namespace {

using domains::kMicrosoft;
// Reason texts for the shape_specialised_only rows below. MLX needs Primitive::output_shapes to
// infer result shapes when a compiled graph is replayed on inputs of another shape.
constexpr const char* kSliceReason = lacks_output_shapes(MlxPrimitive::Slice);
constexpr const char* kLinearAttentionReason =
    "emits MLX Slice, Pad, and Scan, which lack Primitive::output_shapes in MLX 0.32.2";

// GatedRMSNorm's gate activation: "silu" (alias "swish", the default) or "sigmoid".
enum class GateActivation { kSilu, kSigmoid, kUnknown };
// The claim and the translator of GatedRMSNorm both go through this mapping, so they accept the
// same names. Matching is exact and case-sensitive: "SiLU" or an empty string gives kUnknown,
// which both callers turn into a refusal.
GateActivation gate_activation(const std::string& name) {
  if (name == "silu" || name == "swish") return GateActivation::kSilu;
  if (name == "sigmoid") return GateActivation::kSigmoid;
  return GateActivation::kUnknown;
}

// Three inputs and one output, typed, all of the first input's MLX float type.
struct ThreeIo {
  // Positional slots: x, a and b are inputs 0, 1 and 2, and y is output 0. The meaning of a and b
  // depends on the operator, so each caller renames them.
  TensorInfo x, a, b, y;
};
// One text per check in read_three_io, in the order the checks run: wrong input or output count,
// missing type information, mixed or non-float types.
struct ThreeIoTexts {
  const char* count;
  const char* typed;
  const char* dtype;
};
// Returns nullopt on success with io filled, or a decline with io left untouched. Shapes are not
// examined here, so each caller has to check them before it claims.
std::optional<ClaimDecision> read_three_io(const NodeView& node, const ThreeIoTexts& texts,
                                           ThreeIo& io) {
  ClaimIo got;
  // The first list gives the minimum and maximum input count, then the same for outputs. The next
  // two name the inputs and outputs whose type information is read.
  if (auto d = read_claim_io(node, {3, 3, 1, 1}, FixedText{texts.count}, {0, 1, 2}, {0},
                             texts.typed, got)) {
    return d;
  }
  // The float test runs on the first input only; the equality tests then extend it to the other
  // three tensors.
  const int32_t t = got.in[0].elem_type;
  if (!is_mlx_float(t) || got.in[1].elem_type != t || got.in[2].elem_type != t ||
      got.out[0].elem_type != t) {
    return ClaimDecision::decline(texts.dtype);
  }
  // The infos are moved out of got, so this has to stay after the last check that reads them.
  io = ThreeIo{std::move(got.in[0]), std::move(got.in[1]), std::move(got.in[2]),
               std::move(got.out[0])};
  return std::nullopt;
}

}  // namespace

void register_ops(std::vector<RegisteredOp>& rows) {
  const auto safe = CompileShapeSafety::safe();
  const auto conv = CompileShapeSafety::shape_specialised_only(kSliceReason);
  const auto la = CompileShapeSafety::shape_specialised_only(kLinearAttentionReason);
  // The write index is clamped against the cache extent seen while tracing: a
  // shapeless trace replayed on a shorter cache would write past it.
  const auto scatter = CompileShapeSafety::shape_specialised_only(
      "clamps its write index against the cache extent of the trace; a shapeless replay on "
      "another extent would write past the cache");
  rows.push_back(
      {scatter, kDefault, "TensorScatter", tensor_scatter_op, tensor_scatter_claim, 24, -1});
  // Both domains share one claim and one translator for this operator.
  rows.push_back(
      {conv, kMicrosoft, "CausalConvWithState", causal_conv_op, causal_conv_claim, -1, -1});
  rows.push_back(
      {conv, kDefault, "CausalConvWithState", causal_conv_op, causal_conv_claim, 27, -1});
  rows.push_back(
      {la, kMicrosoft, "LinearAttention", linear_attention_op, linear_attention_claim, -1, -1});
  // Only the claim differs from the row above. Both LinearAttention rows lead to the same
  // translator, which therefore has to handle whatever either claim lets through.
  rows.push_back({la, kDefault, "LinearAttention", linear_attention_op,
                  linear_attention_standard_claim, 27, -1});
  rows.push_back({safe, kMicrosoft, "GatedAdd", gated_add_op, gated_add_claim, -1, -1});
  rows.push_back({safe, kMicrosoft, "LinearAttentionGate", linear_attention_gate_op,
                  linear_attention_gate_claim, -1, -1});
  rows.push_back(
      {safe, kMicrosoft, "GatedRMSNorm", gated_rms_norm_op, gated_rms_norm_claim, -1, -1});
}

std::string str_attr(const NodeDesc& node, const std::string& name, const std::string& dflt) {
  return node.string_attr(name, dflt);
}

// ---- GatedAdd ---------------------------------------------------------------------------

ClaimDecision gated_add_claim(const NodeView& node) {
  ThreeIo io;
  if (auto d = read_three_io(
          node,
          {"GatedAdd expects 3 inputs and 1 output", "GatedAdd requires typed input/output tensors",
           "X, Y, gate, and output must share one MLX float dtype"},
          io)) {
    return *d;
  }
  // The record's names and the operator's do not line up: the operator's Y sits in slot a, while
  // slot y is the output.
  const TensorInfo* x = &io.x;
  const TensorInfo* y = &io.a;
  const TensorInfo* gate = &io.b;
  const TensorInfo* out = &io.y;
  // The empty test comes first because back() on an empty shape is undefined. Only the last
  // dimension has to be known here, so leading ones may still be negative, meaning not static.
  if (x->shape.empty() || x->shape.back() <= 0) {
    return ClaimDecision::decline("X must have rank >= 1 and a positive static last dimension");
  }
  if (y->shape != x->shape || out->shape != x->shape) {
    return ClaimDecision::decline("Y and output must have the same shape as X");
  }
  // For X of [2,5,8] the gate has to be [2,5,1], one factor for each row of 8 elements.
  std::vector<int64_t> want = x->shape;
  want.back() = 1;
  if (gate->shape != want) {
    return ClaimDecision::decline(
        "gate shape must equal X shape with the last dimension replaced by 1");
  }
  return ClaimDecision::claim();
}

// Computes X + Y * gate. The shape test matters because broadcasting would otherwise accept some
// mismatches silently: a gate of [8] against Y of [2,5,8] would multiply per column instead of per
// row.
Status gated_add_op(TranslationContext& ctx, const NodeDesc& node) {
  KORVANE_ASSIGN(auto x, ctx.input(node, 0));
  KORVANE_ASSIGN(auto y, ctx.input(node, 1));
  KORVANE_ASSIGN(auto gate, ctx.input(node, 2));
  // The gate broadcasts along the last axis only.
  std::vector<int32_t> want = ctx.shape_of(x);
  // A rank-0 X has no last element to replace; want then stays empty and the gate has to be a
  // scalar too.
  if (!want.empty()) want.back() = 1;
  if (ctx.shape_of(y) != ctx.shape_of(x) || ctx.shape_of(gate) != want) {
    return fail("MLX: GatedAdd Y must have X's shape and gate X's shape with a last dimension 1");
  }
  KORVANE_ASSIGN(auto yg, ctx.mul(y, gate));
  KORVANE_ASSIGN(auto out, ctx.add(x, yg));
  return ctx.bind_output(node, 0, out);
}

// ---- LinearAttentionGate ----------------------------------------------------------------

ClaimDecision linear_attention_gate_claim(const NodeView& node) {
  // The fourth slot has to exist even when b is left out. Whether it is filled matters only when
  // the beta output is requested, which is tested further down.
  if (auto d = io_count_decline(
          node, {4, 4, 1, 2},
          FixedText{"LinearAttentionGate expects 4 input slots and 1-2 outputs"})) {
    return *d;
  }
  auto a = node.input_info(0);
  if (!a) return ClaimDecision::decline("a lacks tensor type/shape info");
  if (!is_mlx_float(a->elem_type)) return ClaimDecision::decline("a must have an MLX float dtype");
  // The rank test guards the three indexed reads after it. A dimension of 0 passes; only negative
  // ones, which are not static, are refused.
  if (a->shape.size() != 3 || a->shape[0] < 0 || a->shape[1] < 0 || a->shape[2] < 0) {
    return ClaimDecision::decline("a must be a static rank-3 [B,T,H] tensor");
  }
  // Inputs 1 and 2 hold one value per channel and stay float32 whatever float type a has. For a of
  // [1,6,64] both have to be [64].
  for (size_t i : {1, 2}) {
    auto p = node.input_info(i);
    if (!p) {
      return ClaimDecision::decline(
          fmt::format("parameter input {} lacks tensor type/shape info", i));
    }
    if (p->elem_type != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT || p->shape.size() != 1 ||
        p->shape[0] != a->shape[2]) {
      return ClaimDecision::decline("dt_bias and decay_scale must be float32 [H]");
    }
  }
  auto decay = node.output_info(0);
  if (!decay) return ClaimDecision::decline("decay output lacks tensor type/shape info");
  if (decay->elem_type != a->elem_type || decay->shape != a->shape) {
    return ClaimDecision::decline("decay output must match a");
  }
  // Without a beta output, b is neither checked here nor read by the translator, so a node may
  // supply it and still be claimed.
  if (node.output_present(1)) {
    if (!node.input_present(3)) {
      return ClaimDecision::decline("b is required when beta output is requested");
    }
    auto b = node.input_info(3);
    if (!b) return ClaimDecision::decline("b lacks tensor type/shape info");
    auto beta = node.output_info(1);
    if (!beta) return ClaimDecision::decline("beta output lacks tensor type/shape info");
    if (b->elem_type != a->elem_type || beta->elem_type != a->elem_type || b->shape != a->shape ||
        beta->shape != a->shape) {
      return ClaimDecision::decline("b and beta must match a");
    }
  }
  return ClaimDecision::claim();
}

// Computes decay = softplus(a + dt_bias) * decay_scale and, if requested, beta = sigmoid(b). Both
// are formed in float32 and cast to a's type last, so a half-precision a does not round the
// intermediate steps.
Status linear_attention_gate_op(TranslationContext& ctx, const NodeDesc& node) {
  KORVANE_ASSIGN(auto a, ctx.input(node, 0));
  KORVANE_ASSIGN(auto dt_bias, ctx.input(node, 1));
  KORVANE_ASSIGN(auto decay_scale, ctx.input(node, 2));
  mx::Dtype e = a.dtype();
  KORVANE_ASSIGN(auto af, ctx.astype(a, mx::float32));
  KORVANE_ASSIGN(auto dbf, ctx.astype(dt_bias, mx::float32));
  KORVANE_ASSIGN(auto dsf, ctx.astype(decay_scale, mx::float32));
  KORVANE_ASSIGN(auto x, ctx.add(af, dbf));
  KORVANE_ASSIGN(auto zero, ctx.zeros_like(x));
  // logaddexp(0, x) is log(1 + e^x) without forming e^x. At x = 100 a direct float32 exponential
  // would overflow to infinity, while this form gives 100; at x = 0 it gives about 0.693.
  KORVANE_ASSIGN(auto sp, ctx.binary(mx::logaddexp, zero, x));
  KORVANE_ASSIGN(auto decay, ctx.mul(sp, dsf));
  KORVANE_ASSIGN(decay, ctx.astype(decay, e));
  std::optional<mx::array> beta;
  if (node.has_output(1)) {
    KORVANE_ASSIGN(auto b, ctx.input(node, 3));
    KORVANE_ASSIGN(auto bf, ctx.astype(b, mx::float32));
    KORVANE_ASSIGN(auto s, ctx.unary(mx::sigmoid, bf));
    KORVANE_ASSIGN(beta, ctx.astype(s, e));
  }
  // Outputs are bound only after both results have been built, so the optional beta is already
  // complete when the first binding happens.
  KORVANE_TRY(ctx.bind_output(node, 0, decay));
  if (beta) KORVANE_TRY(ctx.bind_output(node, 1, *beta));
  return success();
}

// ---- GatedRMSNorm -----------------------------------------------------------------------

ClaimDecision gated_rms_norm_claim(const NodeView& node) {
  ThreeIo io;
  if (auto d = read_three_io(node,
                             {"GatedRMSNorm expects 3 inputs and 1 output",
                              "GatedRMSNorm requires typed input/output tensors",
                              "X, scale, gate, and Y must share one MLX float dtype"},
                             io)) {
    return *d;
  }
  const TensorInfo* x = &io.x;
  const TensorInfo* scale = &io.a;
  const TensorInfo* gate = &io.b;
  const TensorInfo* y = &io.y;
  // A scalar X starts out false, and the loop can only clear the flag, so one unknown or zero
  // dimension is enough to decline.
  bool static_positive = !x->shape.empty();
  for (int64_t d : x->shape) static_positive = static_positive && d >= 1;
  if (!static_positive) return ClaimDecision::decline("X must have a static positive shape");
  if (gate->shape != x->shape || y->shape != x->shape) {
    return ClaimDecision::decline("gate and Y must have the same shape as X");
  }
  // The positive test precedes the remainder so that C = 0 never becomes a division by zero. With
  // a last dimension of 64, C = 16 gives 4 groups per row, while C = 24 leaves 16 over and is
  // declined.
  if (scale->shape.size() != 1 || scale->shape[0] < 1 || x->shape.back() % scale->shape[0] != 0) {
    return ClaimDecision::decline(
        "scale must be [C] and X's last dimension must be a multiple of C");
  }
  std::string activation = node.string_attr("activation", "silu");
  if (gate_activation(activation) == GateActivation::kUnknown) {
    return ClaimDecision::decline(
        fmt::format("activation must be silu, swish or sigmoid, got {}", activation));
  }
  return ClaimDecision::claim();
}

// Splits the last axis into groups of C, divides each group by its root mean square, then
// multiplies by the per-channel scale and the activated gate. The work happens on an [n, C] view
// of the data and the original shape is restored at the end.
Status gated_rms_norm_op(TranslationContext& ctx, const NodeDesc& node) {
  KORVANE_ASSIGN(auto x, ctx.input(node, 0));
  KORVANE_ASSIGN(auto scale, ctx.input(node, 1));
  KORVANE_ASSIGN(auto gate, ctx.input(node, 2));
  std::vector<int32_t> shape = ctx.shape_of(x);
  // Groups of C along the last axis; anything else would mix elements across rows.
  if (scale.ndim() != 1 || scale.shape(0) < 1 || shape.empty() ||
      shape.back() % scale.shape(0) != 0 || ctx.shape_of(gate) != shape) {
    return fail("MLX: GatedRMSNorm scale must be [C] dividing X's last dimension, gate X's shape");
  }
  int32_t c = scale.shape(0);
  // X of [2,3,8] with C = 4 has 48 elements and becomes 12 rows of 4. Since C divides the last
  // dimension, no row straddles two rows of X.
  int32_t n = static_cast<int32_t>(x.size() / static_cast<size_t>(c));
  float eps = node.float_attr("epsilon", 1e-5f);
  std::string activation = str_attr(node, "activation", "silu");
  GateActivation act = gate_activation(activation);
  if (act == GateActivation::kUnknown) {
    return fail(fmt::format("MLX: GatedRMSNorm unsupported activation {}", activation));
  }
  KORVANE_ASSIGN(auto xf, ctx.astype(x, mx::float32));
  KORVANE_ASSIGN(xf, ctx.reshape(xf, {n, c}));
  KORVANE_ASSIGN(auto sq, ctx.mul(xf, xf));
  // Keeping the reduced axis leaves [n,1], which broadcasts over the C columns in the
  // multiplication below.
  KORVANE_ASSIGN(auto ms, ctx.emit([&](const mx::Stream& s) { return mx::mean(sq, 1, true, s); }));
  // Epsilon goes under the root, so with the default an all-zero group yields 0 instead of 0 times
  // infinity. Ignoring epsilon, the group [3,4] has mean square 12.5 and becomes about [0.849,
  // 1.131].
  KORVANE_ASSIGN(auto den, ctx.add(ms, ctx.scalar_f32(eps)));
  KORVANE_ASSIGN(auto r, ctx.unary(mx::rsqrt, den));
  KORVANE_ASSIGN(auto sf, ctx.astype(scale, mx::float32));
  KORVANE_ASSIGN(auto y, ctx.mul(xf, r));
  // scale has C entries and lines up with the columns, so the same factors are applied to every
  // group.
  KORVANE_ASSIGN(y, ctx.mul(y, sf));
  KORVANE_ASSIGN(auto g, ctx.astype(gate, mx::float32));
  // The gate takes the same [n, C] layout as X, which keeps each gate value paired with its own
  // element.
  KORVANE_ASSIGN(g, ctx.reshape(g, {n, c}));
  KORVANE_ASSIGN(auto sg, ctx.unary(mx::sigmoid, g));
  // SiLU is g * sigmoid(g), so it builds on the sigmoid already computed. A gate of 0 gives factor
  // 0 with SiLU but 0.5 with plain sigmoid.
  if (act == GateActivation::kSilu) {
    KORVANE_ASSIGN(sg, ctx.mul(g, sg));
  }
  KORVANE_ASSIGN(y, ctx.mul(y, sg));
  KORVANE_ASSIGN(y, ctx.astype(y, x.dtype()));
  KORVANE_ASSIGN(y, ctx.reshape(y, shape));
  return ctx.bind_output(node, 0, y);
}

}  // namespace korvane_ep::ssm

#include "ops/elementwise/predicates.h"

#include <fmt/format.h>

#include "bindings/element_types.h"
#include "engine/context.h"
#include "engine/plan.h"
#include "ops/elementwise/elementwise.h"
#include "registry/claim_io.h"
#include "registry/claim_steps.h"
#include "registry/node_view.h"

namespace korvane_ep::elementwise {

namespace {

// Floor-quotient Mod: every numeric type but DOUBLE.
bool is_floor_mod_type(int32_t t) {
  return is_numeric(t) && t != ONNX_TENSOR_ELEMENT_DATA_TYPE_DOUBLE;
}

std::optional<ClaimDecision> zero_or_one(const NodeView& node, const char* name) {
  int64_t v = node.int_attr(name, 1);
  if (static_cast<uint64_t>(v) > 1) {
    return ClaimDecision::decline(fmt::format("{} must be 0 or 1, got {}", name, v));
  }
  return std::nullopt;
}

// An attribute that is present and 0.
bool attr_off(const NodeDesc& node, const char* name) {
  auto it = node.int_attrs.find(name);
  return it != node.int_attrs.end() && it->second == 0;
}

// Floor-quotient remainder. An integer divisor of 0 traps in MLX, and so does
// the most negative value modulo -1: such divisors are replaced by 1, which
// gives 0 — exact for -1, and the value the ONNX reference gives for 0 (the CPU
// provider fails the run there).
Result<mx::array> floor_mod(TranslationContext& ctx, const mx::array& a, const mx::array& b) {
  if (!mx::issubdtype(b.dtype(), mx::integer)) return ctx.binary(mx::remainder, a, b);
  KORVANE_ASSIGN(auto zero, ctx.zeros_like(b));
  KORVANE_ASSIGN(auto bad, ctx.binary(mx::equal, b, zero));
  if (mx::issubdtype(b.dtype(), mx::signedinteger)) {
    KORVANE_ASSIGN(auto minus_one, ctx.astype(ctx.scalar_i32(-1), b.dtype()));
    KORVANE_ASSIGN(auto is_m1, ctx.binary(mx::equal, b, minus_one));
    KORVANE_ASSIGN(bad, ctx.binary(mx::logical_or, bad, is_m1));
  }
  KORVANE_ASSIGN(auto one, ctx.astype(ctx.scalar_i32(1), b.dtype()));
  KORVANE_ASSIGN(auto safe_b, ctx.where_(bad, one, b));
  KORVANE_ASSIGN(auto r, ctx.binary(mx::remainder, a, safe_b));
  // r broadcasts a against b; where() keeps that shape.
  return ctx.where_(bad, zero, r);
}

// Truncation-quotient remainder (C fmod) on floats: the remainder of the
// magnitudes, which MLX computes exactly (no sign adjustment applies to two
// non-negative operands), carrying the dividend's sign. Rebuilding it as
// a - trunc(a / b) * b instead goes wrong once the quotient outgrows the
// mantissa (1e8 fmod 3, 60000 fmod 7 in fp16) or the divisor is tiny.
// x fmod ±inf = x, inf fmod y and x fmod 0 are NaN, as std::fmod gives them.
Result<mx::array> trunc_mod(TranslationContext& ctx, const mx::array& a, const mx::array& b) {
  KORVANE_ASSIGN(auto abs_a, ctx.unary(mx::abs, a));
  KORVANE_ASSIGN(auto abs_b, ctx.unary(mx::abs, b));
  KORVANE_ASSIGN(auto r, ctx.binary(mx::remainder, abs_a, abs_b));
  KORVANE_ASSIGN(auto zero, ctx.zeros_like(r));
  KORVANE_ASSIGN(auto neg_a, ctx.binary(mx::less, a, zero));
  KORVANE_ASSIGN(auto neg_r, ctx.unary(mx::negative, r));
  KORVANE_ASSIGN(auto signed_r, ctx.where_(neg_a, neg_r, r));
  // A zero result keeps the dividend's sign (-0 for -5 fmod 5 and -0 fmod 2).
  KORVANE_ASSIGN(auto is_zero, ctx.binary(mx::equal, r, zero));
  KORVANE_ASSIGN(auto signed_zero, ctx.binary(mx::multiply, a, zero));
  return ctx.where_(is_zero, signed_zero, signed_r);
}

}  // namespace

ClaimDecision float_predicate_claim(const NodeView& node) {
  UnaryIo io;
  if (auto d = read_unary_io(node, io)) return *d;
  if (!is_mlx_float(io.x.elem_type) || io.y.elem_type != ONNX_TENSOR_ELEMENT_DATA_TYPE_BOOL) {
    return ClaimDecision::decline("input must be fp32/fp16/bf16 and output must be bool");
  }
  if (io.x.shape != io.y.shape) {
    return ClaimDecision::decline(fmt::format(decline_text::kOutputShapeIsInputShape,
                                              format_shape(io.y.shape), format_shape(io.x.shape)));
  }
  return ClaimDecision::claim();
}

ClaimDecision is_inf_claim(const NodeView& node) {
  ClaimDecision base = float_predicate_claim(node);
  if (base.declined()) return base;
  if (auto d = zero_or_one(node, "detect_negative")) return *d;
  if (auto d = zero_or_one(node, "detect_positive")) return *d;
  return ClaimDecision::claim();
}

ClaimDecision mod_claim(const NodeView& node) {
  BinaryIo io;
  if (auto d = read_binary_io(node, io)) return *d;
  if (auto d = one_dtype_decline(io)) return *d;
  const TensorInfo& a = io.a;
  const TensorInfo& b = io.b;
  ClaimDecision shapes = broadcast_claim(a, b);
  if (shapes.declined()) return shapes;
  int64_t fmod = node.int_attr("fmod", 0);
  if (static_cast<uint64_t>(fmod) > 1) {
    return ClaimDecision::decline(
        fmt::format("fmod must be 0 (floor quotient) or 1 (truncation quotient), got {}", fmod));
  }
  int32_t t = a.elem_type;
  if (fmod == 1) {
    if (!is_mlx_float_or_double(t)) {
      return ClaimDecision::decline(fmt::format(
          "fmod=1 (C fmod) is float-only; integer dtype {} stays on CPU", ort_dtype_name(t)));
    }
  } else if (!is_floor_mod_type(t)) {
    return ClaimDecision::decline(fmt::format("dtype {} not supported for Mod", ort_dtype_name(t)));
  }
  return ClaimDecision::claim();
}

Status is_nan_op(TranslationContext& ctx, const NodeDesc& node) {
  return lower_unary(ctx, node, mx::isnan);
}

Status is_inf_op(TranslationContext& ctx, const NodeDesc& node) {
  KORVANE_ASSIGN(auto x, ctx.input(node, 0));
  bool negative = !attr_off(node, "detect_negative");
  bool positive = !attr_off(node, "detect_positive");
  KORVANE_ASSIGN(auto i, ctx.unary(mx::isinf, x));
  mx::array y = i;
  if (!negative || !positive) {
    KORVANE_ASSIGN(auto z, ctx.zeros_like(x));
    if (!negative && !positive) {
      KORVANE_ASSIGN(y, ctx.binary(mx::not_equal, z, z));
    } else {
      KORVANE_ASSIGN(auto s, ctx.binary(positive ? mx::greater : mx::less, x, z));
      KORVANE_ASSIGN(y, ctx.binary(mx::logical_and, i, s));
    }
  }
  return ctx.bind_output(node, 0, y);
}

Status mod_op(TranslationContext& ctx, const NodeDesc& node) {
  KORVANE_ASSIGN(auto a, ctx.input(node, 0));
  KORVANE_ASSIGN(auto b, ctx.input(node, 1));
  auto it = node.int_attrs.find("fmod");
  bool truncating = it != node.int_attrs.end() && it->second != 0;
  KORVANE_ASSIGN(auto r, truncating ? trunc_mod(ctx, a, b) : floor_mod(ctx, a, b));
  KORVANE_ASSIGN(mx::Dtype to, ctx.output_dtype(node, 0));
  KORVANE_ASSIGN(auto y, ctx.astype(r, to));
  return ctx.bind_output(node, 0, y);
}

}  // namespace korvane_ep::elementwise

// Unary math, division and power, parametric activations, the GELU family and
// SwiGLU, Clip and PRelu. Its rows come third in the registry.
#pragma once

#include <vector>

#include "bindings/mlx.h"
#include "engine/context.h"
#include "lib/result.h"
#include "registry/registry.h"

namespace korvane_ep::math {

// Appends the module's rows in table order.
void register_ops(std::vector<RegisteredOp>& rows);

// One input and one output of one element type: the MLX float set, plus
// DOUBLE and the signed integers when the flags allow them.
ClaimDecision unary_same_type_claim(const NodeView& node, bool allow_signed, bool allow_double);
// The MLX float set only: the MLX function is not exact in float64.
ClaimDecision float_unary_claim(const NodeView& node);
// The MLX float set plus DOUBLE.
ClaimDecision float_or_double_unary_claim(const NodeView& node);
// The MLX float set plus DOUBLE, and the signed integers.
ClaimDecision signed_numeric_unary_claim(const NodeView& node);

// x times the float attribute "alpha"; x itself (no multiply) when the
// attribute is absent or exactly 1.
Result<mx::array> scale_by_alpha(TranslationContext& ctx, const NodeDesc& node, const mx::array& x);
// r cast to output 0's ONNX element type, bound to output 0.
Status bind_as_out(TranslationContext& ctx, const NodeDesc& node, const mx::array& r);

}  // namespace korvane_ep::math

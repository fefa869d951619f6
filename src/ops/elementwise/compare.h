// Comparison, logical and bitwise operators and BitShift of the element-wise
// module. Each lowers to one MLX call; the claims decide the element types.
#pragma once

#include "lib/result.h"
#include "registry/registry.h"

namespace korvane_ep::elementwise {

ClaimDecision comparison_claim(const NodeView& node, bool admit_bool);
ClaimDecision equal_claim(const NodeView& node);
ClaimDecision ordered_comparison_claim(const NodeView& node);  // Greater, Less, ...OrEqual
ClaimDecision logical_binary_claim(const NodeView& node);  // And, Or, Xor
ClaimDecision not_claim(const NodeView& node);
ClaimDecision bitwise_binary_claim(const NodeView& node);  // BitwiseAnd, BitwiseOr, BitwiseXor
ClaimDecision bitwise_not_claim(const NodeView& node);
ClaimDecision bitshift_claim(const NodeView& node);

Status equal_op(TranslationContext& ctx, const NodeDesc& node);
Status greater_op(TranslationContext& ctx, const NodeDesc& node);
Status less_op(TranslationContext& ctx, const NodeDesc& node);
Status greater_equal_op(TranslationContext& ctx, const NodeDesc& node);
Status less_equal_op(TranslationContext& ctx, const NodeDesc& node);
Status and_op(TranslationContext& ctx, const NodeDesc& node);
Status or_op(TranslationContext& ctx, const NodeDesc& node);
Status xor_op(TranslationContext& ctx, const NodeDesc& node);
Status not_op(TranslationContext& ctx, const NodeDesc& node);
Status bitwise_and_op(TranslationContext& ctx, const NodeDesc& node);
Status bitwise_or_op(TranslationContext& ctx, const NodeDesc& node);
Status bitwise_xor_op(TranslationContext& ctx, const NodeDesc& node);
Status bitwise_not_op(TranslationContext& ctx, const NodeDesc& node);
Status bitshift_op(TranslationContext& ctx, const NodeDesc& node);

}  // namespace korvane_ep::elementwise

// IsInf, IsNaN and Mod of the element-wise module.
#pragma once

#include "lib/result.h"
#include "registry/registry.h"

namespace korvane_ep::elementwise {

// One float input, one bool output of the same shape (IsNaN; first half of IsInf).
ClaimDecision float_predicate_claim(const NodeView& node);
ClaimDecision is_inf_claim(const NodeView& node);
ClaimDecision mod_claim(const NodeView& node);

Status is_inf_op(TranslationContext& ctx, const NodeDesc& node);
Status is_nan_op(TranslationContext& ctx, const NodeDesc& node);
// Integer divisors of 0 give 0 (and x mod -1 is always 0): MLX's integer
// remainder would trap on them.
Status mod_op(TranslationContext& ctx, const NodeDesc& node);

}  // namespace korvane_ep::elementwise

// Linear attention and the state-space operators: LinearAttention,
// CausalConvWithState, TensorScatter and the gate helpers around them.
#pragma once

#include <string>
#include <vector>

#include "bindings/mlx.h"
#include "engine/context.h"
#include "lib/result.h"
#include "registry/registry.h"

namespace korvane_ep::ssm {

// Decline texts shared by the family's claims.
inline constexpr const char kStateWindowRange[] = "state_window must be in [0,8], got {}";

// Appends the module's rows in table order.
void register_ops(std::vector<RegisteredOp>& rows);

// The node's string attribute, or dflt.
std::string str_attr(const NodeDesc& node, const std::string& name, const std::string& dflt);


// ---- LinearAttention ------------------------------------------------------------------

// "gated" and "gated_delta" decay the state; "delta" and "gated_delta" take beta.
bool rule_uses_decay(const std::string& rule);
bool rule_uses_beta(const std::string& rule);

ClaimDecision linear_attention_common_claim(const NodeView& node, bool standard);
ClaimDecision linear_attention_claim(const NodeView& node);
ClaimDecision linear_attention_standard_claim(const NodeView& node);
Status linear_attention_op(TranslationContext& ctx, const NodeDesc& node);

// ---- CausalConvWithState and TensorScatter --------------------------------------------

ClaimDecision causal_conv_claim(const NodeView& node);
Status causal_conv_op(TranslationContext& ctx, const NodeDesc& node);

ClaimDecision tensor_scatter_claim(const NodeView& node);
Status tensor_scatter_op(TranslationContext& ctx, const NodeDesc& node);

// ---- Gate helpers ---------------------------------------------------------------------

ClaimDecision gated_add_claim(const NodeView& node);
Status gated_add_op(TranslationContext& ctx, const NodeDesc& node);
ClaimDecision linear_attention_gate_claim(const NodeView& node);
Status linear_attention_gate_op(TranslationContext& ctx, const NodeDesc& node);
ClaimDecision gated_rms_norm_claim(const NodeView& node);
Status gated_rms_norm_op(TranslationContext& ctx, const NodeDesc& node);

}  // namespace korvane_ep::ssm

// Sigmoid, Softmax and LogSoftmax of the element-wise module (MLX float set).
#pragma once

#include "lib/result.h"
#include "registry/registry.h"

namespace korvane_ep::elementwise {

// One float input and one output of the same float type.
ClaimDecision float_unary_claim_inner(const NodeView& node);
ClaimDecision sigmoid_claim(const NodeView& node);
ClaimDecision softmax_claim(const NodeView& node);
ClaimDecision log_softmax_claim(const NodeView& node);

Status sigmoid_op(TranslationContext& ctx, const NodeDesc& node);
Status softmax_op(TranslationContext& ctx, const NodeDesc& node);
Status log_softmax_op(TranslationContext& ctx, const NodeDesc& node);

}  // namespace korvane_ep::elementwise

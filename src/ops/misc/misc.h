// Constant, TfIdfVectorizer, OneHot, Trilu, Scatter, Det, NonZero, Unique, the
// Optional operators and the two losses.
#pragma once

#include <vector>

#include "registry/registry.h"

namespace korvane_ep::misc {

// Appends the module's rows in table order.
void register_ops(std::vector<RegisteredOp>& rows);

// constant.cpp
ClaimDecision constant_claim(const NodeView& node);
Status constant_op(TranslationContext& ctx, const NodeDesc& node);

// tensor_ops.cpp
ClaimDecision one_hot_claim(const NodeView& node);
Status one_hot_op(TranslationContext& ctx, const NodeDesc& node);
ClaimDecision trilu_claim(const NodeView& node);
Status trilu_op(TranslationContext& ctx, const NodeDesc& node);
ClaimDecision scatter_claim(const NodeView& node);
Status scatter_op(TranslationContext& ctx, const NodeDesc& node);

// loss.cpp
ClaimDecision nll_loss_claim(const NodeView& node);
Status nll_loss_op(TranslationContext& ctx, const NodeDesc& node);
ClaimDecision sce_loss_claim(const NodeView& node);
Status sce_loss_op(TranslationContext& ctx, const NodeDesc& node);

}  // namespace korvane_ep::misc

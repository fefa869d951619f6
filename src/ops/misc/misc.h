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

// tfidf.cpp
ClaimDecision tfidf_claim(const NodeView& node);
Status tfidf_op(TranslationContext& ctx, const NodeDesc& node);

// tensor_ops.cpp
ClaimDecision one_hot_claim(const NodeView& node);
Status one_hot_op(TranslationContext& ctx, const NodeDesc& node);
ClaimDecision trilu_claim(const NodeView& node);
Status trilu_op(TranslationContext& ctx, const NodeDesc& node);
ClaimDecision scatter_claim(const NodeView& node);
Status scatter_op(TranslationContext& ctx, const NodeDesc& node);

// host_ops.cpp: computed on the host after one evaluation of the input.
ClaimDecision det_claim(const NodeView& node);
Status det_op(TranslationContext& ctx, const NodeDesc& node);
ClaimDecision nonzero_claim(const NodeView& node);
Status nonzero_op(TranslationContext& ctx, const NodeDesc& node);

// unique.cpp: grouped on the host after one evaluation of the input.
ClaimDecision unique_claim(const NodeView& node);
Status unique_op(TranslationContext& ctx, const NodeDesc& node);

// optional.cpp
ClaimDecision optional_claim(const NodeView& node);
Status container_output_op(TranslationContext& ctx, const NodeDesc& node);
ClaimDecision optional_has_element_claim(const NodeView& node);
Status optional_has_element_op(TranslationContext& ctx, const NodeDesc& node);
ClaimDecision optional_get_element_claim(const NodeView& node);
Status optional_get_element_op(TranslationContext& ctx, const NodeDesc& node);

// loss.cpp
ClaimDecision nll_loss_claim(const NodeView& node);
Status nll_loss_op(TranslationContext& ctx, const NodeDesc& node);
ClaimDecision sce_loss_claim(const NodeView& node);
Status sce_loss_op(TranslationContext& ctx, const NodeDesc& node);

}  // namespace korvane_ep::misc

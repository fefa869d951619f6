// Dropout in its inference form and MeanVarianceNormalization. The module has
// no registration operation: the registry builder pushes both rows itself.
#pragma once

#include "lib/result.h"
#include "registry/registry.h"

namespace korvane_ep::stragglers {

// Claimed only when the node is known to run in inference form: no
// training_mode, or a constant false one, or a constant ratio of 0.
ClaimDecision dropout_claim(const NodeView& node);
ClaimDecision mean_variance_normalization_claim(const NodeView& node);

// Binds the input itself to output 0 and an all-true mask to output 1.
Status dropout_op(TranslationContext& ctx, const NodeDesc& node);
// (x - mean) / (sqrt(mean((x - mean)^2)) + 1e-9); fp16 and bf16 in float32.
Status mean_variance_normalization_op(TranslationContext& ctx, const NodeDesc& node);

}  // namespace korvane_ep::stragglers

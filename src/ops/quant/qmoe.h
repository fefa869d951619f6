// QMoE: a mixture-of-experts feed-forward layer over symmetric 4- or 8-bit
// expert weights, evaluated densely (every expert for every token) and mixed
// with top-k router weights.
#pragma once

#include <cstdint>
#include <string>

#include "engine/context.h"
#include "lib/result.h"
#include "registry/registry.h"

namespace korvane_ep::quant {

ClaimDecision qmoe_claim(const NodeView& node);
Status qmoe_op(TranslationContext& ctx, const NodeDesc& node);

// Router logits [T, E] as float32 mixing weights: softmax over each row's k
// largest logits, exactly k per row (ties go to the higher expert index, as
// ONNX Runtime's CPU kernel picks them), 0 for every other expert.
Result<mx::array> qmoe_router_weights(TranslationContext& ctx, const mx::array& logits, int32_t k);
// Expert weights of inputs w_index/s_index as [E, N, K] in the compute type.
Result<mx::array> qmoe_dequant(TranslationContext& ctx, const NodeDesc& node, size_t w_index,
                               size_t s_index, int32_t e, int32_t n, int32_t k, int32_t bits,
                               int64_t block_size, mx::Dtype ct);
Result<mx::array> qmoe_activation(TranslationContext& ctx, const mx::array& x,
                                  const std::string& name, mx::Dtype ct);
Result<mx::array> qmoe_swiglu(TranslationContext& ctx, const mx::array& gate,
                              const mx::array& linear, mx::Dtype ct, float alpha, float beta,
                              float limit);

}  // namespace korvane_ep::quant

// Cast, CastLike and BitCast of the element-wise module. Value conversions
// are claimed only for type pairs whose results match ONNX Runtime's CPU
// provider bit for bit.
#pragma once

#include "lib/result.h"
#include "registry/registry.h"

namespace korvane_ep::elementwise {

// Whether (from, to) is a conversion known to match the CPU provider.
bool verified_conversion(int32_t from, int32_t to);

ClaimDecision cast_claim(const NodeView& node);
ClaimDecision cast_like_claim(const NodeView& node);
ClaimDecision bit_cast_claim(const NodeView& node);

Status cast_op(TranslationContext& ctx, const NodeDesc& node);
Status cast_like_op(TranslationContext& ctx, const NodeDesc& node);
Status bit_cast_op(TranslationContext& ctx, const NodeDesc& node);

}  // namespace korvane_ep::elementwise

// Layer, RMS, skip, instance, group, batch, Lp and local-response
// normalizations.
#pragma once

#include <cstdint>
#include <vector>

#include "bindings/mlx.h"
#include "engine/context.h"
#include "lib/result.h"
#include "registry/registry.h"

namespace korvane_ep::norm {

// Decline texts shared by the family's claims.
inline constexpr const char kInputMatchesXDtype[] = "input {} must match X dtype {}, got {}";

// Appends the module's rows in table order.
void register_norm(std::vector<RegisteredOp>& rows);

// ---- Shared steps ---------------------------------------------------------------------

// The float attribute "epsilon", or dflt.
float epsilon(const NodeDesc& node, float dflt);
// A per-channel vector reshaped to broadcast over [N, C, ...] of rank r.
Result<mx::array> channel_broadcast(TranslationContext& ctx, const mx::array& a, size_t r,
                                    int32_t c);
// The type statistics are formed in: float32 for half-precision inputs.
mx::Dtype stat_dtype(mx::Dtype dt);
// Mean and biased variance over axes, by two passes: the variance is the mean
// of squared deviations, never negative and exact for constant groups.
struct Moments {
  mx::array mean;
  mx::array var;
};
Result<Moments> moments(TranslationContext& ctx, const mx::array& x, const std::vector<int>& axes);

// ---- Last-axis normalizations (fast kernels) ---------------------------------------

ClaimDecision layer_norm_claim(const NodeView& node);
ClaimDecision rms_norm_claim(const NodeView& node);
ClaimDecision simplified_layer_norm_claim(const NodeView& node);
ClaimDecision skip_layer_norm_claim(const NodeView& node);
ClaimDecision skip_rms_norm_claim(const NodeView& node);
Status layer_norm_op(TranslationContext& ctx, const NodeDesc& node);
Status rms_norm_op(TranslationContext& ctx, const NodeDesc& node);
Status simplified_layer_norm_op(TranslationContext& ctx, const NodeDesc& node);
Status skip_layer_norm_op(TranslationContext& ctx, const NodeDesc& node);
Status skip_rms_norm_op(TranslationContext& ctx, const NodeDesc& node);

// ---- Channel normalizations --------------------------------------------------------

ClaimDecision instance_norm_claim(const NodeView& node);
ClaimDecision group_norm_claim(const NodeView& node);
ClaimDecision batch_norm_claim(const NodeView& node);
Status instance_norm_op(TranslationContext& ctx, const NodeDesc& node);
Status group_norm_op(TranslationContext& ctx, const NodeDesc& node);
Status batch_norm_op(TranslationContext& ctx, const NodeDesc& node);

// ---- Lp normalization and LRN ---------------------------------------------------------

ClaimDecision lp_norm_claim(const NodeView& node);
ClaimDecision lrn_claim(const NodeView& node);
Status lp_norm_op(TranslationContext& ctx, const NodeDesc& node);
Status lrn_op(TranslationContext& ctx, const NodeDesc& node);
// Channels [start, stop) of an [N, C, ...] array.
Result<mx::array> slice_channel(TranslationContext& ctx, const mx::array& a, int32_t start,
                                int32_t stop);

}  // namespace korvane_ep::norm

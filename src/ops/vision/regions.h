// Pieces shared by the two region-pooling operators, RoiAlign and MaxRoiPool.
#pragma once

#include <cstdint>
#include <optional>

#include "bindings/mlx.h"
#include "engine/context.h"
#include "engine/plan.h"
#include "lib/result.h"
#include "registry/registry.h"

namespace korvane_ep::vision {

// The claims' shape checks: X static [N, C, H, W], rois [R, columns] with R known.
std::optional<ClaimDecision> region_shapes_decline(const TensorInfo& x, const TensorInfo& rois,
                                                   int64_t columns);

// X and the region table of a lowering, both float32, X contiguous.
struct RegionInputs {
  mx::array x, rois;
  int32_t n, c, h, w, r;
};
// Inputs 0 and 1; fails unless X is [N, C, H, W] and rois [R, columns].
Result<RegionInputs> region_inputs(TranslationContext& ctx, const NodeDesc& node, int32_t columns);

// Column k of the first r rows of the region table times scale: [r].
Result<mx::array> roi_scaled_column(TranslationContext& ctx, const mx::array& rois, int32_t r,
                                    int32_t k, float scale);

}  // namespace korvane_ep::vision

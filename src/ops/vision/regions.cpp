/*
 * Checks and loads the image batch and region table for region pooling. One function vets the
 * static shapes while claiming, the next fetches and casts the real arrays, and the last extracts
 * scaled coordinate columns from the table.
 */
#include "ops/vision/regions.h"

#include <fmt/format.h>

#include <algorithm>

#include "ops/vision/helpers.h"

namespace korvane_ep::vision {

std::optional<ClaimDecision> region_shapes_decline(const TensorInfo& x, const TensorInfo& rois,
                                                   int64_t columns) {
  const auto& xs = x.shape;
  // A negative dimension counts as unknown and declines, while zero passes, so an empty image
  // batch or a table with R = 0 can still be claimed.
  if (xs.size() != 4 || std::any_of(xs.begin(), xs.end(), [](int64_t d) { return d < 0; })) {
    return ClaimDecision::decline(
        fmt::format("input must have static rank-4 shape, got {}", format_shape(xs)));
  }
  const auto& rs = rois.shape;
  if (rs.size() != 2 || rs[1] != columns || rs[0] < 0) {
    return ClaimDecision::decline(
        fmt::format("rois must have static shape [R,{}], got {}", columns, format_shape(rs)));
  }
  return std::nullopt;
}

Result<RegionInputs> region_inputs(TranslationContext& ctx, const NodeDesc& node, int32_t columns) {
  KORVANE_ASSIGN(auto x_in, ctx.input(node, 0));
  KORVANE_ASSIGN(auto rois_in, ctx.input(node, 1));
  if (x_in.ndim() != 4 || rois_in.ndim() != 2 || rois_in.shape(1) != columns) {
    return fail(
        fmt::format("MLX: {} needs X [N, C, H, W] and rois [R, {}]", node.op_type, columns));
  }
  KORVANE_ASSIGN(auto xc, ctx.contiguous(x_in));
  KORVANE_ASSIGN(auto x, ctx.astype(xc, mx::float32));
  KORVANE_ASSIGN(auto rois, ctx.astype(rois_in, mx::float32));
  return RegionInputs{x, rois, x.shape(0), x.shape(1), x.shape(2), x.shape(3), rois.shape(0)};
}

Result<mx::array> roi_scaled_column(TranslationContext& ctx, const mx::array& rois, int32_t r,
                                    int32_t k, float scale) {
  // The half-open range k to k + 1 keeps the column as [r, 1], which the reshape flattens. With
  // scale 0.5, a column [8, 20] becomes [4, 10].
  KORVANE_ASSIGN(auto col, slice(ctx, rois, {0, k}, {r, k + 1}));
  KORVANE_ASSIGN(auto v, ctx.reshape(col, {r}));
  return ctx.mul(v, ctx.scalar_f32(scale));
}

}  // namespace korvane_ep::vision

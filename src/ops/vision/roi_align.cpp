// RoiAlign: every region pooled into an output_height x output_width grid of
// bins, each the average (or maximum) of s x s bilinear samples. All samples
// of all regions are built at once; their four corners are gathered with flat
// indices into the region's image.
#include <fmt/format.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "bindings/element_types.h"
#include "engine/context.h"
#include "engine/index_safety.h"
#include "engine/plan.h"
#include "ops/vision/helpers.h"
#include "ops/vision/regions.h"
#include "ops/vision/vision.h"
#include "registry/claim_io.h"
#include "registry/claim_steps.h"

namespace korvane_ep::vision {

namespace {

// RoiAlign before version 16 has no coordinate_transformation_mode and pools
// as "output_half_pixel" does; "half_pixel" is the default from 16 on.
const char* default_transformation(int32_t since_version) {
  return since_version < 16 ? "output_half_pixel" : "half_pixel";
}

// The sizes of one translation, checked to fit MLX's 32-bit shapes.
struct AlignSizes {
  int32_t oh, ow, s, k;
};

Result<AlignSizes> align_sizes(const NodeDesc& node, int64_t r, int64_t c) {
  int64_t oh = node.int_attr("output_height", 1);
  int64_t ow = node.int_attr("output_width", 1);
  int64_t s = node.int_attr("sampling_ratio", 0);
  if (s < 1) return fail(fmt::format("MLX: RoiAlign sampling_ratio must be positive, got {}", s));
  KORVANE_ASSIGN(int32_t oh32, index_safety::shape_dim(oh));
  KORVANE_ASSIGN(int32_t ow32, index_safety::shape_dim(ow));
  KORVANE_ASSIGN(int32_t s32, index_safety::shape_dim(s));
  // Each factor fits 31 bits, so every partial product below fits 64 bits
  // as long as the running product was checked first.
  KORVANE_ASSIGN(int32_t bins, index_safety::shape_dim(int64_t{oh32} * ow32));
  KORVANE_ASSIGN(int32_t samples, index_safety::shape_dim(int64_t{s32} * s32));
  KORVANE_ASSIGN(int32_t k, index_safety::shape_dim(int64_t{bins} * samples));
  KORVANE_ASSIGN(int32_t r32, index_safety::shape_dim(r));
  KORVANE_ASSIGN(int32_t c32, index_safety::shape_dim(c));
  KORVANE_TRY(index_safety::require_allocatable({r32, c32, k}, sizeof(float), "RoiAlign samples"));
  return AlignSizes{oh32, ow32, s32, k};
}

// Column k of the region table, scaled and shifted: [R].
Result<mx::array> corner(TranslationContext& ctx, const mx::array& rois, int32_t r, int32_t k,
                         float scale, float offset) {
  KORVANE_ASSIGN(auto scaled, roi_scaled_column(ctx, rois, r, k, scale));
  return ctx.sub(scaled, ctx.scalar_f32(offset));
}

// Sample positions along one axis, broadcast to [R, K] in the order output
// row, output column, sample row, sample column:
//   start + p * bin + ((i + 0.5) / s) * bin
Result<mx::array> sample_axis(TranslationContext& ctx, const mx::array& start, const mx::array& bin,
                              int32_t bins, int32_t s, bool rows, const std::vector<int32_t>& full,
                              int32_t r, int32_t k) {
  KORVANE_ASSIGN(auto st, ctx.reshape(start, {r, 1, 1, 1, 1}));
  KORVANE_ASSIGN(auto b, ctx.reshape(bin, {r, 1, 1, 1, 1}));
  KORVANE_ASSIGN(auto p0, arange(ctx, bins));
  KORVANE_ASSIGN(auto p, ctx.reshape(p0, rows ? std::vector<int32_t>{1, bins, 1, 1, 1}
                                              : std::vector<int32_t>{1, 1, bins, 1, 1}));
  KORVANE_ASSIGN(auto i0, arange(ctx, s));
  KORVANE_ASSIGN(auto i, ctx.reshape(i0, rows ? std::vector<int32_t>{1, 1, 1, s, 1}
                                              : std::vector<int32_t>{1, 1, 1, 1, s}));
  KORVANE_ASSIGN(auto pb, ctx.mul(p, b));
  KORVANE_ASSIGN(auto base, ctx.add(st, pb));
  KORVANE_ASSIGN(auto ih, ctx.add(i, ctx.scalar_f32(0.5f)));
  KORVANE_ASSIGN(auto frac, ctx.binary(mx::divide, ih, ctx.scalar_f32(static_cast<float>(s))));
  KORVANE_ASSIGN(auto step, ctx.mul(frac, b));
  KORVANE_ASSIGN(auto pos, ctx.add(base, step));
  KORVANE_ASSIGN(auto wide, broadcast_to(ctx, pos, full));
  return ctx.reshape(wide, {r, k});
}

// The four bilinear corners of every sample: flat pixel indices and weights.
struct Corners {
  mx::array idx[4];
  mx::array w[4];
};

Result<Corners> bilinear_corners(TranslationContext& ctx, const mx::array& ys, const mx::array& xs,
                                 int32_t h, int32_t w) {
  // A sample counts when -1 <= y <= H and -1 <= x <= W; outside, its weights are 0.
  KORVANE_ASSIGN(auto vy, in_range_mask(ctx, ys, -1.0f, static_cast<float>(h)));
  KORVANE_ASSIGN(auto vx, in_range_mask(ctx, xs, -1.0f, static_cast<float>(w)));
  KORVANE_ASSIGN(auto valid, ctx.mul(vy, vx));
  KORVANE_ASSIGN(auto yc, clip(ctx, ys, static_cast<float>(h - 1)));
  KORVANE_ASSIGN(auto xc, clip(ctx, xs, static_cast<float>(w - 1)));
  KORVANE_ASSIGN(auto y0, ctx.unary(mx::floor, yc));
  KORVANE_ASSIGN(auto x0, ctx.unary(mx::floor, xc));
  KORVANE_ASSIGN(auto y0p, ctx.add(y0, ctx.scalar_f32(1.0f)));
  KORVANE_ASSIGN(auto x0p, ctx.add(x0, ctx.scalar_f32(1.0f)));
  KORVANE_ASSIGN(auto y1, clip(ctx, y0p, static_cast<float>(h - 1)));
  KORVANE_ASSIGN(auto x1, clip(ctx, x0p, static_cast<float>(w - 1)));
  KORVANE_ASSIGN(auto ly, ctx.sub(yc, y0));
  KORVANE_ASSIGN(auto lx, ctx.sub(xc, x0));
  KORVANE_ASSIGN(auto hy, ctx.sub(ctx.scalar_f32(1.0f), ly));
  KORVANE_ASSIGN(auto hx, ctx.sub(ctx.scalar_f32(1.0f), lx));

  const mx::array* yv[4] = {&y0, &y0, &y1, &y1};
  const mx::array* xv[4] = {&x0, &x1, &x0, &x1};
  const mx::array* wy[4] = {&hy, &hy, &ly, &ly};
  const mx::array* wx[4] = {&hx, &lx, &hx, &lx};
  auto wide = ctx.scalar_i32(w);
  std::vector<mx::array> idx, wt;
  for (int q = 0; q < 4; ++q) {
    KORVANE_ASSIGN(auto yi, ctx.astype(*yv[q], mx::int32));
    KORVANE_ASSIGN(auto xi, ctx.astype(*xv[q], mx::int32));
    KORVANE_ASSIGN(auto row, ctx.mul(yi, wide));
    KORVANE_ASSIGN(auto flat, ctx.add(row, xi));
    // A NaN coordinate casts to an arbitrary integer; the clamp keeps the
    // gather inside the image (the sample's weight is NaN then, not a read).
    KORVANE_ASSIGN(auto safe, index_safety::clamp_for_read(ctx, flat, int64_t{h} * w));
    KORVANE_ASSIGN(auto ww, ctx.mul(*wy[q], *wx[q]));
    KORVANE_ASSIGN(auto wv, ctx.mul(ww, valid));
    idx.push_back(safe);
    wt.push_back(wv);
  }
  return Corners{{idx[0], idx[1], idx[2], idx[3]}, {wt[0], wt[1], wt[2], wt[3]}};
}

}  // namespace

ClaimDecision roi_align_claim(const NodeView& node) {
  ClaimIo io;
  if (auto d = read_claim_io(node, {3, 3, 1, 1}, "expects 3 inputs and 1 output", {0, 1, 2}, {0},
                             decline_text::kAnInputOrTheOutputInfo, io)) {
    return *d;
  }
  const TensorInfo &x = io.in[0], &rois = io.in[1], &bi = io.in[2], &y = io.out[0];
  if (!is_mlx_float(x.elem_type) || y.elem_type != x.elem_type || !is_mlx_float(rois.elem_type) ||
      !is_int_index(bi.elem_type)) {
    return ClaimDecision::decline(fmt::format(
        "input/output must share one float dtype, rois must be float, and batch_indices "
        "int32/int64; got {} / {} / {} -> {}",
        ort_dtype_name(x.elem_type), ort_dtype_name(rois.elem_type), ort_dtype_name(bi.elem_type),
        ort_dtype_name(y.elem_type)));
  }
  if (auto d = region_shapes_decline(x, rois, 4)) return *d;
  if (bi.shape.size() != 1 || bi.shape[0] < 0) {
    return ClaimDecision::decline(
        fmt::format("batch_indices must have static rank-1 shape, got {}", format_shape(bi.shape)));
  }
  int64_t ratio = node.int_attr("sampling_ratio", 0);
  if (ratio < 1) {
    return ClaimDecision::decline(fmt::format("sampling_ratio must be positive, got {}", ratio));
  }
  std::string mode = node.string_attr("mode", "avg");
  if (mode != "avg" && mode != "max") {
    return ClaimDecision::decline(
        fmt::format("mode must be \"avg\" or \"max\", got {}", quoted_text(mode, NulEscape::Zero)));
  }
  std::string ctm = node.string_attr("coordinate_transformation_mode",
                                     default_transformation(node.since_version()));
  if (ctm != "half_pixel" && ctm != "output_half_pixel") {
    return ClaimDecision::decline(fmt::format(
        "coordinate_transformation_mode must be \"half_pixel\" or \"output_half_pixel\", got {}",
        quoted_text(ctm, NulEscape::Zero)));
  }
  return ClaimDecision::claim();
}

namespace {

// The weighted corner values [r, c, bins * samples] of each bin pooled to
// [r, c, bins]: their maximum, or their mean over the bin's samples.
Result<mx::array> pool_bins(TranslationContext& ctx, const std::vector<mx::array>& vals,
                            bool max_mode, int32_t r, int32_t c, const AlignSizes& sz) {
  const int32_t bins = sz.oh * sz.ow;
  const int32_t per_bin = sz.s * sz.s;
  if (max_mode) {
    // The maximum of the weighted corner values, as the operator defines it.
    KORVANE_ASSIGN(auto m01, ctx.binary(mx::maximum, vals[0], vals[1]));
    KORVANE_ASSIGN(auto m23, ctx.binary(mx::maximum, vals[2], vals[3]));
    KORVANE_ASSIGN(auto m, ctx.binary(mx::maximum, m01, m23));
    KORVANE_ASSIGN(auto mb, ctx.reshape(m, {r, c, bins, per_bin}));
    return max_axis(ctx, mb, 3);
  }
  KORVANE_ASSIGN(auto s01, ctx.add(vals[0], vals[1]));
  KORVANE_ASSIGN(auto s23, ctx.add(vals[2], vals[3]));
  KORVANE_ASSIGN(auto sum, ctx.add(s01, s23));
  KORVANE_ASSIGN(auto sb, ctx.reshape(sum, {r, c, bins, per_bin}));
  KORVANE_ASSIGN(auto total, sum_axis(ctx, sb, 3));
  // Every sample of the bin counts, also one outside the image.
  return ctx.binary(mx::divide, total, ctx.scalar_f32(static_cast<float>(per_bin)));
}

}  // namespace

Status roi_align_op(TranslationContext& ctx, const NodeDesc& node) {
  KORVANE_ASSIGN(RegionInputs in, region_inputs(ctx, node, 4));
  KORVANE_ASSIGN(auto bi_in, ctx.input(node, 2));
  if (bi_in.ndim() != 1) return fail("MLX: RoiAlign needs batch_indices [R]");
  // Kept 64-bit until the clamp below, so a wide index never wraps into range.
  KORVANE_ASSIGN(auto bi, ctx.astype(bi_in, mx::int64));
  const mx::array& x = in.x;
  const mx::array& rois = in.rois;
  const int32_t n = in.n, c = in.c, h = in.h, w = in.w, r = in.r;
  if (bi.shape(0) != r) {
    return fail(fmt::format("MLX: RoiAlign has {} regions but {} batch indices", r, bi.shape(0)));
  }
  KORVANE_ASSIGN(AlignSizes sz, align_sizes(node, r, c));
  if (r > 0) {
    KORVANE_TRY(index_safety::require_readable_extent(n, "RoiAlign batch_indices"));
    KORVANE_TRY(index_safety::require_readable_extent(int64_t{h} * w, "RoiAlign samples"));
  }
  if (int64_t{h} * w > std::numeric_limits<int32_t>::max()) {
    return fail(fmt::format("MLX: RoiAlign image of {} x {} pixels exceeds 32-bit indexing", h, w));
  }

  const bool max_mode = node.string_attr("mode", "avg") == "max";
  const bool half_pixel =
      node.string_attr("coordinate_transformation_mode",
                       default_transformation(node.since_version)) == "half_pixel";
  const float scale = node.float_attr("spatial_scale", 1.0f);
  const float offset = half_pixel ? 0.5f : 0.0f;

  KORVANE_ASSIGN(auto x1, corner(ctx, rois, r, 0, scale, offset));
  KORVANE_ASSIGN(auto y1, corner(ctx, rois, r, 1, scale, offset));
  KORVANE_ASSIGN(auto x2, corner(ctx, rois, r, 2, scale, offset));
  KORVANE_ASSIGN(auto y2, corner(ctx, rois, r, 3, scale, offset));
  KORVANE_ASSIGN(auto roi_w, ctx.sub(x2, x1));
  KORVANE_ASSIGN(auto roi_h, ctx.sub(y2, y1));
  if (!half_pixel) {
    KORVANE_ASSIGN(roi_w, ctx.binary(mx::maximum, roi_w, ctx.scalar_f32(1.0f)));
    KORVANE_ASSIGN(roi_h, ctx.binary(mx::maximum, roi_h, ctx.scalar_f32(1.0f)));
  }
  KORVANE_ASSIGN(auto bin_w,
                 ctx.binary(mx::divide, roi_w, ctx.scalar_f32(static_cast<float>(sz.ow))));
  KORVANE_ASSIGN(auto bin_h,
                 ctx.binary(mx::divide, roi_h, ctx.scalar_f32(static_cast<float>(sz.oh))));

  const std::vector<int32_t> full{r, sz.oh, sz.ow, sz.s, sz.s};
  KORVANE_ASSIGN(auto ys, sample_axis(ctx, y1, bin_h, sz.oh, sz.s, true, full, r, sz.k));
  KORVANE_ASSIGN(auto xs, sample_axis(ctx, x1, bin_w, sz.ow, sz.s, false, full, r, sz.k));
  KORVANE_ASSIGN(Corners cs, bilinear_corners(ctx, ys, xs, h, w));

  // The image of every region; a batch index outside [0, N) fails the run
  // and is clamped meanwhile.
  KORVANE_TRY(index_safety::require_in_range(ctx, bi, 0, int64_t{n} - 1, "batch_indices"));
  KORVANE_ASSIGN(auto bsafe, index_safety::clamp_for_read(ctx, bi, n));
  KORVANE_ASSIGN(auto xg0, take_axis(ctx, x, bsafe, 0));
  KORVANE_ASSIGN(auto xg, ctx.reshape(xg0, {r, c, h * w}));

  std::vector<mx::array> vals;
  for (int q = 0; q < 4; ++q) {
    KORVANE_ASSIGN(auto i3, ctx.reshape(cs.idx[q], {r, 1, sz.k}));
    KORVANE_ASSIGN(auto ib, broadcast_to(ctx, i3, {r, c, sz.k}));
    KORVANE_ASSIGN(auto v, take_along_axis(ctx, xg, ib, 2));
    KORVANE_ASSIGN(auto w3, ctx.reshape(cs.w[q], {r, 1, sz.k}));
    KORVANE_ASSIGN(auto vw, ctx.mul(v, w3));
    vals.push_back(vw);
  }

  KORVANE_ASSIGN(auto pooled, pool_bins(ctx, vals, max_mode, r, c, sz));
  return bind_result(ctx, node, pooled, {r, c, sz.oh, sz.ow});
}

}  // namespace korvane_ep::vision

// MaxRoiPool: every region, its corners rounded to whole pixels, max-pooled
// into pooled_h x pooled_w bins. Bin windows are boolean masks over the pixel
// rows and columns; two masked maxima (rows, then columns) give the bins.
#include <fmt/format.h>

#include <cstdint>
#include <vector>

#include "bindings/element_types.h"
#include "engine/context.h"
#include "engine/index_safety.h"
#include "engine/plan.h"
#include "ops/vision/helpers.h"
#include "ops/vision/regions.h"
#include "ops/vision/vision.h"
#include "registry/claim_steps.h"

namespace korvane_ep::vision {

namespace {

// Stands in for pixels outside a window; never reaches a non-empty bin.
constexpr float kFill = -3.0e38f;

// Column k of the region table scaled and rounded half away from zero: [R].
Result<mx::array> rounded_corner(TranslationContext& ctx, const mx::array& rois, int32_t r,
                                 int32_t k, float scale) {
  KORVANE_ASSIGN(auto u, roi_scaled_column(ctx, rois, r, k, scale));
  KORVANE_ASSIGN(auto sign, ctx.unary(mx::sign, u));
  KORVANE_ASSIGN(auto mag, ctx.unary(mx::abs, u));
  KORVANE_ASSIGN(auto half_up, ctx.add(mag, ctx.scalar_f32(0.5f)));
  KORVANE_ASSIGN(auto fl, ctx.unary(mx::floor, half_up));
  return ctx.mul(sign, fl);
}

struct Window {
  mx::array lo, hi;  // [R, P], lo inclusive, hi exclusive, both in [0, limit]
};

// Bin windows along one axis: floor(p * bin) + start to ceil((p + 1) * bin) + start.
Result<Window> bin_windows(TranslationContext& ctx, const mx::array& start_in,
                           const mx::array& end_in, int32_t r, int32_t p, int32_t limit) {
  KORVANE_ASSIGN(auto extent, ctx.sub(end_in, start_in));
  KORVANE_ASSIGN(auto extent1, ctx.add(extent, ctx.scalar_f32(1.0f)));
  KORVANE_ASSIGN(auto size, ctx.binary(mx::maximum, extent1, ctx.scalar_f32(1.0f)));
  KORVANE_ASSIGN(auto bin0, ctx.binary(mx::divide, size, ctx.scalar_f32(static_cast<float>(p))));
  KORVANE_ASSIGN(auto bin, ctx.reshape(bin0, {r, 1}));
  KORVANE_ASSIGN(auto start, ctx.reshape(start_in, {r, 1}));
  KORVANE_ASSIGN(auto p0, arange(ctx, p));
  KORVANE_ASSIGN(auto pp, ctx.reshape(p0, {1, p}));
  KORVANE_ASSIGN(auto a, ctx.mul(pp, bin));
  KORVANE_ASSIGN(auto af, ctx.unary(mx::floor, a));
  KORVANE_ASSIGN(auto lo0, ctx.add(af, start));
  KORVANE_ASSIGN(auto lo, clip(ctx, lo0, static_cast<float>(limit)));
  KORVANE_ASSIGN(auto p1, ctx.add(pp, ctx.scalar_f32(1.0f)));
  KORVANE_ASSIGN(auto b, ctx.mul(p1, bin));
  KORVANE_ASSIGN(auto bc, ctx.unary(mx::ceil, b));
  KORVANE_ASSIGN(auto hi0, ctx.add(bc, start));
  KORVANE_ASSIGN(auto hi, clip(ctx, hi0, static_cast<float>(limit)));
  return Window{lo, hi};
}

// [R, P, extent]: true where pixel i lies in [lo, hi) of bin p.
Result<mx::array> window_mask(TranslationContext& ctx, const Window& win, int32_t r, int32_t p,
                              int32_t extent) {
  KORVANE_ASSIGN(auto a0, arange(ctx, extent));
  KORVANE_ASSIGN(auto a, ctx.reshape(a0, {1, 1, extent}));
  KORVANE_ASSIGN(auto lo, ctx.reshape(win.lo, {r, p, 1}));
  KORVANE_ASSIGN(auto hi, ctx.reshape(win.hi, {r, p, 1}));
  KORVANE_ASSIGN(auto ge, ctx.binary(mx::greater_equal, a, lo));
  KORVANE_ASSIGN(auto lt, ctx.binary(mx::less, a, hi));
  return ctx.binary(mx::logical_and, ge, lt);
}

}  // namespace

ClaimDecision max_roi_pool_claim(const NodeView& node) {
  BinaryIo io;
  if (auto d = read_binary_io(node, io)) return *d;
  const TensorInfo* x = &io.a;
  const TensorInfo* rois = &io.b;
  const TensorInfo* y = &io.y;
  if (!is_mlx_float(x->elem_type) || y->elem_type != x->elem_type ||
      !is_mlx_float(rois->elem_type)) {
    return ClaimDecision::decline(fmt::format(
        "input/output must share one float dtype and rois must be float, got {} / {} -> {}",
        ort_dtype_name(x->elem_type), ort_dtype_name(rois->elem_type),
        ort_dtype_name(y->elem_type)));
  }
  if (auto d = region_shapes_decline(*x, *rois, 5)) return *d;
  std::vector<int64_t> pooled = node.ints_attr("pooled_shape").value_or(std::vector<int64_t>{});
  if (pooled.size() != 2) {
    return ClaimDecision::decline(
        fmt::format("pooled_shape must contain exactly 2 values, got {}", format_shape(pooled)));
  }
  if (pooled[0] < 1 || pooled[1] < 1) {
    return ClaimDecision::decline(
        fmt::format("pooled_shape dimensions must be positive, got {}", format_shape(pooled)));
  }
  return ClaimDecision::claim();
}

Status max_roi_pool_op(TranslationContext& ctx, const NodeDesc& node) {
  KORVANE_ASSIGN(RegionInputs in, region_inputs(ctx, node, 5));
  const std::vector<int64_t>* pooled = node.ints_attr("pooled_shape");
  if (pooled == nullptr || pooled->size() != 2 || (*pooled)[0] < 1 || (*pooled)[1] < 1) {
    return fail("MLX: MaxRoiPool needs two positive pooled_shape values");
  }
  KORVANE_ASSIGN(int32_t ph, index_safety::shape_dim((*pooled)[0]));
  KORVANE_ASSIGN(int32_t pw, index_safety::shape_dim((*pooled)[1]));
  const mx::array& x = in.x;
  const mx::array& rois = in.rois;
  const int32_t n = in.n, c = in.c, h = in.h, w = in.w, r = in.r;
  // The row pass holds [R, PH, C, H, W] before its maximum.
  KORVANE_TRY(
      index_safety::require_allocatable({r, ph, c, h, w}, sizeof(float), "MaxRoiPool windows"));
  KORVANE_TRY(
      index_safety::require_allocatable({r, ph, pw, c, w}, sizeof(float), "MaxRoiPool windows"));
  if (r > 0) KORVANE_TRY(index_safety::require_readable_extent(n, "MaxRoiPool batch indices"));
  const float scale = node.float_attr("spatial_scale", 1.0f);

  // The batch index of every region; one outside [0, N) fails the run and is
  // clamped meanwhile.
  KORVANE_ASSIGN(auto bcol, roi_column(ctx, rois, r));
  KORVANE_ASSIGN(auto bi, ctx.astype(bcol, mx::int64));
  KORVANE_TRY(index_safety::require_in_range(ctx, bi, 0, int64_t{n} - 1, "rois"));
  KORVANE_ASSIGN(auto bsafe, index_safety::clamp_for_read(ctx, bi, n));

  KORVANE_ASSIGN(auto x1, rounded_corner(ctx, rois, r, 1, scale));
  KORVANE_ASSIGN(auto y1, rounded_corner(ctx, rois, r, 2, scale));
  KORVANE_ASSIGN(auto x2, rounded_corner(ctx, rois, r, 3, scale));
  KORVANE_ASSIGN(auto y2, rounded_corner(ctx, rois, r, 4, scale));
  KORVANE_ASSIGN(Window rows, bin_windows(ctx, y1, y2, r, ph, h));
  KORVANE_ASSIGN(Window cols, bin_windows(ctx, x1, x2, r, pw, w));
  KORVANE_ASSIGN(auto mh, window_mask(ctx, rows, r, ph, h));
  KORVANE_ASSIGN(auto mw, window_mask(ctx, cols, r, pw, w));

  auto fill = ctx.scalar_f32(kFill);
  KORVANE_ASSIGN(auto xg, take_axis(ctx, x, bsafe, 0));
  KORVANE_ASSIGN(auto xg5, ctx.reshape(xg, {r, 1, c, h, w}));
  KORVANE_ASSIGN(auto mh5, ctx.reshape(mh, {r, ph, 1, h, 1}));
  KORVANE_ASSIGN(auto by_rows, where_(ctx, mh5, xg5, fill));
  KORVANE_ASSIGN(auto m1, max_axis(ctx, by_rows, 3));  // [R, PH, C, W]
  KORVANE_ASSIGN(auto m15, ctx.reshape(m1, {r, ph, 1, c, w}));
  KORVANE_ASSIGN(auto mw5, ctx.reshape(mw, {r, 1, pw, 1, w}));
  KORVANE_ASSIGN(auto by_cols, where_(ctx, mw5, m15, fill));
  KORVANE_ASSIGN(auto m2, max_axis(ctx, by_cols, 4));  // [R, PH, PW, C]

  // An empty window gives 0, not the fill.
  KORVANE_ASSIGN(auto eh0, ctx.less_equal(rows.hi, rows.lo));
  KORVANE_ASSIGN(auto ew0, ctx.less_equal(cols.hi, cols.lo));
  KORVANE_ASSIGN(auto eh, ctx.reshape(eh0, {r, ph, 1}));
  KORVANE_ASSIGN(auto ew, ctx.reshape(ew0, {r, 1, pw}));
  KORVANE_ASSIGN(auto empty0, ctx.binary(mx::logical_or, eh, ew));
  KORVANE_ASSIGN(auto empty, ctx.reshape(empty0, {r, ph, pw, 1}));
  KORVANE_ASSIGN(auto out, where_(ctx, empty, ctx.scalar_f32(0.0f), m2));
  KORVANE_ASSIGN(auto nchw, ctx.transpose(out, {0, 3, 1, 2}));
  return bind_result(ctx, node, nchw, {r, c, ph, pw});
}

}  // namespace korvane_ep::vision

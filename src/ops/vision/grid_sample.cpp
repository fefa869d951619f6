#include <fmt/format.h>

#include <limits>
#include <utility>

#include "bindings/element_types.h"
#include "engine/index_safety.h"
#include "ops/vision/helpers.h"
#include "ops/vision/vision.h"
#include "registry/claim_io.h"
#include "registry/claim_steps.h"
#include "registry/node_view.h"

namespace korvane_ep::vision {

namespace {

// Sizes the lowering multiplies must stay inside MLX's 32-bit shapes.
Result<int32_t> product_i32(int64_t a, int64_t b, const char* what) {
  int64_t p = a * b;  // both operands are MLX dimensions, so no 64-bit overflow
  if (p > std::numeric_limits<int32_t>::max()) {
    return fail(fmt::format("MLX: GridSample {} of {} elements exceeds MLX's i32 range", what, p));
  }
  return static_cast<int32_t>(p);
}

// The two neighbouring pixels of a coordinate along one axis and their
// linear weights: floor(v) with 1 - f, floor(v) + 1 with f.
struct Taps {
  mx::array at[2];
  mx::array weight[2];
};

Result<Taps> linear_taps(TranslationContext& ctx, const mx::array& v) {
  mx::array one = ctx.scalar_f32(1.0f);
  KORVANE_ASSIGN(auto lo, ctx.unary(mx::floor, v));
  KORVANE_ASSIGN(auto hi, ctx.add(lo, one));
  KORVANE_ASSIGN(auto f, ctx.sub(v, lo));
  KORVANE_ASSIGN(auto g, ctx.sub(one, f));
  return Taps{{lo, hi}, {g, f}};
}

struct SampleGeom {
  int32_t n, c, p, w_in, h_in;
  bool zeros;
};

}  // namespace

ClaimDecision grid_sample_claim(const NodeView& node) {
  ClaimIo io;
  if (auto d = read_claim_io(node, {2, 2, 1, 1}, "expects 2 inputs and 1 output", {0, 1}, {0},
                             decline_text::kAnInputOrTheOutputInfo, io)) {
    return *d;
  }
  const TensorInfo &x = io.in[0], &grid = io.in[1], &y = io.out[0];
  if (!is_mlx_float(x.elem_type) || y.elem_type != x.elem_type || !is_mlx_float(grid.elem_type)) {
    return ClaimDecision::decline(fmt::format(
        "input/output must share one float dtype and grid must be float, got {} / {} -> {}",
        ort_dtype_name(x.elem_type), ort_dtype_name(grid.elem_type), ort_dtype_name(y.elem_type)));
  }
  if (x.shape.size() != 4 || grid.shape.size() != 4 || grid.shape[3] != 2) {
    return ClaimDecision::decline(
        fmt::format("input must be rank 4 and grid must have shape [N,H,W,2], got {} and {}",
                    format_shape(x.shape), format_shape(grid.shape)));
  }
  bool dynamic = false;
  for (int64_t d : x.shape) dynamic = dynamic || d < 0;
  for (size_t i = 0; i < 3; ++i) dynamic = dynamic || grid.shape[i] < 0;
  if (dynamic) {
    return ClaimDecision::decline(fmt::format("input and grid shapes must be static, got {} and {}",
                                              format_shape(x.shape), format_shape(grid.shape)));
  }
  std::string mode = node.string_attr("mode", "linear");
  if (mode != "linear" && mode != "bilinear" && mode != "nearest") {
    return ClaimDecision::decline(
        fmt::format("mode must be \"linear\", \"bilinear\", or \"nearest\", got {}",
                    quoted_text(mode, NulEscape::Zero)));
  }
  std::string padding = node.string_attr("padding_mode", "zeros");
  if (padding != "zeros" && padding != "border") {
    return ClaimDecision::decline(
        fmt::format("padding_mode must be \"zeros\" or \"border\", got {}",
                    quoted_text(padding, NulEscape::Zero)));
  }
  return ClaimDecision::claim();
}

// One interpolation corner of every sample point, weighted: xs and ys are
// [N, P] pixel coordinates, img is [N, C, H_in*W_in]; gives [N, C, P].
Result<mx::array> gs_sample(TranslationContext& ctx, const mx::array& img, const mx::array& xs,
                            const mx::array& ys, mx::array w, const SampleGeom& g) {
  const float x_hi = static_cast<float>(g.w_in - 1);
  const float y_hi = static_cast<float>(g.h_in - 1);
  if (g.zeros) {
    // A corner outside the image reads 0; its clamped gather below is weighted out.
    KORVANE_ASSIGN(auto mx_in, in_range_mask(ctx, xs, 0.0f, x_hi));
    KORVANE_ASSIGN(w, ctx.mul(w, mx_in));
    KORVANE_ASSIGN(auto my_in, in_range_mask(ctx, ys, 0.0f, y_hi));
    KORVANE_ASSIGN(w, ctx.mul(w, my_in));
  }
  // The clip bounds finite coordinates; a NaN survives it and casts to an
  // arbitrary integer, so the integer coordinates are clamped once more.
  KORVANE_ASSIGN(auto xf, clip(ctx, xs, x_hi));
  KORVANE_ASSIGN(auto xi, ctx.astype(xf, mx::int32));
  KORVANE_ASSIGN(auto xc, index_safety::clamp_for_read(ctx, xi, g.w_in));
  KORVANE_ASSIGN(auto yf, clip(ctx, ys, y_hi));
  KORVANE_ASSIGN(auto yi, ctx.astype(yf, mx::int32));
  KORVANE_ASSIGN(auto yc, index_safety::clamp_for_read(ctx, yi, g.h_in));
  KORVANE_ASSIGN(auto row, ctx.mul(yc, ctx.scalar_i32(g.w_in)));
  KORVANE_ASSIGN(auto flat, ctx.add(row, xc));
  KORVANE_ASSIGN(auto idx, ctx.reshape(flat, {g.n, 1, g.p}));
  KORVANE_ASSIGN(idx, broadcast_to(ctx, idx, {g.n, g.c, g.p}));
  KORVANE_ASSIGN(auto v, take_along_axis(ctx, img, idx, 2));
  KORVANE_ASSIGN(auto w3, ctx.reshape(w, {g.n, 1, g.p}));
  return ctx.mul(v, w3);
}

Status grid_sample_op(TranslationContext& ctx, const NodeDesc& node) {
  KORVANE_ASSIGN(auto x_in, ctx.input(node, 0));
  KORVANE_ASSIGN(auto grid_in, ctx.input(node, 1));
  if (x_in.ndim() != 4 || grid_in.ndim() != 4 || grid_in.shape(3) != 2) {
    return fail("MLX: GridSample needs a rank-4 input and a [N, H, W, 2] grid");
  }
  KORVANE_ASSIGN(auto xc, ctx.contiguous(x_in));
  KORVANE_ASSIGN(auto x, ctx.astype(xc, mx::float32));
  KORVANE_ASSIGN(auto grid, ctx.astype(grid_in, mx::float32));
  const std::vector<int32_t> xs = ctx.shape_of(x);
  const std::vector<int32_t> gs = ctx.shape_of(grid);
  const int32_t n = xs[0], c = xs[1], h_in = xs[2], w_in = xs[3];
  const int32_t h_out = gs[1], w_out = gs[2];
  KORVANE_ASSIGN(int32_t p, product_i32(h_out, w_out, "grid"));
  KORVANE_ASSIGN(int32_t hw, product_i32(h_in, w_in, "image"));
  if (hw == 0 && static_cast<int64_t>(n) * p > 0) {
    return fail("MLX: GridSample samples an image with no pixels");
  }

  const bool nearest = node.string_attr("mode", "linear") == "nearest";
  const bool zeros = node.string_attr("padding_mode", "zeros") == "zeros";
  const bool align = node.int_attr("align_corners", 0) != 0;
  const SampleGeom geom{n, c, p, w_in, h_in, zeros};

  KORVANE_ASSIGN(auto img, ctx.reshape(x, {n, c, hw}));
  KORVANE_ASSIGN(auto g, ctx.reshape(grid, {n, p, 2}));
  KORVANE_ASSIGN(auto gx3, slice(ctx, g, {0, 0, 0}, {n, p, 1}));
  KORVANE_ASSIGN(auto gx, ctx.reshape(gx3, {n, p}));
  KORVANE_ASSIGN(auto gy3, slice(ctx, g, {0, 0, 1}, {n, p, 2}));
  KORVANE_ASSIGN(auto gy, ctx.reshape(gy3, {n, p}));

  // Normalized [-1, 1] to pixel coordinates: the extreme pixels' centres
  // with align_corners, their outer edges without.
  const float sx =
      align ? (static_cast<float>(w_in) - 1.0f) / 2.0f : static_cast<float>(w_in) / 2.0f;
  const float sy =
      align ? (static_cast<float>(h_in) - 1.0f) / 2.0f : static_cast<float>(h_in) / 2.0f;
  KORVANE_ASSIGN(auto gx_s, ctx.mul(gx, ctx.scalar_f32(sx)));
  KORVANE_ASSIGN(auto ix, ctx.add(gx_s, ctx.scalar_f32((static_cast<float>(w_in) - 1.0f) / 2.0f)));
  KORVANE_ASSIGN(auto gy_s, ctx.mul(gy, ctx.scalar_f32(sy)));
  KORVANE_ASSIGN(auto iy, ctx.add(gy_s, ctx.scalar_f32((static_cast<float>(h_in) - 1.0f) / 2.0f)));

  mx::array out = ix;
  if (nearest) {
    KORVANE_ASSIGN(auto w, broadcast_to(ctx, ctx.scalar_f32(1.0f), {n, p}));
    KORVANE_ASSIGN(auto rx, round0(ctx, ix));
    KORVANE_ASSIGN(auto ry, round0(ctx, iy));
    KORVANE_ASSIGN(out, gs_sample(ctx, img, rx, ry, w, geom));
  } else {
    // Bounded coordinates keep the weights finite for an infinite one. Border
    // padding samples a coordinate past the image at its edge; with zeros
    // padding every corner of a coordinate outside [-2, size + 1] reads 0.
    auto bound = [&](const mx::array& v, int32_t size) {
      const auto hi = static_cast<float>(size - 1);
      return zeros ? clip(ctx, v, -2.0f, hi + 2.0f) : clip(ctx, v, 0.0f, hi);
    };
    KORVANE_ASSIGN(ix, bound(ix, w_in));
    KORVANE_ASSIGN(iy, bound(iy, h_in));
    KORVANE_ASSIGN(Taps tx, linear_taps(ctx, ix));
    KORVANE_ASSIGN(Taps ty, linear_taps(ctx, iy));
    // Each corner is clamped (border) or masked (zeros) on its own.
    const std::pair<int, int> corners[] = {{0, 0}, {1, 0}, {0, 1}, {1, 1}};
    bool first = true;
    for (auto [cx, cy] : corners) {
      KORVANE_ASSIGN(auto w, ctx.mul(tx.weight[cx], ty.weight[cy]));
      KORVANE_ASSIGN(auto s, gs_sample(ctx, img, tx.at[cx], ty.at[cy], w, geom));
      if (first) {
        out = s;
        first = false;
      } else {
        KORVANE_ASSIGN(out, ctx.add(out, s));
      }
    }
  }
  return bind_result(ctx, node, out, {n, c, h_out, w_out});
}

}  // namespace korvane_ep::vision

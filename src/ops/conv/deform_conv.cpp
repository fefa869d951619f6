// DeformConv: bilinear samples of X at the kernel grid shifted by the offset
// tensor (optionally scaled by the mask), gathered into an im2col column
// tensor and multiplied by the weight, one product per weight group.
//
// The offsets are model data: every sampling position is tested against the
// input's extent and clamped (index_safety) before any gather, so a NaN, an
// infinity or a far-away offset reads inside X and contributes 0. Positions
// and bilinear weights are computed in float32 whatever X's type: half types
// cannot hold pixel coordinates beyond 256 (bf16) or 2048 (fp16) exactly.
#include <fmt/format.h>

#include <limits>

#include "engine/context.h"
#include "engine/index_safety.h"
#include "engine/plan.h"
#include "ops/conv/conv.h"
#include "ops/conv/helpers.h"
#include "registry/claim_io.h"
#include "registry/node_view.h"

namespace korvane_ep::conv {

namespace {

// A zero or negative extent in one of the four dims fails the test, so deform_conv_claim's shape
// arithmetic starts from positive numbers.
bool static_rank4(const std::vector<int64_t>& s) {
  return s.size() == 4 && s[0] > 0 && s[1] > 0 && s[2] > 0 && s[3] > 0;
}

// Returns nothing when the shape passes, so the claim can return early on a value; `what` names
// the tensor in the decline text.
std::optional<ClaimDecision> require_static4(const TensorInfo& t, const char* what) {
  if (static_rank4(t.shape)) return std::nullopt;
  return ClaimDecision::decline(fmt::format(
      "DeformConv requires static positive rank-4 {} (shape {})", what, format_shape(t.shape)));
}

// One sampling axis: the corner coordinate made safe to gather with, and
// whether it lies inside [0, extent - 1].
struct Corner {
  mx::array index;  // int32, in [0, extent - 1]
  mx::array inside;  // bool
};

// c holds whole numbers, since deform_sample passes a floor or a floor plus one. With extent 5, c
// = 4 gives index 4 and inside true, while c = 5 or c = -1 gives index 0 and inside false.
Result<Corner> corner(TranslationContext& ctx, const mx::array& c, int32_t extent) {
  // A comparison with NaN is false, so a NaN position fails both tests and needs no check of its
  // own.
  KORVANE_ASSIGN(auto ge, ctx.binary(mx::greater_equal, c, ctx.scalar_f32(0.0f)));
  KORVANE_ASSIGN(auto le,
                 ctx.binary(mx::less_equal, c, ctx.scalar_f32(static_cast<float>(extent - 1))));
  KORVANE_ASSIGN(auto ok, ctx.binary(mx::logical_and, ge, le));
  // NaN and out-of-range positions read pixel 0 with weight 0.
  KORVANE_ASSIGN(auto at, ctx.where_(ok, c, ctx.scalar_f32(0.0f)));
  // The cast must follow the where: converting a NaN, or a float beyond the int32 range, to an
  // integer has no defined result.
  KORVANE_ASSIGN(auto ai, ctx.astype(at, mx::int32));
  // The float test alone is not exact for large extents. With extent 16777220 the bound 16777219
  // rounds to 16777220.0f, so position 16777220 passes although it is one past the end; the
  // integer clamp brings it back.
  KORVANE_ASSIGN(auto index, index_safety::clamp_for_read(ctx, ai, extent));
  return Corner{index, ok};
}

// Sizes come from three tensors: n, c, h and w from X, m, kh and kw from W, and oh and ow from the
// offset tensor. Pads are ordered top, left, bottom, right.
struct Geometry {
  int32_t n, c, h, w, m, kh, kw, oh, ow, group, offset_group;
  std::vector<int32_t> strides, pads, dilations;
};

// The lowering's own checks of what the slices and gathers rely on.
Result<Geometry> geometry(const NodeDesc& node, const mx::array& x, const mx::array& w,
                          const mx::array& offset) {
  // The ranks are tested first because the initializer below reads dims 0 to 3 of these arrays.
  if (x.ndim() != 4 || w.ndim() != 4 || offset.ndim() != 4) {
    return fail("MLX: DeformConv X, W and offset must have rank 4");
  }
  // The output extent is read off the offset tensor instead of being derived from strides and
  // pads; deform_conv_claim has compared the two. Both group counts stay 1 until the attributes
  // are checked.
  Geometry g{
      x.shape(0),      x.shape(1),      x.shape(2), x.shape(3), w.shape(0), w.shape(2), w.shape(3),
      offset.shape(2), offset.shape(3), 1,          1,          {},         {},         {}};
  const int64_t group = node.int_attr("group", 1);
  const int64_t og = node.int_attr("offset_group", 1);
  // The tests for values below 1 come first, so the short-circuit keeps a zero group or
  // offset_group from reaching the remainders.
  if (group < 1 || og < 1 || g.c % group != 0 || g.m % group != 0 || g.c % og != 0 ||
      w.shape(1) != g.c / group) {
    return fail(fmt::format("MLX: DeformConv group {} and offset_group {} do not fit X {} and W {}",
                            group, og, format_shape({x.shape().begin(), x.shape().end()}),
                            format_shape({w.shape().begin(), w.shape().end()})));
  }
  g.group = static_cast<int32_t>(group);
  g.offset_group = static_cast<int32_t>(og);
  // Widened to int64 before multiplying. A 3x3 kernel has k = 9, and with offset_group 2 the
  // offset tensor needs 2 * 2 * 9 = 36 channels.
  const int64_t k = int64_t{g.kh} * g.kw;
  if (offset.shape(0) != g.n || offset.shape(1) != 2 * og * k || g.oh < 1 || g.ow < 1) {
    return fail(fmt::format("MLX: DeformConv offset shape {} must be [{}, {}, oh, ow]",
                            format_shape({offset.shape().begin(), offset.shape().end()}), g.n,
                            2 * og * k));
  }
  // deform_take gathers from flattened X with int32 indices, and channel_bases narrows to int32,
  // so both depend on this bound.
  if (x.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
    return fail(fmt::format("MLX: DeformConv X has {} elements; at most 2147483647 are supported",
                            x.size()));
  }
  // The last three arguments are the required length, the default and the smallest accepted value:
  // strides and dilations start at 1, pads at 0.
  KORVANE_ASSIGN(g.strides, spatial_ints(node, "strides", 2, 1, 1));
  KORVANE_ASSIGN(g.pads, spatial_ints(node, "pads", 4, 0, 0));
  KORVANE_ASSIGN(g.dilations, spatial_ints(node, "dilations", 2, 1, 1));
  return g;
}

// r * stride - pad along one output axis, as a float32 [1, oh, ow] grid.
Result<mx::array> base_grid(TranslationContext& ctx, const Geometry& g, bool rows) {
  std::vector<float> v(static_cast<size_t>(g.oh) * g.ow);
  for (int32_t r = 0; r < g.oh; ++r) {
    for (int32_t c = 0; c < g.ow; ++c) {
      // Just the leading pads matter here, pads[0] for rows and pads[1] for columns; the trailing
      // ones affect the output extent alone. With stride 2 and pad 1 the positions are -1, 1, 3
      // and so on.
      int64_t p =
          rows ? int64_t{r} * g.strides[0] - g.pads[0] : int64_t{c} * g.strides[1] - g.pads[1];
      v[static_cast<size_t>(r) * g.ow + c] = static_cast<float>(p);
    }
  }
  // The leading 1 lets a single grid broadcast over the batch when the [N, oh, ow] offsets are
  // added.
  return ctx.from_host(v.data(), {1, g.oh, g.ow}, mx::float32);
}

// (n * C + c) * H * W for the channels of one offset group: [N, cb, 1, 1].
Result<mx::array> channel_bases(TranslationContext& ctx, const Geometry& g, int32_t c0,
                                int32_t cb) {
  // With N = 2, C = 3, H = W = 4 and a single offset group, the plane is 16 and the bases are 0,
  // 16, 32 for the first image and 48, 64, 80 for the second.
  std::vector<int32_t> v;
  v.reserve(static_cast<size_t>(g.n) * cb);
  // The products are formed in int64. Narrowing them to int32 loses nothing because geometry has
  // bounded X's element count, and each base is below it.
  const int64_t plane = int64_t{g.h} * g.w;
  for (int32_t n = 0; n < g.n; ++n) {
    for (int32_t c = c0; c < c0 + cb; ++c)
      v.push_back(static_cast<int32_t>((int64_t{n} * g.c + c) * plane));
  }
  // The two trailing 1 dims broadcast against the pixel index, so each channel of the group reads
  // the same pixel.
  return ctx.from_host(v.data(), {g.n, cb, 1, 1}, mx::int32);
}

// One offset-plane channel as [N, oh, ow].
Result<mx::array> plane(TranslationContext& ctx, const mx::array& a, int32_t ch) {
  // The slice keeps axis 1 with extent 1; squeezing it gives the [N, oh, ow] shape that adds to
  // the base grid.
  KORVANE_ASSIGN(auto s, ctx.slice(a, {0, ch, 0, 0}, {a.shape(0), ch + 1, a.shape(2), a.shape(3)}));
  return ctx.squeeze(s, 1);
}

}  // namespace

// Rows and columns must already be inside X, as corner leaves them: a column past the width would
// read the next row instead of failing. With H = 4 and W = 5, row 2 and column 3 give pixel 13,
// and channel 2 of the first image has base 40, so element 53 is read.
Result<mx::array> deform_take(TranslationContext& ctx, const mx::array& flat_x,
                              const mx::array& bases, const mx::array& row, const mx::array& col,
                              int32_t width) {
  // Flat pixel index iy * W + ix, [N, 1, oh, ow], plus the channel bases.
  KORVANE_ASSIGN(auto rw, ctx.mul(row, ctx.scalar_i32(width)));
  KORVANE_ASSIGN(auto pix, ctx.add(rw, col));
  // The new axis 1 lines up with the channel axis of the bases, turning one pixel index per
  // position into one flat index per channel and position.
  KORVANE_ASSIGN(auto pix1, ctx.expand_dims(pix, 1));
  KORVANE_ASSIGN(auto idx, ctx.add(bases, pix1));
  // Without an axis, take indexes the flattened array and returns the shape of idx, [N, cb, oh,
  // ow].
  return ctx.emit([&](const mx::Stream& s) { return mx::take(flat_x, idx, s); });
}

namespace {

// A given kernel_shape holds two positive values naming W's spatial shape.
std::optional<ClaimDecision> kernel_shape_decline(const NodeView& node,
                                                  const std::vector<int64_t>& w_sp) {
  // With `ones` false the default is zeros, which the reader refuses, so an absent attribute and a
  // malformed one both come back empty. The has_attr test tells them apart.
  auto kernel = read_spatial_attribute(node, "kernel_shape", 2, false);
  if (!kernel) {
    if (node.has_attr("kernel_shape")) {
      return ClaimDecision::decline("kernel_shape must contain 2 positive values");
    }
    // An absent kernel_shape means W's own spatial shape, which then passes the comparison below.
    kernel = w_sp;
  }
  if (*kernel != w_sp) {
    return ClaimDecision::decline(
        fmt::format(kKernelShapeMatchesW, format_shape(*kernel), format_shape(w_sp)));
  }
  return std::nullopt;
}

// The optional bias [M] and mask (of want_mask's shape), each of X's type.
std::optional<ClaimDecision> bias_and_mask_decline(const NodeView& node, int32_t x_type, int64_t m,
                                                   const std::vector<int64_t>& want_mask) {
  const size_t n_in = node.num_inputs();
  // An optional input may be counted in num_inputs and still be left out by an empty slot, so both
  // tests are needed.
  if (n_in > 3 && node.input_present(3)) {
    auto b = node.input_info(3);
    if (!b) return ClaimDecision::decline(decline_text::kBiasInfo);
    if (b->elem_type != x_type || b->shape != std::vector<int64_t>{m}) {
      return ClaimDecision::decline(
          fmt::format("bias must have dtype {} and shape [{}]", ort_dtype_name(x_type), m));
    }
  }
  if (n_in > 4 && node.input_present(4)) {
    auto mask = node.input_info(4);
    if (!mask) return ClaimDecision::decline("missing tensor type/shape info on mask");
    if (mask->elem_type != x_type || mask->shape != want_mask) {
      return ClaimDecision::decline(fmt::format("mask must have dtype {} and shape {}",
                                                ort_dtype_name(x_type), format_shape(want_mask)));
    }
  }
  return std::nullopt;
}

}  // namespace

// Works out the output shape from static shapes and attributes and holds the offset, mask and
// output tensors to it. The lowering relies on this, since it takes oh and ow from the offset
// tensor and does not recompute them from strides and pads.
ClaimDecision deform_conv_claim(const NodeView& node) {
  ClaimIo io;
  if (auto d =
          read_claim_io(node, {3, 5, 1, 1}, "expects 3 to 5 inputs and 1 output", {0, 1, 2}, {0},
                        "missing tensor type/shape info on X, W, offset, or output", io)) {
    return *d;
  }
  const TensorInfo &x = io.in[0], &w = io.in[1], &off = io.in[2], &y = io.out[0];
  // One dtype is required because samples are cast to X's type alone and are then multiplied by W
  // as it comes.
  if (!one_mlx_float({x.elem_type, w.elem_type, off.elem_type, y.elem_type})) {
    return ClaimDecision::decline(fmt::format(
        "X/W/offset/output must share one float dtype (fp32/fp16/bf16), got {}, {}, {}, -> {}",
        ort_dtype_name(x.elem_type), ort_dtype_name(w.elem_type), ort_dtype_name(off.elem_type),
        ort_dtype_name(y.elem_type)));
  }
  if (auto d = require_static4(x, "NCHW X")) return *d;
  if (auto d = require_static4(w, "W")) return *d;
  if (auto d = require_static4(off, "offset")) return *d;
  if (auto d = require_static4(y, "output")) return *d;
  const std::vector<int64_t> w_sp{w.shape[2], w.shape[3]};
  if (auto d = kernel_shape_decline(node, w_sp)) return *d;
  auto strides = read_spatial_attribute(node, "strides", 2, true);
  if (!strides) return ClaimDecision::decline("strides must contain 2 positive values");
  auto dilations = read_spatial_attribute(node, "dilations", 2, true);
  if (!dilations) return ClaimDecision::decline("dilations must contain 2 positive values");
  auto pads = read_pads(node, 2);
  if (!pads) return ClaimDecision::decline(kFourPads);
  const int64_t group = node.int_attr("group", 1);
  // Declined here, ahead of the remainders and the division below, which would otherwise divide by
  // zero.
  if (group < 1) return ClaimDecision::decline(fmt::format(kGroupPositive, group));
  const int64_t og = node.int_attr("offset_group", 1);
  if (og < 1) {
    return ClaimDecision::decline(fmt::format("offset_group must be positive (got {})", og));
  }
  const int64_t n = x.shape[0], c = x.shape[1], m = w.shape[0];
  if (c % group != 0 || m % group != 0) {
    return ClaimDecision::decline(
        fmt::format("group {} must divide input channels {} and output channels {}", group, c, m));
  }
  if (w.shape[1] != c / group) {
    return ClaimDecision::decline(fmt::format(kWeightChannels, w.shape[1], c, group));
  }
  if (c % og != 0) {
    return ClaimDecision::decline(
        fmt::format("offset_group {} must divide input channels {}", og, c));
  }
  const auto& p = *pads;
  // Pads hold the begins and then the ends, so rows use entries 0 and 2 and columns use 1 and 3.
  const int64_t ph = padded_extent(x.shape[2], p[0], p[2]);
  const int64_t pw = padded_extent(x.shape[3], p[1], p[3]);
  const int64_t ekh = effective_kernel(w_sp[0], (*dilations)[0]);
  const int64_t ekw = effective_kernel(w_sp[1], (*dilations)[1]);
  // This must precede the output formula. Integer division truncates toward zero, so an extent one
  // too small with stride 2 would give -1 / 2 + 1 = 1 and pass for a valid output.
  if (ph < ekh || pw < ekw) {
    return ClaimDecision::decline(fmt::format(
        "padded input [{}, {}] is smaller than effective kernel [{}, {}]", ph, pw, ekh, ekw));
  }
  // For H = 7 with pads 1 and 1, kernel 3, dilation 2 and stride 2, ph is 9, ekh is 5 and oh is (9
  // - 5) / 2 + 1 = 3.
  const int64_t oh = (ph - ekh) / (*strides)[0] + 1;
  const int64_t ow = (pw - ekw) / (*strides)[1] + 1;
  const int64_t k = w_sp[0] * w_sp[1];
  // Each kernel tap of each offset group has two channels, a row shift and a column shift. The
  // mask passed to bias_and_mask_decline has one channel per tap, hence og * k there.
  const std::vector<int64_t> want_offset{n, 2 * og * k, oh, ow};
  if (off.shape != want_offset) {
    return ClaimDecision::decline(fmt::format("offset shape {} must be {}", format_shape(off.shape),
                                              format_shape(want_offset)));
  }
  const std::vector<int64_t> want_y{n, m, oh, ow};
  if (y.shape != want_y) {
    return ClaimDecision::decline(
        fmt::format("output shape {} must be {}", format_shape(y.shape), format_shape(want_y)));
  }
  if (auto d = bias_and_mask_decline(node, x.elem_type, m, {n, og * k, oh, ow})) return *d;
  return ClaimDecision::claim();
}

namespace {

// One DeformConv call's inputs, geometry and checked mask; offsets in float32.
struct DeformCall {
  mx::array x;
  mx::array w;
  mx::array offset;
  std::optional<mx::array> mask;
  Geometry g;
  int32_t k;  // kernel taps
};

// geometry runs before the mask is looked at because the expected mask shape is built from its
// result.
Result<DeformCall> read_deform(TranslationContext& ctx, const NodeDesc& node) {
  KORVANE_ASSIGN(auto x, ctx.input(node, 0));
  KORVANE_ASSIGN(auto w, ctx.input(node, 1));
  KORVANE_ASSIGN(auto offset_t, ctx.input(node, 2));
  KORVANE_ASSIGN(Geometry g, geometry(node, x, w, offset_t));
  const int32_t k = g.kh * g.kw;
  std::optional<mx::array> mask;
  if (node.has_input(4)) {
    KORVANE_ASSIGN(mask, ctx.input(node, 4));
    const std::vector<int> want{g.n, g.offset_group * k, g.oh, g.ow};
    // deform_sample slices mask channel og * k + p and multiplies by it, so a mask of another
    // shape must fail here.
    if (std::vector<int>(mask->shape().begin(), mask->shape().end()) != want) {
      return fail(fmt::format("MLX: DeformConv mask shape must be [{}, {}, {}, {}]", g.n,
                              g.offset_group * k, g.oh, g.ow));
    }
  }
  KORVANE_ASSIGN(auto offset, ctx.astype(offset_t, mx::float32));
  return DeformCall{x, w, offset, mask, g, k};
}

// What every sample reads: flat X, the output grid and each offset group's
// channel bases.
struct Sampling {
  mx::array flat_x;
  mx::array base_y, base_x;
  std::vector<mx::array> bases;
  // Scalars shared by the samples: `one` for the neighbouring corner and the complementary
  // weights, `zero` for corners outside X.
  mx::array one, zero;
};

// Built once per call, before the loops over taps and offset groups, because none of it depends on
// the tap.
Result<Sampling> sampling(TranslationContext& ctx, const DeformCall& c) {
  const Geometry& g = c.g;
  // Flat offsets into X are int32.
  KORVANE_ASSIGN(int32_t flat_n, index_safety::shape_dim(static_cast<int64_t>(c.x.size())));
  KORVANE_ASSIGN(auto flat_x, ctx.reshape(c.x, {flat_n}));
  KORVANE_ASSIGN(auto base_y, base_grid(ctx, g, true));
  KORVANE_ASSIGN(auto base_x, base_grid(ctx, g, false));
  // Offset groups split the channels independently of the weight groups. With C = 8 and
  // offset_group 2 each has 4 channels, and their bases start at channels 0 and 4.
  const int32_t cg_o = g.c / g.offset_group;
  std::vector<mx::array> bases;
  for (int32_t og = 0; og < g.offset_group; ++og) {
    KORVANE_ASSIGN(auto b, channel_bases(ctx, g, og * cg_o, cg_o));
    bases.push_back(b);
  }
  return Sampling{flat_x, base_y, base_x, bases, ctx.scalar_f32(1.0f), ctx.scalar_f32(0.0f)};
}

// Offset group og's bilinear samples [N, C/offset_group, oh, ow] for kernel
// tap p, whose undeformed positions are gy, gx; scaled by the mask if any.
Result<mx::array> deform_sample(TranslationContext& ctx, const DeformCall& c, const Sampling& sm,
                                const mx::array& gy, const mx::array& gx, int32_t og, int32_t p) {
  const Geometry& g = c.g;
  const mx::array& one = sm.one;
  // Row and column shifts alternate along the offset channels, tap by tap within an offset group.
  // With k = 9, group 1 and tap 2 use channels 22 (row) and 23 (column).
  const int32_t ch = 2 * (og * c.k + p);
  KORVANE_ASSIGN(auto dy, plane(ctx, c.offset, ch));
  KORVANE_ASSIGN(auto dx, plane(ctx, c.offset, ch + 1));
  KORVANE_ASSIGN(auto py, ctx.add(gy, dy));
  KORVANE_ASSIGN(auto px, ctx.add(gx, dx));
  // A position py = 2.25 lies between rows 2 and 3, with ly = 0.25 for row 3 and hy = 0.75 for row
  // 2.
  KORVANE_ASSIGN(auto y0, ctx.unary(mx::floor, py));
  KORVANE_ASSIGN(auto x0, ctx.unary(mx::floor, px));
  KORVANE_ASSIGN(auto y1, ctx.add(y0, one));
  KORVANE_ASSIGN(auto x1, ctx.add(x0, one));
  // The fraction comes from floor, so it also holds below zero. For py = -0.25, y0 is -1 and lies
  // outside, while row 0 keeps weight 0.75, so samples fade to 0 across the border.
  KORVANE_ASSIGN(auto ly, ctx.sub(py, y0));
  KORVANE_ASSIGN(auto lx, ctx.sub(px, x0));
  KORVANE_ASSIGN(auto hy, ctx.sub(one, ly));
  KORVANE_ASSIGN(auto hx, ctx.sub(one, lx));
  // Each corner is tested separately, so a sample straddling the edge of X keeps the corners that
  // are inside.
  KORVANE_ASSIGN(Corner cy0, corner(ctx, y0, g.h));
  KORVANE_ASSIGN(Corner cy1, corner(ctx, y1, g.h));
  KORVANE_ASSIGN(Corner cx0, corner(ctx, x0, g.w));
  KORVANE_ASSIGN(Corner cx1, corner(ctx, x1, g.w));
  // Each corner's bilinear weight, 0 where the corner lies outside X
  // (also for infinite or NaN positions, whose weights are NaN).
  struct Tap {
    // The members are references to the locals above, which outlive the array of taps.
    const Corner& r;
    const mx::array& wr;
    const Corner& c;
    const mx::array& wc;
  };
  const Tap taps[4] = {
      {cy0, hy, cx0, hx}, {cy0, hy, cx1, lx}, {cy1, ly, cx0, hx}, {cy1, ly, cx1, lx}};
  std::optional<mx::array> sample;
  for (const Tap& tap : taps) {
    KORVANE_ASSIGN(auto s,
                   deform_take(ctx, sm.flat_x, sm.bases[og], tap.r.index, tap.c.index, g.w));
    KORVANE_ASSIGN(auto inside, ctx.binary(mx::logical_and, tap.r.inside, tap.c.inside));
    KORVANE_ASSIGN(auto wrc, ctx.mul(tap.wr, tap.wc));
    // The weight has to be replaced, not multiplied by the flag, because NaN * 0 is still NaN.
    KORVANE_ASSIGN(auto wt, ctx.where_(inside, wrc, sm.zero));
    // Weights are computed in float32 and cast last; multiplying a half-precision sample by a
    // float32 weight would promote the result to float32.
    KORVANE_ASSIGN(auto wt_t, ctx.astype(wt, c.x.dtype()));
    KORVANE_ASSIGN(auto wt1, ctx.expand_dims(wt_t, 1));
    KORVANE_ASSIGN(auto term, ctx.mul(s, wt1));
    if (sample) {
      KORVANE_ASSIGN(sample, ctx.add(*sample, term));
    } else {
      sample = term;
    }
  }
  // The mask slice keeps its channel axis of extent 1, so one value per position scales each
  // channel of the offset group. With k = 9, group 1 and tap 2 use mask channel 11.
  if (c.mask) {
    const int32_t mc = og * c.k + p;
    KORVANE_ASSIGN(auto ms, ctx.slice(*c.mask, {0, mc, 0, 0}, {g.n, mc + 1, g.oh, g.ow}));
    KORVANE_ASSIGN(sample, ctx.mul(*sample, ms));
  }
  return *sample;
}

// The column tensor [N, C, K, oh, ow]: every kernel tap's samples, offset
// groups joined along channels.
Result<mx::array> deform_columns(TranslationContext& ctx, const DeformCall& c) {
  // Taps are visited row by row, and that order becomes axis 2. It must match the order in which
  // grouped_product flattens the kernel, or samples would meet the wrong weights.
  const Geometry& g = c.g;
  KORVANE_ASSIGN(auto sm, sampling(ctx, c));
  std::vector<mx::array> columns;
  for (int32_t i = 0; i < g.kh; ++i) {
    for (int32_t j = 0; j < g.kw; ++j) {
      const int32_t p = i * g.kw + j;
      // Dilation spreads the taps: with dilation 2, kernel row 2 samples 4 rows below the base
      // position before its offset is added.
      KORVANE_ASSIGN(auto gy,
                     ctx.add(sm.base_y, ctx.scalar_f32(static_cast<float>(g.dilations[0] * i))));
      KORVANE_ASSIGN(auto gx,
                     ctx.add(sm.base_x, ctx.scalar_f32(static_cast<float>(g.dilations[1] * j))));
      std::optional<mx::array> joined;
      // Joining the offset groups in ascending order restores channels 0 to C - 1, which
      // grouped_product slices by weight group.
      for (int32_t og = 0; og < g.offset_group; ++og) {
        KORVANE_ASSIGN(auto sample, deform_sample(ctx, c, sm, gy, gx, og, p));
        if (joined) {
          KORVANE_ASSIGN(joined, ctx.concat2(*joined, sample, 1));
        } else {
          joined = sample;
        }
      }
      columns.push_back(*joined);
    }
  }
  return ctx.stack(columns, 2);
}

// One product of the columns with the weight per group, joined along channels.
Result<mx::array> grouped_product(TranslationContext& ctx, const DeformCall& c,
                                  const mx::array& cols) {
  // Turns the convolution into matrix products: one row per output position, one column per pair
  // of input channel and tap. With C = 4, M = 6 and group 2, each product reads 2 input channels
  // and yields 3 output channels.
  const Geometry& g = c.g;
  const int32_t cg = g.c / g.group;
  const int32_t mg = g.m / g.group;
  const int32_t rows = g.n * g.oh * g.ow;
  std::optional<mx::array> y;
  for (int32_t q = 0; q < g.group; ++q) {
    KORVANE_ASSIGN(auto cq,
                   ctx.slice(cols, {0, q * cg, 0, 0, 0}, {g.n, (q + 1) * cg, c.k, g.oh, g.ow}));
    // Puts channel and tap last, in that order, so that flattening them gives the same sequence as
    // W's [cg, kh, kw] flattened below.
    KORVANE_ASSIGN(auto ct, ctx.transpose(cq, {0, 3, 4, 1, 2}));
    KORVANE_ASSIGN(auto cc, ctx.contiguous(ct));
    KORVANE_ASSIGN(auto a, ctx.reshape(cc, {rows, cg * c.k}));
    KORVANE_ASSIGN(auto wq, ctx.slice(c.w, {q * mg, 0, 0, 0}, {(q + 1) * mg, cg, g.kh, g.kw}));
    KORVANE_ASSIGN(auto wr, ctx.reshape(wq, {mg, cg * c.k}));
    KORVANE_ASSIGN(auto wt, ctx.transpose(wr, {1, 0}));
    // [rows, cg * K] times [cg * K, mg] gives one value per output position and output channel.
    KORVANE_ASSIGN(auto prod, ctx.matmul(a, wt));
    // Undoes the flattening of positions; the transpose that follows puts the channels back on
    // axis 1, where the groups are joined.
    KORVANE_ASSIGN(auto pr, ctx.reshape(prod, {g.n, g.oh, g.ow, mg}));
    KORVANE_ASSIGN(auto yq, ctx.transpose(pr, {0, 3, 1, 2}));
    if (y) {
      KORVANE_ASSIGN(y, ctx.concat2(*y, yq, 1));
    } else {
      y = yq;
    }
  }
  return *y;
}

}  // namespace

// Reads and checks the inputs, gathers the column tensor, multiplies it by the weight, then adds
// the bias. A failing step ends the call before an output is bound.
Status deform_conv_op(TranslationContext& ctx, const NodeDesc& node) {
  KORVANE_ASSIGN(auto call, read_deform(ctx, node));
  KORVANE_ASSIGN(auto cols, deform_columns(ctx, call));
  KORVANE_ASSIGN(auto y, grouped_product(ctx, call, cols));
  if (node.has_input(3)) {
    KORVANE_ASSIGN(auto b, ctx.input(node, 3));
    // Shaped to broadcast along the channel axis of [N, M, oh, ow]. The bias comes after the
    // product, so the mask does not scale it.
    KORVANE_ASSIGN(auto b4, ctx.reshape(b, {1, call.g.m, 1, 1}));
    KORVANE_ASSIGN(y, ctx.add(y, b4));
  }
  // With one group and no bias, y is still a transposed view of the product, so it is made
  // contiguous before it is bound.
  KORVANE_ASSIGN(auto out, ctx.contiguous(y));
  return ctx.bind_output(node, 0, out);
}

}  // namespace korvane_ep::conv

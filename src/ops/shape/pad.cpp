/*
 * Pads arrays by constant, reflect, edge or wrap mode, and crops or zero-pads arrays around their
 * centre to a target size, using MLX operations. Each operator has a claim that checks constants,
 * axes and dtypes, and a lowering that resolves the axes again before it builds the graph. pad_op
 * checks the output extents and then picks a path by mode: constant and reflect become one mx::pad
 * call, while edge and wrap work axis by axis, each step starting from the previous result.
 * Throughout, the lists of axes, low pads and high pads are parallel, with entry i of each
 * describing the same axis.
 */
#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "bindings/element_types.h"
#include "lib/int_range.h"
#include "engine/index_safety.h"
#include "engine/plan.h"
#include "ops/shape/shape.h"
#include "ops/shape/slice.h"
#include "registry/claim_io.h"
#include "registry/node_view.h"

namespace korvane_ep::shape {

namespace {


// Run on CenterCropPad's targets before they are narrowed to 32 bits, where a larger value would
// be truncated.
Status dimension_fits(int64_t v) {
  if (v >= 0 && fits_i32_extent(v)) return success();
  return fail(fmt::format("MLX: dimension {} does not fit MLX's i32 shape range", v));
}

// Edge and wrap padding copy from the axis itself, so a positive pad needs
// something to copy.
Status require_source(const mx::array& x, int32_t axis, int32_t low, int32_t high,
                      const char* mode) {
  // An empty axis with two zero pads passes, since nothing has to be copied.
  if (x.shape(axis) > 0 || (low == 0 && high == 0)) return success();
  return fail(fmt::format("MLX: Pad {} padding of axis {} needs a non-empty axis", mode, axis));
}

Result<mx::array> zero_pad_value(TranslationContext& ctx, mx::Dtype dt) {
  // The zero starts as an int64 scalar and is cast, so the padding value has the same dtype as the
  // data it joins.
  return ctx.astype(ctx.scalar_i64(0), dt);
}

Result<mx::array> constant_pad(TranslationContext& ctx, const mx::array& x,
                               const std::vector<int32_t>& axes, const std::vector<int32_t>& low,
                               const std::vector<int32_t>& high, const mx::array& value,
                               const char* mode) {
  return ctx.emit([&](const mx::Stream& s) {
    // Axes that are not listed keep their extent. The mode goes to mx::pad as text.
    return mx::pad(x, std::vector<int>(axes.begin(), axes.end()), mx::Shape(low.begin(), low.end()),
                   mx::Shape(high.begin(), high.end()), value, mode, s);
  });
}

}  // namespace

// ---- Pad ----------------------------------------------------------------------

ClaimDecision pad_claim(const NodeView& node) {
  size_t n_in = node.num_inputs();
  if (auto d = io_count_decline(node, 2, 4, 1, 1, "Pad expects 2-4 inputs and 1 output")) return *d;
  if (auto d = movable_data_decline(node)) return *d;
  const std::string mode = node.string_attr("mode", "constant");
  if (mode != "constant" && mode != "reflect" && mode != "edge" && mode != "wrap") {
    return ClaimDecision::decline("Pad: mode must be constant, reflect, edge, or wrap");
  }
  auto pads = node.read_const_int64(1);
  if (!pads) return ClaimDecision::decline("Pad: `pads` must be a constant int64 initializer");
  // ONNX lets a negative pad remove elements; such nodes are declined, as the lowering only adds.
  if (!std::all_of(pads->begin(), pads->end(), fits_i32_extent)) {
    return ClaimDecision::decline(
        "Pad: pads must be non-negative values that fit MLX int32 extents");
  }
  auto data = node.input_info(0);
  const int64_t r = static_cast<int64_t>(data->shape.size());
  std::vector<int64_t> axes;
  // The axes input is optional, so a slot that exists but was left empty also falls back to all
  // axes in order.
  if (n_in == 4 && node.input_present(3)) {
    auto a = node.read_const_int64(3);
    if (!a) return ClaimDecision::decline("Pad: `axes` must be a constant int64 initializer");
    axes = *a;
  } else {
    for (int64_t i = 0; i < r; ++i) axes.push_back(i);
  }
  // Each axis needs a low and a high pad, hence the factor of two.
  if (pads->size() != 2 * axes.size()) {
    return ClaimDecision::decline(fmt::format(
        "Pad: `pads` length {} must be twice `axes` length {}", pads->size(), axes.size()));
  }
  std::set<int64_t> seen;
  for (int64_t a : axes) {
    const auto ax = index_safety::normalize_index(a, r);
    if (!ax) {
      return ClaimDecision::decline(fmt::format("Pad: axis {} is out of range for rank {}", a, r));
    }
    // The normalized axis is what goes into the set, so 3 and -1 count as a repeat for rank 4.
    if (!seen.insert(*ax).second) {
      return ClaimDecision::decline("Pad: axes must be unique");
    }
  }
  // Without this input pad_op pads with zero, so there is nothing to check.
  if (n_in > 2 && node.input_present(2)) {
    auto value = node.input_info(2);
    if (!value) {
      return ClaimDecision::decline("Pad: constant_value input has no tensor type/shape info");
    }
    // A scalar here means rank 0: a one-element tensor of shape [1] is declined.
    if (value->elem_type != data->elem_type || !value->shape.empty()) {
      return ClaimDecision::decline(
          fmt::format("Pad: constant_value must be a scalar with dtype {} (got {} shape {})",
                      ort_dtype_name(data->elem_type), ort_dtype_name(value->elem_type),
                      format_shape(value->shape)));
    }
  }
  return ClaimDecision::claim();
}

Status pad_op(TranslationContext& ctx, const NodeDesc& node) {
  KORVANE_ASSIGN(mx::array data, ctx.input(node, 0));
  const int64_t r = static_cast<int64_t>(data.ndim());
  const TensorRef* pads_ref = node.input(1);
  if (pads_ref == nullptr) return fail("MLX: Pad has no input 1");
  KORVANE_ASSIGN(auto pads, ctx.read_ints_eval(*pads_ref));
  std::vector<int64_t> axes;
  if (node.has_input(3)) {
    KORVANE_ASSIGN(axes, ctx.read_ints_eval(*node.input(3)));
  } else {
    for (int64_t i = 0; i < r; ++i) axes.push_back(i);
  }
  const size_t n = axes.size();
  // This has to hold before the loop, which reads pads[n + i].
  if (pads.size() != 2 * n) {
    return fail(
        fmt::format("MLX: Pad `pads` length {} must be twice `axes` length {}", pads.size(), n));
  }
  std::vector<int32_t> axis(n), low(n), high(n);
  std::set<int32_t> seen;
  for (size_t i = 0; i < n; ++i) {
    const auto a = index_safety::normalize_index(axes[i], r);
    // Only a valid axis reaches the insert, because || stops at an empty result. A repeated axis
    // would otherwise be padded twice by the edge and wrap paths.
    if (!a || !seen.insert(static_cast<int32_t>(*a)).second) {
      return fail(
          fmt::format("MLX: Pad axis {} is out of range or repeated for rank {}", axes[i], r));
    }
    if (!fits_i32_extent(pads[i]) || !fits_i32_extent(pads[n + i])) {
      return fail("MLX: Pad pads must be non-negative values that fit MLX int32 extents");
    }
    // ONNX lists all low pads first, then all high pads. With axes [2, 3] and pads [1, 2, 3, 4],
    // axis 2 gets 1 before and 3 after, and axis 3 gets 2 before and 4 after.
    axis[i] = static_cast<int32_t>(*a);
    low[i] = static_cast<int32_t>(pads[i]);
    high[i] = static_cast<int32_t>(pads[n + i]);
  }
  // Each pad fits int32, their sum with the axis need not.
  std::vector<int64_t> out_dims(data.shape().begin(), data.shape().end());
  // The sum is formed in 64 bits, and axes without pads keep the data's extent.
  for (size_t i = 0; i < n; ++i) out_dims[axis[i]] += int64_t{low[i]} + high[i];
  // Comes before any padding operation is built, so an output that is too large fails with a
  // status here.
  KORVANE_TRY(admit_extents(out_dims, data.itemsize(), "Pad output"));
  mx::array value = ctx.scalar_i64(0);
  if (node.has_input(2)) {
    KORVANE_ASSIGN(value, ctx.input(node, 2));
  }
  // Applies to the default zero and to a supplied value alike, so both reach mx::pad in the data's
  // dtype.
  KORVANE_ASSIGN(value, ctx.astype(value, data.dtype()));

  const std::string mode = node.string_attr("mode", "constant");
  mx::array out = data;
  if (mode == "edge") {
    KORVANE_ASSIGN(out, edge_pad(ctx, data, axis, low, high));
  } else if (mode == "wrap") {
    KORVANE_ASSIGN(out, wrap_pad(ctx, data, axis, low, high));
  } else if (mode == "reflect" || mode == "constant") {
    KORVANE_ASSIGN(out, constant_pad(ctx, data, axis, low, high, value, mode.c_str()));
  } else {
    return fail(fmt::format("Pad: unsupported mode {}", quoted_text(mode, NulEscape::Zero)));
  }
  // An output without elements has no values to preserve, so a fresh array of the same shape and
  // dtype replaces the result of the padding steps.
  if (out.size() == 0) {
    KORVANE_ASSIGN(out, ctx.zeros(ctx.shape_of(out), out.dtype()));
  }
  return ctx.bind_output(node, 0, out);
}

Result<mx::array> edge_pad(TranslationContext& ctx, mx::array x, const std::vector<int32_t>& axes,
                           const std::vector<int32_t>& low, const std::vector<int32_t>& high) {
  // count copies of the slice at position `at` of the axis, joined before or after x.
  auto join_border = [&](const mx::array& x, int32_t ax, int32_t at, int32_t count,
                         bool before) -> Result<mx::array> {
    // The parameter x hides the outer one, so these dims are those of the array as padded so far.
    std::vector<int32_t> d = ctx.shape_of(x);
    std::vector<int32_t> start(d.size(), 0), stop = d;
    start[ax] = at;
    // The slice is one element wide along the axis, which is what lets broadcast_to stretch it to
    // `count`.
    stop[ax] = at + 1;
    KORVANE_ASSIGN(mx::array border, ctx.slice(x, start, stop));
    d[ax] = count;
    KORVANE_ASSIGN(mx::array wide, ctx.emit([&](const mx::Stream& s) {
      return mx::broadcast_to(border, mx::Shape(d.begin(), d.end()), s);
    }));
    return before ? ctx.concat2(wide, x, ax) : ctx.concat2(x, wide, ax);
  };
  const size_t n = std::min({axes.size(), low.size(), high.size()});
  // Along one axis, [1, 2, 3] with low 2 and high 1 becomes [1, 1, 1, 2, 3, 3]. Later axes copy
  // borders that already include earlier padding, and that is how the corners get filled.
  for (size_t i = 0; i < n; ++i) {
    const int32_t ax = axes[i];
    // On an empty axis the slices below would ask for position 0 or -1, neither of which exists.
    KORVANE_TRY(require_source(x, ax, low[i], high[i], "edge"));
    if (low[i] > 0) {
      KORVANE_ASSIGN(x, join_border(x, ax, 0, low[i], true));
    }
    if (high[i] > 0) {
      // The extent is read again because the low join has made the axis longer; the last element
      // now sits at the old extent plus low[i] minus 1.
      KORVANE_ASSIGN(x, join_border(x, ax, x.shape(ax) - 1, high[i], false));
    }
  }
  return x;
}

Result<mx::array> wrap_pad(TranslationContext& ctx, mx::array x, const std::vector<int32_t>& axes,
                           const std::vector<int32_t>& low, const std::vector<int32_t>& high) {
  const size_t n = std::min({axes.size(), low.size(), high.size()});
  for (size_t i = 0; i < n; ++i) {
    const int32_t ax = axes[i];
    KORVANE_TRY(require_source(x, ax, low[i], high[i], "wrap"));
    const int32_t d = x.shape(ax);
    if (d == 0) continue;  // nothing to gather, and no remainder by 0
    // One position for each output element, counted from the first element of the data, so low
    // pads get negative positions. The end is exclusive, and doubles hold these 32-bit values
    // exactly.
    KORVANE_ASSIGN(mx::array pos, ctx.arange(-static_cast<double>(low[i]),
                                             static_cast<double>(d) + high[i], 1.0, mx::int32));
    mx::array extent = ctx.scalar_i32(d);
    // mx::remainder takes the sign of the divisor, so negative positions wrap to the end. With d =
    // 3, low 2 and high 1, positions -2 to 3 become 1, 2, 0, 1, 2, 0. Pads longer than the axis
    // simply go round more than once.
    KORVANE_ASSIGN(mx::array idx, ctx.binary(mx::remainder, pos, extent));
    KORVANE_ASSIGN(x, ctx.emit([&](const mx::Stream& s) { return mx::take(x, idx, ax, s); }));
  }
  return x;
}

// ---- CenterCropPad ------------------------------------------------------------

ClaimDecision center_crop_pad_claim(const NodeView& node) {
  ClaimIo io;
  if (auto d = read_claim_io(node, {2, 2, 1, 1}, "CenterCropPad expects 2 inputs and 1 output", {0},
                             {0}, "CenterCropPad: missing tensor type/shape info", io)) {
    return *d;
  }
  const TensorInfo &in = io.in[0], &out = io.out[0];
  if (!is_movable(in.elem_type) || out.elem_type != in.elem_type) {
    return ClaimDecision::decline("CenterCropPad: input/output must share a movable dtype");
  }
  auto is_static = [](const std::vector<int64_t>& s) {
    return std::all_of(s.begin(), s.end(), [](int64_t d) { return d >= 0; });
  };
  // A rank-0 input is declined too, as it has no axis to crop or pad.
  if (in.shape.empty() || !is_static(in.shape) || !is_static(out.shape)) {
    return ClaimDecision::decline("CenterCropPad: input/output shapes must be fully static");
  }
  auto targets = node.read_const_int64(1);
  if (!targets) {
    return ClaimDecision::decline("CenterCropPad: `shape` must be a constant int64 initializer");
  }
  const int64_t r = static_cast<int64_t>(in.shape.size());
  std::vector<int64_t> axes;
  if (auto a = node.ints_attr("axes")) {
    axes = *a;
  } else {
    for (int64_t i = 0; i < r; ++i) axes.push_back(i);
  }
  if (targets->size() != axes.size()) {
    return ClaimDecision::decline(fmt::format(
        "CenterCropPad: shape length {} must equal axes length {}", targets->size(), axes.size()));
  }
  if (out.shape.size() != in.shape.size()) {
    return ClaimDecision::decline("CenterCropPad: output rank must equal input rank");
  }
  // Starts as the input shape, and only the listed axes are replaced: for [4, 6, 3] with axes [0,
  // 1] and targets [2, 8] it ends as [2, 8, 3].
  std::vector<int64_t> expected = in.shape;
  std::set<int64_t> seen;
  for (size_t k = 0; k < axes.size(); ++k) {
    const auto ax = index_safety::normalize_index(axes[k], r);
    if (!ax) {
      return ClaimDecision::decline(
          fmt::format("CenterCropPad: axis {} is out of range for rank {}", axes[k], r));
    }
    if (!fits_i32_extent((*targets)[k])) {
      return ClaimDecision::decline("CenterCropPad: target sizes must be in [0, i32::MAX]");
    }
    // With a repeated axis the later target would overwrite the earlier one in `expected`.
    if (!seen.insert(*ax).second) {
      return ClaimDecision::decline("CenterCropPad: axes must be unique");
    }
    expected[*ax] = (*targets)[k];
  }
  if (out.shape != expected) {
    return ClaimDecision::decline(
        fmt::format("CenterCropPad: output shape {} must equal expected {}",
                    format_shape(out.shape), format_shape(expected)));
  }
  return ClaimDecision::claim();
}

Status center_crop_pad_op(TranslationContext& ctx, const NodeDesc& node) {
  KORVANE_ASSIGN(mx::array x, ctx.input(node, 0));
  const int64_t r = static_cast<int64_t>(x.ndim());
  const std::vector<int32_t> dims = ctx.shape_of(x);
  const TensorRef* shape_ref = node.input(1);
  if (shape_ref == nullptr) return fail("MLX: CenterCropPad has no input 1");
  KORVANE_ASSIGN(auto targets, ctx.read_ints_eval(*shape_ref));
  std::vector<int64_t> axes;
  if (const auto* a = node.ints_attr("axes")) {
    axes = *a;
  } else {
    for (int64_t i = 0; i < r; ++i) axes.push_back(i);
  }
  // The shorter length keeps both lists in range when they are indexed by k; for a claimed node
  // the two are equal.
  const size_t n = std::min(axes.size(), targets.size());
  // These three are indexed by axis and start as "keep everything", while pad_axes, low and high
  // below are indexed by list position k.
  std::vector<int32_t> start(r, 0), stop(dims), cropped(dims);
  std::vector<int32_t> pad_axes(n, 0), low(n, 0), high(n, 0);
  std::set<int64_t> seen;
  for (size_t k = 0; k < n; ++k) {
    const int64_t t = targets[k];
    KORVANE_TRY(dimension_fits(t));
    const auto normal = index_safety::normalize_index(axes[k], r);
    if (!normal || !seen.insert(*normal).second) {
      return fail(fmt::format("MLX: CenterCropPad axis {} is out of range or repeated for rank {}",
                              axes[k], r));
    }
    const int64_t ax = *normal;
    pad_axes[k] = static_cast<int32_t>(ax);
    const int64_t extent = dims[ax];
    if (t < extent) {
      // An odd surplus loses the extra element at the end: extent 5 and target 2 give start 1 and
      // stop 3, which drops one element before and two after. The pads of this axis stay 0.
      start[ax] = static_cast<int32_t>((extent - t) / 2);
      stop[ax] = static_cast<int32_t>(start[ax] + t);
      cropped[ax] = static_cast<int32_t>(t);
    } else {
      // An odd shortfall puts the extra zero at the end: extent 2 and target 5 give low 1 and high
      // 2. When the target equals the extent, both are 0.
      low[k] = static_cast<int32_t>((t - extent) / 2);
      high[k] = static_cast<int32_t>(t - low[k] - extent);
    }
  }
  // The slice is skipped when no axis shrinks. Cropping before padding works in one pass, because
  // an axis is either cropped or padded, never both.
  if (cropped != dims) {
    KORVANE_ASSIGN(x, ctx.slice(x, start, stop));
  }
  KORVANE_ASSIGN(mx::array value, zero_pad_value(ctx, x.dtype()));
  KORVANE_ASSIGN(mx::array out, constant_pad(ctx, x, pad_axes, low, high, value, "constant"));
  return ctx.bind_output(node, 0, out);
}

}  // namespace korvane_ep::shape

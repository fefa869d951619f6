/*
 * Runs convolutions on channels-last operands and supplies the attribute and shape arithmetic used
 * around them. conv_channels_last chooses the route: a single convolution off the CPU or for one
 * group, a depthwise kernel when the group count equals the input channels, and otherwise one
 * convolution per group. Weights pass through prepared_weight, which keeps each rearranged form in
 * the plan's cache when the weight has a key. The NodeView readers return nullopt for malformed
 * attributes, while the NodeDesc readers built on checked_ints return an error and narrow to
 * int32. Extents are computed in 128 bits and saturated to int64, so huge attribute values cannot
 * wrap around.
 */
#include "ops/conv/helpers.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "bindings/element_types.h"
#include "ops/kernels/conv_gemm.h"
#include "ops/kernels/depthwise.h"
#include "ops/kernels/elementwise.h"
#include "registry/registry.h"

namespace korvane_ep::conv {

namespace {

using Wide = __int128;

// Clamping keeps size comparisons in the right order: INT64_MAX + 1 becomes INT64_MAX, where
// wrapping would make it negative.
int64_t saturate(Wide v) {
  constexpr Wide lo = std::numeric_limits<int64_t>::min();
  constexpr Wide hi = std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(std::clamp(v, lo, hi));
}

// n is the number of spatial dims; a value other than 1 is treated as 2. [N, C, H, W] becomes [N,
// H, W, C].
std::vector<int32_t> channels_last_perm(size_t n) {
  return n == 1 ? std::vector<int32_t>{0, 2, 1} : std::vector<int32_t>{0, 2, 3, 1};
}

// The inverse of channels_last_perm. Swapping the last two axes undoes itself, so the 1-D case is
// the same in both.
std::vector<int32_t> channels_first_perm(size_t n) {
  return n == 1 ? std::vector<int32_t>{0, 2, 1} : std::vector<int32_t>{0, 3, 1, 2};
}

// Index 0 is the row axis and 1 the column axis; lo holds the leading pads and hi the trailing
// ones. The kernel extents kh and kw are not set here, unlike in depthwise.
kernels::DepthwiseWindow window_2d(const ConvWindow& win) {
  kernels::DepthwiseWindow w;
  w.sh = win.strides[0];
  w.sw = win.strides[1];
  w.dh = win.dilations[0];
  w.dw = win.dilations[1];
  w.top = win.lo[0];
  w.left = win.lo[1];
  w.bottom = win.hi[0];
  w.right = win.hi[1];
  return w;
}

// y plus the bias along its channels, when there is one.
Result<mx::array> plus_bias(TranslationContext& ctx, const mx::array& y,
                            const std::optional<mx::array>& bias) {
  // y is channels-last here, so a [M] bias broadcasts along the last axis without a reshape.
  if (!bias) return y;
  return ctx.binary(kernels::add, y, *bias);
}

// One convolution of channels-last operands, plus the optional bias: the
// provider's im2col + sgemm for a float32 2-D group-1 convolution on the CPU
// backend (a float32 [M] bias laid into the output), else one MLX call.
// A float32 [m] bias, which the provider's convolution kernels lay into
// their outputs; any other is added after.
bool kernel_bias(const std::optional<mx::array>& bias, int64_t m) {
  return bias && bias->ndim() == 1 && bias->dtype() == mx::float32 && bias->shape(0) == m;
}

// Both operands must already be channels-last, the weight as [M, (kH,) kW, C / group]. The bias is
// applied exactly once, either inside the kernel or by plus_bias.
Result<mx::array> one_conv(TranslationContext& ctx, const mx::array& xl, const mx::array& wl,
                           const ConvWindow& win, int32_t group,
                           const std::optional<mx::array>& bias) {
  const size_t n = win.strides.size();
  if (n == 2 && group == 1 && xl.dtype() == mx::float32 && wl.dtype() == mx::float32 &&
      ctx.stream().device == mx::Device::cpu) {
    // A bias the kernel cannot take is withheld from it and added afterwards; doing both would
    // count it twice.
    const bool fused = kernel_bias(bias, wl.shape(0));
    KORVANE_ASSIGN(auto y, ctx.emit([&](const mx::Stream& s) {
      return kernels::conv2d_gemm(xl, wl, window_2d(win), s, fused ? bias : std::nullopt);
    }));
    return fused ? y : plus_bias(ctx, y, bias);
  }
  KORVANE_ASSIGN(auto y, ctx.emit([&](const mx::Stream& s) {
    // MLX's conv1d and conv2d take one pad per axis for both sides, so unequal pads such as lo {0,
    // 0} with hi {1, 1} need conv_general. The vector of ones there means no input dilation.
    if (win.lo != win.hi) {
      return mx::conv_general(xl, wl, win.strides, win.lo, win.hi, win.dilations,
                              std::vector<int>(n, 1), group, false, s);
    }
    if (n == 2) {
      return mx::conv2d(xl, wl, {win.strides[0], win.strides[1]}, {win.lo[0], win.lo[1]},
                        {win.dilations[0], win.dilations[1]}, group, s);
    }
    return mx::conv1d(xl, wl, win.strides[0], win.lo[0], win.dilations[0], group, s);
  }));
  return plus_bias(ctx, y, bias);
}

// w rearranged by make, kept in the plan's constant cache under key and form
// when a key is given (w is a constant of the plan).
template <typename F>
Result<mx::array> prepared_weight(TranslationContext& ctx, const std::string& key,
                                  const std::string& form, const mx::array& w, F&& make) {
  // An empty key marks a weight that may change between runs, so it is rearranged on each call and
  // not cached.
  if (key.empty()) return make(w);
  // The form is part of the key because one weight can be cached in several layouts: a weight
  // named w gives w#conv#nhwc and w#conv#depthwise.
  const std::string full = fmt::format("{}#conv#{}", key, form);
  if (const mx::array* hit = ctx.cache_get(full)) return *hit;
  // A failure returns from here, so the cache receives finished arrays alone.
  KORVANE_ASSIGN(auto made, make(w));
  return ctx.cache_put(full, made);
}

// conv_channels_last and per_group both use the form "nhwc", so they share one cached copy of the
// same weight.
Result<mx::array> channels_last_weight(TranslationContext& ctx, const std::string& key,
                                       const mx::array& w, size_t n) {
  return prepared_weight(ctx, key, "nhwc", w,
                         [&](const mx::array& a) { return to_channels_last(ctx, a, n); });
}

// Channels [begin, begin + count) of axis `axis`: a slice view, or a gather
// inside a shapeless compiled trace, where Slice cannot replay.
Result<mx::array> channel_block(TranslationContext& ctx, const mx::array& a, int32_t axis,
                                int32_t begin, int32_t count) {
  if (ctx.in_compiled_trace() && !ctx.shape_specialized_trace()) {
    // The end of the range is exclusive: begin 4 and count 2 gather channels 4 and 5.
    KORVANE_ASSIGN(auto idx, ctx.arange(begin, begin + count, 1, mx::int32));
    return ctx.emit([&](const mx::Stream& s) { return mx::take(a, idx, axis, s); });
  }
  // The other axes keep their full extent; just the chosen axis is narrowed.
  std::vector<int32_t> start(a.ndim(), 0);
  std::vector<int32_t> stop(a.shape().begin(), a.shape().end());
  start[axis] = begin;
  stop[axis] = begin + count;
  return ctx.slice(a, start, stop);
}

// Depthwise: W [M, 1, (kH,) kW] as float32 [(kH,) kW, M]; X in float32. A
// float32 [M] bias is the outputs' start in the kernel; any other is added.
Result<mx::array> depthwise(TranslationContext& ctx, const mx::array& xl, const mx::array& w,
                            const std::string& key, const ConvWindow& win,
                            const std::optional<mx::array>& bias) {
  const size_t n = win.strides.size();
  // Moves M last and the single input channel next to it, [M, 1, kH, kW] to [kH, kW, 1, M]. That
  // leaves the 1 at axis n, where the squeeze below removes it.
  const std::vector<int32_t> perm =
      n == 1 ? std::vector<int32_t>{2, 1, 0} : std::vector<int32_t>{2, 3, 1, 0};
  KORVANE_ASSIGN(
      auto wk,
      prepared_weight(ctx, key, "depthwise", w, [&](const mx::array& a) -> Result<mx::array> {
        KORVANE_ASSIGN(auto t, ctx.transpose(a, perm));
        KORVANE_ASSIGN(auto kw, ctx.squeeze(t, static_cast<int32_t>(n)));
        // The cast is part of the cached form, so a half-precision constant weight is widened once
        // and not on each run.
        KORVANE_ASSIGN(auto k32, ctx.astype(kw, mx::float32));
        return ctx.contiguous(k32);
      }));
  const mx::Dtype dt = xl.dtype();
  KORVANE_ASSIGN(auto x32, dt == mx::float32 ? Result<mx::array>(xl) : ctx.astype(xl, mx::float32));
  kernels::DepthwiseWindow dw;
  // The width is the last spatial axis, index n - 1. A 1-D convolution fills the width fields and
  // leaves the row fields at their defaults.
  dw.kw = static_cast<int32_t>(wk.shape(static_cast<int>(n) - 1));
  dw.sw = win.strides[n - 1];
  dw.dw = win.dilations[n - 1];
  dw.left = win.lo[n - 1];
  dw.right = win.hi[n - 1];
  if (n == 2) {
    dw.kh = static_cast<int32_t>(wk.shape(0));
    dw.sh = win.strides[0];
    dw.dh = win.dilations[0];
    dw.top = win.lo[0];
    dw.bottom = win.hi[0];
  }
  // Fusing also needs float32 X. For other types the kernel's output is cast back first, and the
  // bias is added in that type afterwards.
  const bool fused = dt == mx::float32 && kernel_bias(bias, wk.shape(-1));
  KORVANE_ASSIGN(auto y, ctx.emit([&](const mx::Stream& s) {
    return kernels::depthwise_conv(x32, wk, dw, s, fused ? bias : std::nullopt);
  }));
  if (fused) return y;
  KORVANE_ASSIGN(auto yt, dt == mx::float32 ? Result<mx::array>(y) : ctx.astype(y, dt));
  return plus_bias(ctx, yt, bias);
}

// One convolution per group, joined along the channels.
Result<mx::array> per_group(TranslationContext& ctx, const mx::array& xl, const mx::array& w,
                            const std::string& key, const ConvWindow& win, int32_t group) {
  const size_t n = win.strides.size();
  // The whole weight is rearranged first and the group blocks are cut from the result, so with a
  // key both steps are cached.
  KORVANE_ASSIGN(auto wl, channels_last_weight(ctx, key, w, n));
  const auto last = static_cast<int32_t>(xl.ndim()) - 1;
  // With 8 input channels, 12 output channels and 4 groups, cg is 2 and mg is 3; group 1 then
  // reads input channels 2 and 3 and weight rows 3 to 5.
  const int32_t cg = static_cast<int32_t>(xl.shape(-1)) / group;
  const int32_t mg = static_cast<int32_t>(wl.shape(0)) / group;
  std::vector<mx::array> parts;
  for (int32_t g = 0; g < group; ++g) {
    KORVANE_ASSIGN(auto xg, channel_block(ctx, xl, last, g * cg, cg));
    // The group index and count go into the form, or the blocks would overwrite one another under
    // a single key.
    KORVANE_ASSIGN(auto wg, prepared_weight(ctx, key, fmt::format("nhwc#{}/{}", g, group), wl,
                                            [&](const mx::array& a) {
      return channel_block(ctx, a, 0, g * mg, mg);
                   }));
    // The bias is left out because it covers the channels of all groups; conv_channels_last adds
    // it once after the join.
    KORVANE_ASSIGN(auto yg, one_conv(ctx, xg, wg, win, 1, std::nullopt));
    parts.push_back(std::move(yg));
  }
  return ctx.emit([&](const mx::Stream& s) { return mx::concatenate(parts, last, s); });
}

}  // namespace

// Takes X channels-last but w in its original channels-first layout, since each route rearranges
// the weight differently. weight_key must be empty unless w is constant for the plan.
Result<mx::array> conv_channels_last(TranslationContext& ctx, const mx::array& xl,
                                     const mx::array& w, const std::string& weight_key,
                                     const ConvWindow& win, int32_t group,
                                     const std::optional<mx::array>& bias) {
  const bool cpu = ctx.stream().device == mx::Device::cpu;
  // Off the CPU, MLX handles the groups itself. Testing group 1 here also sends single-channel
  // input through the ordinary convolution, although its group count equals its channel count.
  if (!cpu || group == 1) {
    KORVANE_ASSIGN(auto wl, channels_last_weight(ctx, weight_key, w, win.strides.size()));
    return one_conv(ctx, xl, wl, win, group, bias);
  }
  if (group == xl.shape(-1)) {
    return depthwise(ctx, xl, w, weight_key, win, bias);
  }
  KORVANE_ASSIGN(auto y, per_group(ctx, xl, w, weight_key, win, group));
  return plus_bias(ctx, y, bias);
}

// An initializer keeps its value for the life of the plan, so its name can serve as a cache key.
// An absent or computed weight gives an empty string, which turns caching off in prepared_weight.
std::string constant_weight_key(const NodeDesc& node) {
  const TensorRef* ref = node.input(1);
  return ref != nullptr && ref->kind == TensorKind::Initializer ? ref->name : std::string();
}

// Unlike channels_last_view, this passes the transposed array through row_major, for users that
// need the elements in that memory order.
Result<mx::array> to_channels_last(TranslationContext& ctx, const mx::array& a, size_t n) {
  KORVANE_ASSIGN(auto t, ctx.transpose(a, channels_last_perm(n)));
  return ctx.emit([&](const mx::Stream& s) { return kernels::row_major(t, s); });
}

Result<mx::array> channels_last_view(TranslationContext& ctx, const mx::array& a, size_t n) {
  return ctx.transpose(a, channels_last_perm(n));
}

Result<mx::array> from_channels_last(TranslationContext& ctx, const mx::array& a, size_t n) {
  return ctx.transpose(a, channels_first_perm(n));
}

// Returns the begin pads for each axis followed by the end pads, or nullopt for a mode other than
// VALID, SAME_UPPER and SAME_LOWER. Strides must be nonzero, and k, s and d must have an entry for
// each entry of in.
std::optional<std::vector<int64_t>> auto_pad_pads(const std::string& auto_pad,
                                                  const std::vector<int64_t>& in,
                                                  const std::vector<int64_t>& k,
                                                  const std::vector<int64_t>& s,
                                                  const std::vector<int64_t>& d) {
  const size_t n = in.size();
  if (auto_pad == "VALID") return std::vector<int64_t>(2 * n, 0);
  const bool upper = auto_pad == "SAME_UPPER";
  if (!upper && auto_pad != "SAME_LOWER") return std::nullopt;
  std::vector<int64_t> pads(2 * n, 0);
  for (size_t i = 0; i < n; ++i) {
    // ceil(in / s) without the overflow of in + s - 1.
    Wide out = in[i] / s[i] + (in[i] % s[i] != 0 ? 1 : 0);
    // For in 6, stride 2, kernel 3 and dilation 1, out is 3 and total is 2 * 2 + 2 + 1 - 6 = 1.
    // SAME_UPPER puts that odd pad at the end, SAME_LOWER at the beginning.
    Wide total = (out - 1) * s[i] + Wide(d[i]) * (k[i] - 1) + 1 - in[i];
    // A stride larger than the kernel can make the total negative: in 4, stride 2 and kernel 1
    // give 2 + 1 - 4 = -1, which means no padding.
    int64_t t = saturate(std::max<Wide>(total, 0));
    int64_t half = t / 2;
    pads[i] = upper ? half : t - half;
    pads[n + i] = upper ? t - half : half;
  }
  return pads;
}

// An absent attribute means zero pads, while a wrong count or a negative value gives nullopt, so a
// caller can decline the node.
std::optional<std::vector<int64_t>> read_pads(const NodeView& node, size_t n) {
  auto pads = node.ints_attr("pads");
  if (!pads) return std::vector<int64_t>(2 * n, 0);
  if (pads->size() != 2 * n) return std::nullopt;
  for (int64_t v : *pads) {
    if (v < 0) return std::nullopt;
  }
  return pads;
}

// `ones` decides what absence means: true defaults to ones, while false defaults to zeros, which
// fail the check below and so make the attribute mandatory.
std::optional<std::vector<int64_t>> read_spatial_attribute(const NodeView& node,
                                                           const std::string& name, size_t n,
                                                           bool ones) {
  auto values = node.ints_attr(name);
  if (values && values->size() != n) return std::nullopt;
  std::vector<int64_t> out = values ? *values : std::vector<int64_t>(n, ones ? 1 : 0);
  for (int64_t v : out) {
    if (v < 1) return std::nullopt;
  }
  return out;
}

// len sizes the zero default alone; given pads come back as they are, with neither length nor
// range checked.
std::vector<int64_t> attr_or(const NodeDesc& node, size_t len) {
  const auto* pads = node.ints_attr("pads");
  return pads != nullptr ? *pads : std::vector<int64_t>(len, 0);
}

// Both the length and the range up to INT32_MAX must hold before the values are narrowed, so the
// conversion at the end cannot change one. A stride of 0 with lo = 1 fails, for instance.
Result<std::vector<int32_t>> checked_ints(const std::string& op, const char* name,
                                          const std::vector<int64_t>& values, size_t len,
                                          int64_t lo) {
  constexpr int64_t hi = std::numeric_limits<int32_t>::max();
  bool fits = values.size() == len;
  for (int64_t v : values) fits = fits && v >= lo && v <= hi;
  if (!fits) {
    return fail(fmt::format("MLX: {} {} must hold {} values in [{}, {}] (got {})", op, name, len,
                            lo, hi, format_shape(values)));
  }
  return std::vector<int32_t>(values.begin(), values.end());
}

// The default goes through the same check as a given value, so it must be at least lo.
Result<std::vector<int32_t>> spatial_ints(const NodeDesc& node, const char* name, size_t len,
                                          int64_t dflt, int64_t lo) {
  const auto* given = node.ints_attr(name);
  return checked_ints(node.op_type, name, given ? *given : std::vector<int64_t>(len, dflt), len,
                      lo);
}

// a is channels-last, so the pads go on axes 1 and 2. They are ordered top, left, bottom, right,
// and four entries are required.
Result<mx::array> pad_spatial(TranslationContext& ctx, const mx::array& a,
                              const std::vector<int32_t>& pads, const mx::array& value) {
  // Without padding the input itself is returned, with no new operation and no change of its
  // memory layout.
  if (std::all_of(pads.begin(), pads.end(), [](int32_t p) { return p == 0; })) return a;
  mx::Shape low{pads[0], pads[1]};
  mx::Shape high{pads[2], pads[3]};
  KORVANE_ASSIGN(auto padded, ctx.emit([&](const mx::Stream& s) {
    return mx::pad(a, {1, 2}, low, high, value, "constant", s);
  }));
  return ctx.contiguous(padded);
}

// An absent bias counts as valid. One that is present needs known type information, X's element
// type and exactly the shape [m].
bool optional_bias_is_valid(const NodeView& node, int32_t x_type, int64_t m) {
  if (node.num_inputs() < 3 || !node.input_present(2)) return true;
  auto b = node.input_info(2);
  if (!b) return false;
  return b->elem_type == x_type && b->shape.size() == 1 && b->shape[0] == m;
}

// Added in 128 bits because pads near INT64_MAX would overflow a 64-bit sum; such an extent
// saturates instead.
int64_t padded_extent(int64_t in, int64_t pad_begin, int64_t pad_end) {
  return saturate(Wide(in) + pad_begin + pad_end);
}

// The span from the first tap to the last: kernel 3 with dilation 2 covers 5 positions, and kernel
// 1 covers 1 whatever the dilation.
int64_t effective_kernel(int64_t kernel, int64_t dilation) {
  return saturate(Wide(dilation) * (kernel - 1) + 1);
}

// The list must not be empty, since its first entry is read at once. That entry must be an MLX
// float type and the others equal to it, so a mix of fp16 and fp32 is refused.
bool one_mlx_float(std::initializer_list<int32_t> types) {
  int32_t first = *types.begin();
  if (!is_mlx_float(first)) return false;
  return std::all_of(types.begin(), types.end(), [&](int32_t t) { return t == first; });
}

}  // namespace korvane_ep::conv

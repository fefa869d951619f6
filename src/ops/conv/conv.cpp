/*
 * Decides whether Conv and ConvTranspose nodes can run on MLX, translates the accepted ones into
 * MLX arrays, and registers these two along with DeformConv and the pooling operators. Each of the
 * two has a claim, which judges declared types and shapes where a non-positive dim means unknown,
 * and an op, which sees real arrays and works the geometry out again from them. Limits such as
 * group rules or symmetric pads are enforced in the claim and relied on by the op, so the pair
 * must change together. In an op, X goes to channels-last layout, is convolved, gets its bias,
 * returns to channels-first and is bound to output 0. The padded or spread buffer and the output
 * are admitted by size before the convolution is built.
 */
#include "ops/conv/conv.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "engine/context.h"
#include "engine/plan.h"
#include "ops/conv/helpers.h"
#include "ops/kernels/elementwise.h"
#include "registry/claim_io.h"
#include "registry/domains.h"
#include "registry/node_view.h"

namespace korvane_ep::conv {

namespace {

using domains::kDefault;
constexpr CompileShapeSafety kWindowedPool = CompileShapeSafety::shape_specialised_only(
    "emits MLX AsStrided and may emit Pad; neither implements Primitive::output_shapes in MLX "
    "0.32.2");

// The start is clamped to the vector's length, so a vector too short for `from` leaves an empty
// range and yields true. Callers therefore test the rank first.
bool all_positive(const std::vector<int64_t>& dims, size_t from = 0) {
  return std::all_of(dims.begin() + static_cast<std::ptrdiff_t>(std::min(from, dims.size())),
                     dims.end(), [](int64_t d) { return d > 0; });
}

// Shapes agree where both dims are positive; others are wildcards.
bool agrees(const std::vector<int64_t>& got, const std::vector<int64_t>& want) {
  // Rank is no wildcard: a different number of dims disagrees even when every dim is unknown.
  if (got.size() != want.size()) return false;
  // Zero counts as unknown too. For example [-1, 8, 5] agrees with [2, 8, -1], while [2, 8, 5] and
  // [2, 8, 6] differ in the last dim.
  for (size_t i = 0; i < got.size(); ++i) {
    if (got[i] > 0 && want[i] > 0 && got[i] != want[i]) return false;
  }
  return true;
}

// A vector shorter than `from` gives an empty result instead of an iterator past the end.
std::vector<int64_t> tail(const std::vector<int64_t>& v, size_t from) {
  return std::vector<int64_t>(v.begin() + static_cast<std::ptrdiff_t>(std::min(from, v.size())),
                              v.end());
}

// MLX keeps its dims in 32 bits; widening them lets the extent arithmetic in the ops add pads and
// multiply by dilations in 64 bits.
std::vector<int64_t> dims64(const mx::array& a) {
  return std::vector<int64_t>(a.shape().begin(), a.shape().end());
}

// The node's integer attribute as a positive 32-bit value.
Result<int32_t> positive_i32(const NodeDesc& node, const char* name, int64_t dflt) {
  int64_t v = node.int_attr(name, dflt);
  // The range is tested on the 64-bit value, before the cast could wrap it. The default passes
  // through the same test.
  if (v < 1 || v > std::numeric_limits<int32_t>::max()) {
    return fail(
        fmt::format("MLX: {} {} must be in [1, 2147483647] (got {})", node.op_type, name, v));
  }
  return static_cast<int32_t>(v);
}

// The optional bias B of Conv and ConvTranspose.
Result<std::optional<mx::array>> bias_input(TranslationContext& ctx, const NodeDesc& node) {
  // An absent bias is a success holding an empty optional, which keeps it distinct from a failure
  // to read the input.
  if (!node.has_input(2)) return std::optional<mx::array>();
  KORVANE_ASSIGN(auto b, ctx.input(node, 2));
  return std::optional<mx::array>(b);
}

// The optional bias added along the channels-last axis.
Result<mx::array> add_bias(TranslationContext& ctx, const NodeDesc& node, const mx::array& y) {
  KORVANE_ASSIGN(auto b, bias_input(ctx, node));
  if (!b) return y;
  // The bias is a vector of M values, and broadcasting lines it up with the last axis. That is the
  // channel axis just while y is channels-last, so this has to run before the conversion back.
  return ctx.binary(kernels::add, y, *b);
}

// Copies of the tensor information for X, W and Y, filled in by read_xw_io when it finds nothing
// to decline.
struct XwIo {
  TensorInfo x, w, y;
};

// Claim steps 1 to 3 of Conv and ConvTranspose: 2 or 3 inputs and 1 output,
// tensor information on X, W and Y, one MLX float type.
std::optional<ClaimDecision> read_xw_io(const NodeView& node, XwIo& io) {
  ClaimIo got;
  // Type and shape are demanded of inputs 0 and 1 and of output 0. The optional bias, input 2, is
  // not in that list; optional_bias_is_valid judges it later in each claim.
  if (auto d = read_claim_io(node, {2, 3, 1, 1}, "expects 2 or 3 inputs and 1 output", {0, 1}, {0},
                             "missing tensor type/shape info on X, W, or output", got)) {
    return d;
  }
  const TensorInfo &x = got.in[0], &w = got.in[1], &y = got.out[0];
  if (!one_mlx_float({x.elem_type, w.elem_type, y.elem_type})) {
    return ClaimDecision::decline(fmt::format(
        "X/W/output must share one float dtype (fp32/fp16/bf16), got {}, {} -> {}",
        ort_dtype_name(x.elem_type), ort_dtype_name(w.elem_type), ort_dtype_name(y.elem_type)));
  }
  // Written after the last check, so `io` holds nothing useful when a decision was returned. An
  // empty return means the claim goes on.
  io = {x, w, y};
  return std::nullopt;
}

}  // namespace

void register_conv(std::vector<RegisteredOp>& rows) {
  const auto safe = CompileShapeSafety::safe();
  // Conv is the one row here with a plan hook. The hook may append a BatchNormalization's four
  // constants to the node's inputs, which conv_op then detects through has_folded_batch_norm.
  rows.push_back({safe,
                  kDefault,
                  "Conv",
                  conv_op,
                  conv_claim,
                  -1,
                  -1,
                  nullptr,
                  {},
                  nullptr,
                  fold_batch_norm_hook});
  rows.push_back(
      {CompileShapeSafety::shape_specialised_only(lacks_output_shapes(MlxPrimitive::Slice)),
       kDefault, "DeformConv", deform_conv_op, deform_conv_claim, 22, -1});
  rows.push_back(
      {safe, kDefault, "ConvTranspose", conv_transpose_op, conv_transpose_claim, -1, -1});
  // The three pools with a sliding window share kWindowedPool, because the primitives it names
  // cannot infer their output shapes. The global pools take the same marker as Conv.
  rows.push_back(
      {kWindowedPool, kDefault, "AveragePool", average_pool_op, average_pool_claim, -1, -1});
  rows.push_back({kWindowedPool, kDefault, "MaxPool", max_pool_op, max_pool_claim, -1, -1});
  rows.push_back(
      {safe, kDefault, "GlobalAveragePool", global_average_pool_op, global_pool_claim, -1, -1});
  rows.push_back({safe, kDefault, "GlobalMaxPool", global_max_pool_op, global_pool_claim, -1, -1});
  rows.push_back({kWindowedPool, kDefault, "LpPool", lp_pool_op, lp_pool_claim, -1, -1});
  rows.push_back({safe, kDefault, "GlobalLpPool", global_lp_pool_op, global_lp_pool_claim, -1, -1});
}

// ---- Conv ----------------------------------------------------------------------

namespace {

// A given kernel_shape names W's spatial shape.
std::optional<ClaimDecision> kernel_shape_decline(const NodeView& node,
                                                  const std::vector<int64_t>& w_sp) {
  // conv_op takes the kernel size from W and does not read this attribute, so a value that
  // contradicts W has to be declined here. An absent attribute leaves W to decide.
  const auto ks = node.ints_attr("kernel_shape");
  if (!ks) return std::nullopt;
  if (ks->size() != w_sp.size()) {
    return ClaimDecision::decline(fmt::format("kernel_shape must contain {} values (got {})",
                                              w_sp.size(), format_shape(*ks)));
  }
  if (*ks != w_sp) {
    return ClaimDecision::decline(
        fmt::format(kKernelShapeMatchesW, format_shape(*ks), format_shape(w_sp)));
  }
  return std::nullopt;
}

// The group divides both channel counts, W holds X's channels per group, and
// an optional bias holds one value of X's type per output channel.
std::optional<ClaimDecision> groups_decline(const NodeView& node, const TensorInfo& x,
                                            const TensorInfo& w) {
  const int64_t group = node.int_attr("group", 1);
  // This must come before the remainders and the division below, which a group of 0 would turn
  // into division by zero.
  if (group < 1) return ClaimDecision::decline(fmt::format(kGroupPositive, group));
  const int64_t c = x.shape[1];
  const int64_t m = w.shape[0];
  if (c % group != 0 || m % group != 0) {
    return ClaimDecision::decline(fmt::format(
        "group {} must divide both input channels {} and output channels {}", group, c, m));
  }
  // With 8 input channels and group 4, W must hold 2 channels per filter; with group 8, the
  // depthwise case, it must hold 1. The division is exact because of the check above.
  if (w.shape[1] != c / group) {
    return ClaimDecision::decline(fmt::format(kWeightChannels, w.shape[1], c, group));
  }
  if (!optional_bias_is_valid(node, x.elem_type, m)) {
    return ClaimDecision::decline(fmt::format(kBiasDtypeShape, ort_dtype_name(x.elem_type), m));
  }
  return std::nullopt;
}

// The spatial geometry of a Conv claim; no pads when they are settled at
// translation (auto_pad over dynamic spatial dims).
struct Window {
  // The members are references, so the vectors they name must outlive the Window; conv_claim
  // builds it from its own locals and uses it at once. In `pads` all the begin values come first,
  // then all the end values, so dim i uses entries i and n + i.
  const std::vector<int64_t>& x_sp;
  const std::vector<int64_t>& w_sp;
  const std::vector<int64_t>& strides;
  const std::vector<int64_t>& dilations;
  const std::optional<std::vector<int64_t>>& pads;
};

// The declared output shape against [batch, M, spatial...] as the window
// yields it; a dynamic or not yet padded spatial dim is a wildcard.
std::optional<ClaimDecision> output_shape_decline(const std::vector<int64_t>& y,
                                                  std::vector<int64_t> expected,
                                                  const Window& win) {
  const size_t n = win.x_sp.size();
  for (size_t i = 0; i < n; ++i) {
    // Without pads or a known extent nothing can be computed for this dim, and -1 makes agrees
    // accept whatever is declared.
    if (!win.pads || win.x_sp[i] <= 0) {
      expected.push_back(-1);
      continue;
    }
    int64_t padded = padded_extent(win.x_sp[i], (*win.pads)[i], (*win.pads)[n + i]);
    int64_t ek = effective_kernel(win.w_sp[i], win.dilations[i]);
    // This has to precede the division, which truncates toward zero: a padded extent of 3 under an
    // effective kernel of 4 with stride 2 would give -1 / 2 + 1 = 1, a plausible but wrong output
    // size.
    if (padded < ek) {
      return ClaimDecision::decline(fmt::format(
          "padded spatial dim {} ({}) is smaller than effective kernel {}", i, padded, ek));
    }
    expected.push_back((padded - ek) / win.strides[i] + 1);
  }
  // `expected` arrives holding batch and M, and the loop has added one entry per spatial dim, so
  // both shapes can be compared whole. An unknown batch is a wildcard like the rest.
  if (!agrees(y, expected)) {
    return ClaimDecision::decline(
        fmt::format(kOutputShapeExpected, format_shape(y), format_shape(expected)));
  }
  return std::nullopt;
}

}  // namespace

// The checks go from ranks to dims to attributes, since the later ones index shapes and divide by
// values that the earlier ones have established. Batch and spatial dims of X may stay unknown, but
// the channels of X and all of W may not.
ClaimDecision conv_claim(const NodeView& node) {
  XwIo io;
  if (auto d = read_xw_io(node, io)) return *d;
  const TensorInfo* x = &io.x;
  const TensorInfo* w = &io.w;
  const TensorInfo* y = &io.y;
  const size_t rank = x->shape.size();
  if (rank != 3 && rank != 4) {
    return ClaimDecision::decline(
        fmt::format("only rank-3 Conv1D and rank-4 Conv2D are supported (got X rank {}); dynamic "
                    "batch/spatial dims are supported",
                    rank));
  }
  if (x->shape[1] <= 0) {
    return ClaimDecision::decline(fmt::format(
        "X channel dim must be statically known and positive (shape {}); dynamic batch/spatial "
        "dims are supported",
        format_shape(x->shape)));
  }
  // The rank test comes first because the code below takes W's spatial dims from position 2 on and
  // compares them one by one with X's.
  if (w->shape.size() != rank || !all_positive(w->shape)) {
    return ClaimDecision::decline(
        fmt::format("W must have rank {} with all dims statically known and positive (shape {})",
                    rank, format_shape(w->shape)));
  }
  if (y->shape.size() != rank) {
    return ClaimDecision::decline(
        fmt::format("output rank must be {} to match X (got rank {})", rank, y->shape.size()));
  }
  const size_t n = rank - 2;
  const std::vector<int64_t> x_sp = tail(x->shape, 2);
  const std::vector<int64_t> w_sp = tail(w->shape, 2);
  const bool dynamic_spatial = !all_positive(x_sp);
  const std::string auto_pad = node.string_attr("auto_pad", "NOTSET");
  // The mere presence of `pads` conflicts with an automatic mode, even if all its values are zero.
  if (auto_pad != "NOTSET" && node.has_attr("pads")) {
    return ClaimDecision::decline(kAutoPadAndPads);
  }
  auto strides = read_spatial_attribute(node, "strides", n, true);
  if (!strides) {
    return ClaimDecision::decline(
        fmt::format("strides must contain {} positive spatial values", n));
  }
  auto dilations = read_spatial_attribute(node, "dilations", n, true);
  if (!dilations) {
    return ClaimDecision::decline(
        fmt::format("dilations must contain {} positive spatial values", n));
  }
  std::optional<std::vector<int64_t>> pads;  // none: settled at translation
  if (auto_pad == "NOTSET") {
    pads = read_pads(node, n);
    if (!pads) {
      return ClaimDecision::decline(fmt::format("pads must contain {} non-negative values", 2 * n));
    }
  } else if (!dynamic_spatial) {
    // Automatic pads depend on the input extent, so they can be computed here just when each
    // spatial dim is known. Otherwise `pads` stays empty and conv_op makes the same call with the
    // real extents.
    pads = auto_pad_pads(auto_pad, x_sp, w_sp, *strides, *dilations);
    if (!pads) {
      return ClaimDecision::decline(
          fmt::format("unsupported auto_pad value {}", quoted_text(auto_pad, NulEscape::Zero)));
    }
  }
  if (auto d = kernel_shape_decline(node, w_sp)) return *d;
  if (auto d = groups_decline(node, *x, *w)) return *d;
  const int64_t m = w->shape[0];
  const Window win{x_sp, w_sp, *strides, *dilations, pads};
  // Batch passes through a convolution unchanged and M comes from W, so these two lead the
  // expected shape; the window supplies the rest.
  if (auto d = output_shape_decline(y->shape, {x->shape[0], m}, win)) return *d;
  return ClaimDecision::claim();
}

Status conv_op(TranslationContext& ctx, const NodeDesc& node) {
  KORVANE_ASSIGN(auto x, ctx.input(node, 0));
  const std::vector<int64_t> x_dims = dims64(x);
  if (x_dims.size() != 3 && x_dims.size() != 4) {
    return fail(
        fmt::format("MLX: Conv X must have rank 3 or 4 (got shape {})", format_shape(x_dims)));
  }
  const size_t n = x_dims.size() - 2;
  // The dims are real by now, so a zero is an empty extent and not an unknown one. The test starts
  // at index 2 and leaves batch and channels out.
  if (!all_positive(x_dims, 2)) {
    return fail(
        fmt::format("Conv: non-positive spatial dim at trace time: {}", format_shape(x_dims)));
  }
  KORVANE_ASSIGN(auto strides, spatial_ints(node, "strides", n, 1, 1));
  KORVANE_ASSIGN(auto dilations, spatial_ints(node, "dilations", n, 1, 1));
  KORVANE_ASSIGN(int32_t group, positive_i32(node, "group", 1));
  const std::string auto_pad = node.string_attr("auto_pad", "NOTSET");
  KORVANE_ASSIGN(auto xl, channels_last_view(ctx, x, n));
  KORVANE_ASSIGN(auto w, ctx.input(node, 1));
  const std::vector<int64_t> w_dims = dims64(w);
  // The extent loop below reads one kernel dim of W for each spatial dim of X, so the ranks must
  // match before it runs.
  if (w_dims.size() != x_dims.size()) {
    return fail(fmt::format("MLX: Conv W must have X's rank {} (got shape {})", x_dims.size(),
                            format_shape(w_dims)));
  }
  std::vector<int64_t> pads64;
  if (auto_pad == "NOTSET") {
    pads64 = attr_or(node, 2 * n);
  } else {
    // The real extents are at hand, which settles the pads that conv_claim had to leave open for
    // dynamic spatial dims.
    auto p = auto_pad_pads(auto_pad, tail(x_dims, 2), tail(w_dims, 2),
                           std::vector<int64_t>(strides.begin(), strides.end()),
                           std::vector<int64_t>(dilations.begin(), dilations.end()));
    if (!p) return fail(fmt::format("Conv: unsupported auto_pad '{}'", auto_pad));
    pads64 = *p;
  }
  // Explicit and automatic pads meet here and pass the same check on their way to the integers
  // that the window takes.
  KORVANE_ASSIGN(auto pads, checked_ints(node.op_type, "pads", pads64, 2 * n, 0));
  // MLX pads the input into a buffer of its own: that buffer and the output
  // must fit before the convolution is built.
  std::vector<int64_t> padded{x_dims[0]}, out_dims{x_dims[0], w_dims[0]};
  // With extent 224, pads 3 and 3, kernel 7, dilation 1 and stride 2, the padded extent is 230 and
  // the output (230 - 7) / 2 + 1 = 112. Dilation widens the kernel: size 3 at dilation 2 covers (3
  // - 1) * 2 + 1 = 5.
  for (size_t i = 0; i < n; ++i) {
    int64_t extent = x_dims[2 + i] + pads[i] + pads[n + i];
    int64_t kernel = (w_dims[2 + i] - 1) * dilations[i] + 1;
    padded.push_back(extent);
    // A kernel wider than the padded input gives an extent of 0 here, since the truncating
    // division could otherwise yield 1. conv_claim cannot rule this case out when the spatial dim
    // was unknown.
    out_dims.push_back(extent < kernel ? 0 : (extent - kernel) / strides[i] + 1);
  }
  padded.push_back(x_dims[1]);
  KORVANE_TRY(admit_extents(padded, x.itemsize(), "Conv padded input"));
  KORVANE_TRY(admit_extents(out_dims, x.itemsize(), "Conv output"));
  // The pads are split into begin and end halves: for two spatial dims [1, 2, 3, 4] becomes {1, 2}
  // and {3, 4}.
  ConvWindow win{
      strides, std::vector<int32_t>(pads.begin(), pads.begin() + static_cast<std::ptrdiff_t>(n)),
      std::vector<int32_t>(pads.begin() + static_cast<std::ptrdiff_t>(n), pads.end()), dilations};
  if (has_folded_batch_norm(node)) {
    // The folded weight and bias replace the node's own. f.bias already includes the Conv's bias,
    // scaled and shifted, so adding input 2 again would count it twice; it is also present when
    // the Conv has no bias. The weight travels with f.key, which names the Conv's output as well,
    // because its values differ from those of the plain initializer.
    KORVANE_ASSIGN(FoldedConv f, fold_batch_norm(ctx, node, w));
    KORVANE_ASSIGN(auto y, conv_channels_last(ctx, xl, f.w, f.key, win, group, f.bias));
    KORVANE_ASSIGN(auto out, from_channels_last(ctx, y, n));
    return ctx.bind_output(node, 0, out);
  }
  KORVANE_ASSIGN(auto bias, bias_input(ctx, node));
  KORVANE_ASSIGN(auto y,
                 conv_channels_last(ctx, xl, w, constant_weight_key(node), win, group, bias));
  KORVANE_ASSIGN(auto out, from_channels_last(ctx, y, n));
  return ctx.bind_output(node, 0, out);
}

// ---- ConvTranspose -------------------------------------------------------------

namespace {

// output_padding holds two non-negative values, each below its stride.
std::optional<ClaimDecision> output_padding_decline(const std::vector<int64_t>& out_pad,
                                                    const std::vector<int64_t>& strides) {
  // The size test guards the indexing, and the loop stops at the first bad value. With strides [2,
  // 1] the first entry may be 0 or 1 and the second must be 0.
  bool ok = out_pad.size() == 2;
  for (size_t i = 0; ok && i < 2; ++i) ok = out_pad[i] >= 0 && out_pad[i] < strides[i];
  if (ok) return std::nullopt;
  return ClaimDecision::decline(
      fmt::format("output_padding must contain 2 non-negative values smaller than strides {} "
                  "(got {})",
                  format_shape(strides), format_shape(out_pad)));
}

// A transposed convolution's output extent, saturated to int64.
int64_t transposed_extent(int64_t stride, int64_t in, int64_t out_pad, int64_t kernel,
                          int64_t pad_begin, int64_t pad_end) {
  // The product of two 64-bit values may not fit 64 bits, so the sum is formed in 128 bits and
  // clamped, which keeps its sign for the caller's test against 1. Stride 2, input 5, output
  // padding 1, kernel 3 and pads 1 and 1 give 2 * 4 + 1 + 3 - 1 - 1 = 10.
  __int128 v = __int128(stride) * (in - 1) + out_pad + kernel - pad_begin - pad_end;
  return static_cast<int64_t>(std::clamp<__int128>(v, std::numeric_limits<int64_t>::min(),
                                                   std::numeric_limits<int64_t>::max()));
}

}  // namespace

ClaimDecision conv_transpose_claim(const NodeView& node) {
  XwIo io;
  if (auto d = read_xw_io(node, io)) return *d;
  const TensorInfo* x = &io.x;
  const TensorInfo* w = &io.w;
  const TensorInfo* y = &io.y;
  // Starting at index 1 leaves just the batch free to be unknown. Unlike in conv_claim, the
  // spatial dims must be known, because the output extents are computed here without wildcards.
  if (x->shape.size() != 4 || !all_positive(x->shape, 1)) {
    return ClaimDecision::decline(fmt::format(
        "ConvTranspose requires rank-4 X with static positive channel/spatial dims (shape {}); "
        "dynamic batch is supported",
        format_shape(x->shape)));
  }
  if (w->shape.size() != 4 || !all_positive(w->shape)) {
    return ClaimDecision::decline(fmt::format(
        "ConvTranspose requires rank-4 W with all dims statically known and positive (shape {})",
        format_shape(w->shape)));
  }
  if (y->shape.size() != 4) {
    return ClaimDecision::decline(
        fmt::format("ConvTranspose output must have rank 4 (got rank {})", y->shape.size()));
  }
  if (node.string_attr("auto_pad", "NOTSET") != "NOTSET") {
    return ClaimDecision::decline("ConvTranspose supports only auto_pad=NOTSET");
  }
  // conv_transpose_op passes a group of 1 and dilations of {1, 1} to MLX as constants, so any
  // other value has to be turned away in this claim.
  if (node.int_attr("group", 1) != 1) {
    return ClaimDecision::decline("grouped ConvTranspose is unsupported (group must be 1)");
  }
  // W is laid out the other way round from Conv: dim 0 holds the input channels and dim 1 the
  // output channels M.
  if (w->shape[0] != x->shape[1]) {
    return ClaimDecision::decline(
        fmt::format("W input-channel dim {} must match X channels {}", w->shape[0], x->shape[1]));
  }
  auto strides = read_spatial_attribute(node, "strides", 2, true);
  if (!strides) return ClaimDecision::decline(kTwoStrides);
  auto dilations = read_spatial_attribute(node, "dilations", 2, true);
  if (!dilations) return ClaimDecision::decline(kTwoDilations);
  if (*dilations != std::vector<int64_t>{1, 1}) {
    return ClaimDecision::decline(
        fmt::format("dilated ConvTranspose is unsupported (dilations must be [1, 1], got {})",
                    format_shape(*dilations)));
  }
  auto pads = read_pads(node, 2);
  if (!pads) return ClaimDecision::decline(kFourPads);
  const auto& p = *pads;
  // The order is top, left, bottom, right, and conv_transpose_op hands MLX one pad per axis, taken
  // from the first two. [1, 2, 1, 2] can be expressed that way, [0, 1, 1, 1] cannot.
  if (p[0] != p[2] || p[1] != p[3]) {
    return ClaimDecision::decline(
        fmt::format("ConvTranspose requires symmetric pads (got {})", format_shape(p)));
  }
  auto out_pad = node.ints_attr("output_padding").value_or(std::vector<int64_t>{0, 0});
  if (auto d = output_padding_decline(out_pad, *strides)) return *d;
  // An explicit output shape would change how the pads are derived, whereas the extents below and
  // the op work from the given pads.
  if (node.has_attr("output_shape")) {
    return ClaimDecision::decline("the output_shape attribute is unsupported");
  }
  const std::vector<int64_t> w_sp = tail(w->shape, 2);
  // Comparing whole vectors also declines a kernel_shape with the wrong number of values.
  if (auto ks = node.ints_attr("kernel_shape"); ks && *ks != w_sp) {
    return ClaimDecision::decline(
        fmt::format(kKernelShapeMatchesW, format_shape(*ks), format_shape(w_sp)));
  }
  const int64_t m = w->shape[1];
  if (!optional_bias_is_valid(node, x->elem_type, m)) {
    return ClaimDecision::decline(fmt::format(kBiasDtypeShape, ort_dtype_name(x->elem_type), m));
  }
  std::vector<int64_t> spatial(2);
  for (size_t i = 0; i < 2; ++i) {
    spatial[i] =
        transposed_extent((*strides)[i], x->shape[2 + i], out_pad[i], w_sp[i], p[i], p[2 + i]);
  }
  // Large pads can cancel the whole output, as with input 1, stride 1, kernel 3 and pads 2 and 2,
  // which give 0 + 3 - 4 = -1.
  if (spatial[0] < 1 || spatial[1] < 1) {
    return ClaimDecision::decline(fmt::format(
        "derived output spatial shape must be positive (got {})", format_shape(spatial)));
  }
  std::vector<int64_t> expected{x->shape[0], m, spatial[0], spatial[1]};
  if (!agrees(y->shape, expected)) {
    return ClaimDecision::decline(fmt::format("output shape {} does not match expected {}",
                                              format_shape(y->shape), format_shape(expected)));
  }
  return ClaimDecision::claim();
}

Status conv_transpose_op(TranslationContext& ctx, const NodeDesc& node) {
  KORVANE_ASSIGN(auto strides, spatial_ints(node, "strides", 2, 1, 1));
  KORVANE_ASSIGN(auto pads, spatial_ints(node, "pads", 4, 0, 0));
  KORVANE_ASSIGN(auto out_pad, spatial_ints(node, "output_padding", 2, 0, 0));
  KORVANE_ASSIGN(auto x, ctx.input(node, 0));
  // The rank has to be settled before the loop below asks for dims 2 and 3; the same goes for W.
  if (x.ndim() != 4) {
    return fail(fmt::format("MLX: ConvTranspose X must have rank 4 (got shape {})",
                            format_shape(dims64(x))));
  }
  KORVANE_ASSIGN(auto w, ctx.input(node, 1));
  if (w.ndim() != 4) {
    return fail(fmt::format("MLX: ConvTranspose W must have rank 4 (got shape {})",
                            format_shape(dims64(w))));
  }
  // MLX spreads the input out by the strides into a buffer of its own, about
  // the output's extent: that buffer and the output must fit first.
  std::vector<int64_t> spread{x.shape(0)}, out_dims{x.shape(0), w.shape(1)};
  // Input 5, stride 2, kernel 3, output padding 1 and pads 1 and 1 stretch to 2 * 4 + 1 = 9. The
  // spread buffer is then 9 + 2 * 2 + 1 = 14 and the output 8 + 1 + 3 - 2 = 10, as in
  // transposed_extent.
  for (int i = 0; i < 2; ++i) {
    int64_t kernel = w.shape(2 + i);
    // The stride is widened first so that the product is taken in 64 bits; two 32-bit factors
    // could overflow before admit_extents sees the result.
    int64_t stretched = int64_t{strides[i]} * (x.shape(2 + i) - 1) + 1;
    spread.push_back(stretched + 2 * (kernel - 1) + out_pad[i]);
    out_dims.push_back(
        std::max<int64_t>(stretched - 1 + out_pad[i] + kernel - pads[i] - pads[2 + i], 0));
  }
  spread.push_back(x.shape(1));
  KORVANE_TRY(admit_extents(spread, x.itemsize(), "ConvTranspose spread input"));
  KORVANE_TRY(admit_extents(out_dims, x.itemsize(), "ConvTranspose output"));
  KORVANE_ASSIGN(auto xl, to_channels_last(ctx, x, 2));
  // Turns W from [C, M, kH, kW] into [M, kH, kW, C], the order MLX expects of a transposed
  // convolution's weight: output channels first, input channels last.
  KORVANE_ASSIGN(auto wt, ctx.transpose(w, {1, 2, 3, 0}));
  KORVANE_ASSIGN(auto wl, ctx.contiguous(wt));
  KORVANE_ASSIGN(auto y, ctx.emit([&](const mx::Stream& s) {
    // One pad per axis is enough because the claim requires equal begin and end pads. The
    // constants {1, 1} and 1 are the dilations and the group.
    return mx::conv_transpose2d(xl, wl, {strides[0], strides[1]}, {pads[0], pads[1]}, {1, 1},
                                {out_pad[0], out_pad[1]}, 1, s);
  }));
  // The bias goes in while y is still channels-last, as add_bias requires.
  KORVANE_ASSIGN(y, add_bias(ctx, node, y));
  KORVANE_ASSIGN(auto out, from_channels_last(ctx, y, 2));
  return ctx.bind_output(node, 0, out);
}

}  // namespace korvane_ep::conv

// Pooling. Max and average pools of float32 on the CPU backend run the
// provider's pool kernel, in the input's own layout. Otherwise the windowed
// pools work channels-last: pad the two spatial axes, take a six-dimensional
// window view without copying (one as_strided) and reduce its two window axes.
// The global pools reduce axes 2 and up of the channels-first input.
#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "engine/context.h"
#include "engine/plan.h"
#include "ops/conv/conv.h"
#include "ops/conv/helpers.h"
#include "ops/kernels/pool.h"
#include "ops/kernels/reduce.h"
#include "registry/claim_io.h"
#include "registry/claim_steps.h"
#include "registry/node_view.h"

namespace korvane_ep::conv {

namespace {

// Steps 1 to 3 shared by every pool claim: one input and one output of one
// MLX float type.
std::optional<ClaimDecision> pool_io(const NodeView& node, UnaryIo& io) {
  // A filled optional means "declined": the reader's own text passes through unchanged, and io's
  // fields are used only after it returns nothing.
  if (auto d = read_unary_io(node, io)) return d;
  // The lowerings below compute in X's element type and add no cast for the output, so a pair such
  // as fp32 in and fp16 out has to be declined here.
  if (!one_mlx_float({io.x.elem_type, io.y.elem_type})) {
    return ClaimDecision::decline(
        fmt::format("input/output must share one float dtype (fp32/fp16/bf16), got {} -> {}",
                    ort_dtype_name(io.x.elem_type), ort_dtype_name(io.y.elem_type)));
  }
  return std::nullopt;
}

// Rank 4 with C, H and W known and positive.
bool static_chw(const std::vector<int64_t>& s) {
  // The rank test comes first so that the indexing stays in range. The batch dim s[0] is left out
  // on purpose: it may be dynamic.
  return s.size() == 4 && s[1] > 0 && s[2] > 0 && s[3] > 0;
}

// x^p with p cast to x's element type.
Result<mx::array> power_of(TranslationContext& ctx, const mx::array& x, float p) {
  // Without this cast a float32 exponent would promote a float16 or bfloat16 x to float32, and the
  // result would no longer match the declared output type.
  KORVANE_ASSIGN(auto e, ctx.astype(ctx.scalar_f32(p), x.dtype()));
  return ctx.binary(mx::power, x, e);
}

// Decline text of the LpPool and global pool claims; pool_claim uses kOutputShapeExpected instead,
// which also mentions wildcards.
std::string output_mismatch(const std::vector<int64_t>& got, const std::vector<int64_t>& want) {
  return fmt::format("output shape {} does not match expected {}", format_shape(got),
                     format_shape(want));
}

constexpr const char* kKernelText = "kernel_shape must contain 2 positive values (got {})";

// Windowed-pool claim steps read alike by the three pools.
struct PoolGeometry {
  // Each list is in height, width order. pads holds both begins and then both ends, so height uses
  // entries 0 and 2 and width uses 1 and 3.
  std::vector<int64_t> kernel, strides, dilations, pads;  // pads empty: settled at translation
};

// The read_ steps share one contract: no value means the field of g is filled and the claim goes
// on, a decision means stop with that field untouched. The kernel has no default, so a missing
// attribute declines, unlike strides, dilations and pads.
std::optional<ClaimDecision> read_kernel(const NodeView& node, PoolGeometry& g) {
  auto k = node.ints_attr("kernel_shape");
  bool ok = k && k->size() == 2 && (*k)[0] > 0 && (*k)[1] > 0;
  if (!ok) {
    // A missing kernel_shape is printed as an empty list, which keeps the empty optional from
    // being dereferenced.
    return ClaimDecision::decline(
        fmt::format(kKernelText, format_shape(k.value_or(std::vector<int64_t>{}))));
  }
  g.kernel = *k;
  return std::nullopt;
}

// Missing strides become [1, 1]. Every accepted stride is at least 1, which the divisions in
// expected_output rely on.
std::optional<ClaimDecision> read_strides(const NodeView& node, PoolGeometry& g) {
  auto s = read_spatial_attribute(node, "strides", 2, true);
  if (!s) return ClaimDecision::decline(kTwoStrides);
  g.strides = *s;
  return std::nullopt;
}

// Two different declines: a malformed list, such as one with three values, gets the general text,
// while a well-formed [2, 2] gets the "unsupported" text that starts with what.
std::optional<ClaimDecision> read_dilations(const NodeView& node, PoolGeometry& g,
                                            const char* what) {
  auto d = read_spatial_attribute(node, "dilations", 2, true);
  if (!d) return ClaimDecision::decline(kTwoDilations);
  // sliding_windows_2d takes neighbouring cells only, so a gap between kernel cells cannot be
  // expressed.
  if (*d != std::vector<int64_t>{1, 1}) {
    return ClaimDecision::decline(fmt::format(
        "{} is unsupported (dilations must be [1, 1], got {})", what, format_shape(*d)));
  }
  g.dilations = *d;
  return std::nullopt;
}

// Missing pads come back as four zeros, so after success g.pads is not empty. That is how
// pool_claim tells settled pads from those left to translation.
std::optional<ClaimDecision> read_explicit_pads(const NodeView& node, PoolGeometry& g) {
  auto p = read_pads(node, 2);
  if (!p) return ClaimDecision::decline(kFourPads);
  g.pads = *p;
  return std::nullopt;
}

// [N, C, oh, ow] for a settled geometry on known H and W, else the decline of
// a window larger than the padded input.
std::optional<ClaimDecision> expected_output(const std::vector<int64_t>& x, const PoolGeometry& g,
                                             std::vector<int64_t>& expected) {
  // padded_extent saturates, so huge pads give a very large extent instead of wrapping to a
  // negative one.
  int64_t hp = padded_extent(x[2], g.pads[0], g.pads[2]);
  int64_t wp = padded_extent(x[3], g.pads[1], g.pads[3]);
  // This must come before the division, which truncates toward zero: extent 2 with kernel 3 and
  // stride 2 would give -1 / 2 + 1 = 1, an output cell for a window that does not fit.
  if (hp < g.kernel[0] || wp < g.kernel[1]) {
    return ClaimDecision::decline(fmt::format(
        "padded spatial shape [{}, {}] is smaller than kernel {}", hp, wp, format_shape(g.kernel)));
  }
  // The division rounds down, so cells that fill no whole window are dropped. H = 5 with pads 1
  // and 1 gives hp = 7, and kernel 3 with stride 2 gives (7 - 3) / 2 + 1 = 3; with hp = 6 it gives
  // 2. The batch dim is copied even when dynamic, since the comparison treats it as a wildcard.
  expected = {x[0], x[1], (hp - g.kernel[0]) / g.strides[0] + 1,
              (wp - g.kernel[1]) / g.strides[1] + 1};
  return std::nullopt;
}

// Dims agree when equal or when either side is below 1.
bool pool_output_agrees(const std::vector<int64_t>& y, const std::vector<int64_t>& want) {
  if (y.size() != want.size()) return false;
  for (size_t i = 0; i < y.size(); ++i) {
    // So [-1, 8, 3, 3] agrees with [4, 8, 3, 3], but [4, 8, 2, 3] does not.
    if (y[i] != want[i] && y[i] >= 1 && want[i] >= 1) return false;
  }
  return true;
}

// The pools' geometry as a lowering uses it: kernel, strides and pads checked
// (a claim has not seen every node), pads resolved from auto_pad on the
// runtime H and W, and the window inside the padded input.
struct WindowPlan {
  std::vector<int32_t> kernel, strides, pads;
};

// x_dims must be the rank-4 list from pool_input_dims, because entries 2 and 3 are read unchecked.
// With allow_auto_pad false only the "pads" attribute counts, which is how LpPool calls it.
Result<WindowPlan> window_plan(const NodeDesc& node, const std::vector<int64_t>& x_dims,
                               bool allow_auto_pad) {
  WindowPlan w;
  const auto* kernel = node.ints_attr("kernel_shape");
  // A missing attribute is passed as an empty list, so it fails the length check with a proper
  // message instead of dereferencing null.
  KORVANE_ASSIGN(w.kernel, checked_ints(node.op_type, "kernel_shape",
                                        kernel ? *kernel : std::vector<int64_t>{}, 2, 1));
  // The strides are checked before the pads are resolved, because auto_pad_pads requires every
  // stride to be positive.
  KORVANE_ASSIGN(w.strides, spatial_ints(node, "strides", 2, 1, 1));
  const std::string auto_pad = node.string_attr("auto_pad", "NOTSET");
  std::vector<int64_t> pads;
  if (!allow_auto_pad || auto_pad == "NOTSET") {
    pads = attr_or(node, 4);
  } else {
    // The checked 32-bit lists are widened again only to fit this helper's signature. It runs on
    // the runtime extents, so it also covers nodes whose H or W was dynamic at claim time.
    auto p = auto_pad_pads(auto_pad, {x_dims[2], x_dims[3]},
                           std::vector<int64_t>(w.kernel.begin(), w.kernel.end()),
                           std::vector<int64_t>(w.strides.begin(), w.strides.end()), {1, 1});
    if (!p) return fail(fmt::format("Pool: unsupported auto_pad '{}'", auto_pad));
    pads = *p;
  }
  // Stored and computed pads pass the same check: exactly four values, none negative, each within
  // 32 bits.
  KORVANE_ASSIGN(w.pads, checked_ints(node.op_type, "pads", pads, 4, 0));
  // as_strided reads unchecked: the window must lie inside the padded input.
  int64_t hp = x_dims[2] + w.pads[0] + w.pads[2];
  int64_t wp = x_dims[3] + w.pads[1] + w.pads[3];
  // hp and wp are 64-bit sums, so two pads near INT32_MAX cannot wrap and slip past this test.
  // Equality passes and yields a single window along that axis.
  if (hp < w.kernel[0] || wp < w.kernel[1]) {
    return fail(
        fmt::format("MLX: Pool padded spatial shape [{}, {}] is smaller than kernel [{}, {}]", hp,
                    wp, w.kernel[0], w.kernel[1]));
  }
  return w;
}

// Float32 X of rank 4 with elements, on the CPU backend: the pool kernel's.
bool kernel_pools(TranslationContext& ctx, const mx::array& x) {
  // The rank test matters to global_pool_op, which has not checked the rank and reads shape(2) and
  // shape(3) right after. Empty arrays take the MLX path.
  return ctx.stream().device == mx::Device::cpu && x.dtype() == mx::float32 && x.ndim() == 4 &&
         x.size() > 0;
}

// The kernel reads and writes X's own layout, so the result is bound directly, without the
// from_channels_last step of the other path.
Status bind_kernel_pool(TranslationContext& ctx, const NodeDesc& node, const mx::array& x,
                        kernels::PoolKind kind, const kernels::PoolWindow& win) {
  KORVANE_ASSIGN(auto y,
                 ctx.emit([&](const mx::Stream& s) { return kernels::pool2d(kind, x, win, s); }));
  return ctx.bind_output(node, 0, y);
}

// X with rank 4 and positive H and W, as the windowed pools need it.
Result<std::vector<int64_t>> pool_input_dims(const mx::array& x) {
  std::vector<int64_t> dims(x.shape().begin(), x.shape().end());
  // Claims may accept dynamic H and W, so the real values are tested here. Batch and channels are
  // not: [0, 3, 8, 8] passes.
  if (dims.size() != 4 || dims[2] < 1 || dims[3] < 1) {
    return fail(
        fmt::format("Pool: non-positive spatial dim at trace time: {}", format_shape(dims)));
  }
  return dims;
}

}  // namespace

// ---- Window view and reductions -------------------------------------------------

Result<mx::array> sliding_windows_2d(TranslationContext& ctx, const mx::array& a,
                                     const std::vector<int32_t>& kernel,
                                     const std::vector<int32_t>& strides) {
  // a is channels-last and already padded. The caller must have made sure that the kernel fits and
  // the strides are positive, as window_plan does; nothing is checked here.
  const int32_t n = a.shape(0), hp = a.shape(1), wp = a.shape(2), c = a.shape(3);
  const int32_t kh = kernel[0], kw = kernel[1], sh = strides[0], sw = strides[1];
  const int32_t oh = (hp - kh) / sh + 1;
  const int32_t ow = (wp - kw) / sw + 1;
  const int64_t row = int64_t{wp} * c;
  // The axes are output position first, then position inside the window, then channel. The
  // reductions below depend on the window axes being 3 and 4.
  mx::Shape shape{n, oh, ow, kh, kw, c};
  // Strides count elements, not bytes, and use 64-bit products. For a of [1, 5, 5, 2], kernel 3
  // and stride 2, row is 10 and the strides are {50, 20, 4, 10, 2, 1}. The last view element [0,
  // 1, 1, 2, 2, 1] is at 20 + 4 + 20 + 4 + 1 = 49, the last of the 50 elements.
  mx::Strides el_strides{int64_t{hp} * row, sh * row, int64_t{sw} * c, row, c, 1};
  return ctx.emit([&](const mx::Stream& s) { return mx::as_strided(a, shape, el_strides, 0, s); });
}

// The mean divides by the full window size, padding included, so it suits an average only when
// padding counts or there is none. Dropping the window axes leaves [N, oh, ow, C].
Result<mx::array> reduce_pool_windows(TranslationContext& ctx, const mx::array& v, bool average) {
  const std::vector<int> axes{3, 4};
  return ctx.emit([&](const mx::Stream& s) {
    return average ? mx::mean(v, axes, false, s) : mx::max(v, axes, false, s);
  });
}

// Serves three sums: the cells of an average, the count of its real cells, and the powers of
// LpPool.
Result<mx::array> sum_axes34(TranslationContext& ctx, const mx::array& v) {
  return ctx.emit([&](const mx::Stream& s) { return mx::sum(v, {3, 4}, false, s); });
}

// ---- AveragePool, MaxPool -------------------------------------------------------

ClaimDecision pool_claim(const NodeView& node, bool average) {
  UnaryIo io;
  if (auto d = pool_io(node, io)) return *d;
  const auto& x = io.x.shape;
  const auto& y = io.y.shape;
  if (x.size() != 4) {
    return ClaimDecision::decline(fmt::format(
        "only rank-4 Pool2D is supported (got input rank {}); dynamic batch/spatial dims are "
        "supported",
        x.size()));
  }
  // Only the channel count must be static; batch, H and W may be below 1 here, meaning unknown.
  if (x[1] <= 0) {
    return ClaimDecision::decline(
        fmt::format("input channel dim must be statically known and positive (shape {}); dynamic "
                    "batch/spatial dims are supported",
                    format_shape(x)));
  }
  if (y.size() != 4) {
    return ClaimDecision::decline(
        fmt::format("Pool2D output must have rank 4 (got rank {})", y.size()));
  }
  if (node.int_attr("ceil_mode", 0) != 0) return ClaimDecision::decline(kCeilModeUnsupported);
  PoolGeometry g;
  if (auto d = read_kernel(node, g)) return *d;
  if (auto d = read_strides(node, g)) return *d;
  if (auto d = read_dilations(node, g, "dilated pooling")) return *d;
  const std::string auto_pad = node.string_attr("auto_pad", "NOTSET");
  const bool known_hw = x[2] >= 1 && x[3] >= 1;
  if (auto_pad == "NOTSET") {
    if (auto d = read_explicit_pads(node, g)) return *d;
  } else {
    // Presence alone declines, even when the stored pads are all zero.
    if (node.has_attr("pads")) {
      return ClaimDecision::decline(kAutoPadAndPads);
    }
    // These pads depend on the input extents. With H or W unknown g.pads stays empty, and
    // window_plan resolves them from the runtime shape.
    if (known_hw) {
      auto p = auto_pad_pads(auto_pad, {x[2], x[3]}, g.kernel, g.strides, g.dilations);
      if (!p) {
        return ClaimDecision::decline(
            fmt::format("unsupported auto_pad value {}", quoted_text(auto_pad, NulEscape::Zero)));
      }
      g.pads = *p;
    }
  }
  // Each attribute is read only for its own kind of pool, so count_include_pad on a MaxPool has no
  // effect on the claim.
  if (average) {
    int64_t cip = node.int_attr("count_include_pad", 0);
    if (cip != 0 && cip != 1) {
      return ClaimDecision::decline(fmt::format("count_include_pad must be 0 or 1 (got {})", cip));
    }
  } else if (node.int_attr("storage_order", 0) != 0) {
    return ClaimDecision::decline("storage_order=1 is unsupported");
  }
  // The -1 entries act as wildcards in pool_output_agrees, so N and C are still compared when H or
  // W is unknown.
  std::vector<int64_t> expected{x[0], x[1], -1, -1};
  if (known_hw && !g.pads.empty()) {
    if (auto d = expected_output(x, g, expected)) return *d;
  }
  if (!pool_output_agrees(y, expected)) {
    return ClaimDecision::decline(
        fmt::format(kOutputShapeExpected, format_shape(y), format_shape(expected)));
  }
  return ClaimDecision::claim();
}

ClaimDecision average_pool_claim(const NodeView& node) { return pool_claim(node, true); }

ClaimDecision max_pool_claim(const NodeView& node) {
  // Exactly one output is allowed, and this is tested first so that a node asking for indices gets
  // its own message rather than one from the shared claim.
  if (auto d = output_count_decline(
          node, 1, 1, "MaxPool indices output is unsupported (expects 1 output, got {})")) {
    return *d;
  }
  return pool_claim(node, false);
}

Status pool_op(TranslationContext& ctx, const NodeDesc& node, bool average) {
  const bool include_pad = average && node.int_attr("count_include_pad", 0) != 0;
  KORVANE_ASSIGN(auto x, ctx.input(node, 0));
  KORVANE_ASSIGN(auto dims, pool_input_dims(x));
  KORVANE_ASSIGN(auto w, window_plan(node, dims, true));
  // Without padding both averages are equal, so the cheaper full-window mean can be used.
  const bool no_pads = std::all_of(w.pads.begin(), w.pads.end(), [](int32_t p) { return p == 0; });
  if (kernel_pools(ctx, x)) {
    // The kinds differ only at the border. A 2x2 window that covers one real cell of value 8 and
    // three padding cells gives 8 / 4 = 2 with padding counted and 8 / 1 = 8 without.
    const kernels::PoolKind kind = !average                 ? kernels::PoolKind::max
                                   : include_pad || no_pads ? kernels::PoolKind::average_with_pads
                                                            : kernels::PoolKind::average;
    // Filled by position, so the order here must follow the members of PoolWindow.
    const kernels::PoolWindow pw{w.kernel[0], w.kernel[1], w.strides[0], w.strides[1],
                                 w.pads[0],   w.pads[1],   w.pads[2],    w.pads[3]};
    return bind_kernel_pool(ctx, node, x, kind, pw);
  }
  KORVANE_ASSIGN(auto xl, to_channels_last(ctx, x, 2));
  // Negative infinity can never beat a real cell in a max, where 0 would win over negative inputs.
  // For averages 0 leaves the window sum unchanged.
  const float fill = average ? 0.0f : -std::numeric_limits<float>::infinity();
  KORVANE_ASSIGN(auto fill_value, ctx.scalar_as(fill, x.dtype()));
  KORVANE_ASSIGN(auto padded, pad_spatial(ctx, xl, w.pads, fill_value));
  KORVANE_ASSIGN(auto view, sliding_windows_2d(ctx, padded, w.kernel, w.strides));
  // Only a starting value, as mx::array has no default constructor; both branches below replace
  // it.
  mx::array r = view;
  if (!average || include_pad || no_pads) {
    KORVANE_ASSIGN(r, reduce_pool_windows(ctx, view, average));
  } else {
    // The mean over the cells inside X: window sums over a padded ones map.
    KORVANE_ASSIGN(auto sum, sum_axes34(ctx, view));
    // One channel is enough, because the count of real cells is the same for every channel; the
    // division broadcasts it over C.
    const mx::Shape ones_shape{xl.shape(0), xl.shape(1), xl.shape(2), 1};
    KORVANE_ASSIGN(auto ones, ctx.emit([&](const mx::Stream& s) {
      return mx::ones(ones_shape, x.dtype(), s);
    }));
    KORVANE_ASSIGN(auto zero, ctx.scalar_as(0.0f, x.dtype()));
    KORVANE_ASSIGN(auto padded_ones, pad_spatial(ctx, ones, w.pads, zero));
    KORVANE_ASSIGN(auto ones_view, sliding_windows_2d(ctx, padded_ones, w.kernel, w.strides));
    // For a 2x2 X with pads of 1, a 2x2 kernel and stride 1, the 3x3 counts are 1 at the corners,
    // 2 at the edges and 4 in the centre.
    KORVANE_ASSIGN(auto count, sum_axes34(ctx, ones_view));
    KORVANE_ASSIGN(r, ctx.binary(mx::divide, sum, count));
  }
  KORVANE_ASSIGN(auto y, from_channels_last(ctx, r, 2));
  return ctx.bind_output(node, 0, y);
}

Status average_pool_op(TranslationContext& ctx, const NodeDesc& node) {
  return pool_op(ctx, node, true);
}

Status max_pool_op(TranslationContext& ctx, const NodeDesc& node) {
  return pool_op(ctx, node, false);
}

// ---- LpPool ---------------------------------------------------------------------

ClaimDecision lp_pool_claim(const NodeView& node) {
  UnaryIo io;
  if (auto d = pool_io(node, io)) return *d;
  const auto& x = io.x.shape;
  const auto& y = io.y.shape;
  // H and W must be static here, so expected_output can run without the known-extent test of
  // pool_claim.
  if (!static_chw(x)) {
    return ClaimDecision::decline(
        fmt::format("LpPool requires rank-4 input with static positive channel/spatial dims "
                    "(shape {}); dynamic batch is supported",
                    format_shape(x)));
  }
  if (y.size() != 4) {
    return ClaimDecision::decline(
        fmt::format("LpPool output must have rank 4 (got rank {})", y.size()));
  }
  // Matches the lowering, which calls window_plan with auto_pad turned off.
  if (node.string_attr("auto_pad", "NOTSET") != "NOTSET") {
    return ClaimDecision::decline("LpPool supports only auto_pad=NOTSET");
  }
  if (node.int_attr("ceil_mode", 0) != 0) return ClaimDecision::decline(kCeilModeUnsupported);
  int64_t p = node.int_attr("p", 2);
  // A p of at least 1 keeps the exponent 1 / p of the lowering finite.
  if (p < 1) return ClaimDecision::decline(fmt::format(kLpPositive, p));
  PoolGeometry g;
  if (auto d = read_kernel(node, g)) return *d;
  if (auto d = read_strides(node, g)) return *d;
  if (auto d = read_explicit_pads(node, g)) return *d;
  if (auto d = read_dilations(node, g, "dilated LpPool")) return *d;
  std::vector<int64_t> expected;
  if (auto d = expected_output(x, g, expected)) return *d;
  if (!pool_output_agrees(y, expected)) return ClaimDecision::decline(output_mismatch(y, expected));
  return ClaimDecision::claim();
}

// Computes the p-th root of the sum of |x|^p in each window: with p = 2, a window of 3, -4 and
// zeros gives 9 + 16 = 25 and then 5.
Status lp_pool_op(TranslationContext& ctx, const NodeDesc& node) {
  const auto p = static_cast<float>(node.int_attr("p", 2));
  KORVANE_ASSIGN(auto x, ctx.input(node, 0));
  KORVANE_ASSIGN(auto dims, pool_input_dims(x));
  KORVANE_ASSIGN(auto w, window_plan(node, dims, false));
  KORVANE_ASSIGN(auto xl, to_channels_last(ctx, x, 2));
  // Zero padding adds nothing to a window sum, since 0^p is 0 for positive p.
  KORVANE_ASSIGN(auto zero, ctx.scalar_as(0.0f, x.dtype()));
  KORVANE_ASSIGN(auto padded, pad_spatial(ctx, xl, w.pads, zero));
  // Without the absolute value an odd p would keep the sign, and -2 and 2 would cancel as -8 + 8.
  KORVANE_ASSIGN(auto a, ctx.unary(mx::abs, padded));
  // The power is taken before the window view, so each cell is raised once rather than once for
  // every overlapping window that holds it.
  KORVANE_ASSIGN(auto b, power_of(ctx, a, p));
  KORVANE_ASSIGN(auto view, sliding_windows_2d(ctx, b, w.kernel, w.strides));
  KORVANE_ASSIGN(auto s, sum_axes34(ctx, view));
  KORVANE_ASSIGN(auto r, power_of(ctx, s, 1.0f / p));
  KORVANE_ASSIGN(auto y, from_channels_last(ctx, r, 2));
  return ctx.bind_output(node, 0, y);
}

// ---- Global pools --------------------------------------------------------------

// The pool claims' opening plus a rank-4 input with static C, H and W
// ("{what} requires rank-4 input ...").
static std::optional<ClaimDecision> global_io(const NodeView& node, UnaryIo& io, const char* what) {
  if (auto d = pool_io(node, io)) return d;
  if (!static_chw(io.x.shape)) {
    return ClaimDecision::decline(
        fmt::format("{} requires rank-4 input with static positive channel/spatial dims (shape "
                    "{}); dynamic batch is supported",
                    what, format_shape(io.x.shape)));
  }
  return std::nullopt;
}

ClaimDecision global_pool_claim(const NodeView& node) {
  UnaryIo io;
  if (auto d = global_io(node, io, "global Pool")) return *d;
  const auto& x = io.x.shape;
  const auto& y = io.y.shape;
  const std::vector<int64_t> expected{x[0], x[1], 1, 1};
  // C of X is known to be positive by now, so only y's side can be a wildcard there. For the last
  // two dims, "at most 1" accepts both 1 and an unknown dim.
  bool ok = y.size() == 4 && (y[0] == x[0] || y[0] < 1 || x[0] < 1) && (y[1] == x[1] || y[1] < 1) &&
            y[2] <= 1 && y[3] <= 1;
  if (!ok) return ClaimDecision::decline(output_mismatch(y, expected));
  return ClaimDecision::claim();
}

ClaimDecision global_lp_pool_claim(const NodeView& node) {
  UnaryIo io;
  if (auto d = global_io(node, io, "GlobalLpPool")) return *d;
  const auto& x = io.x.shape;
  const auto& y = io.y.shape;
  int64_t p = node.int_attr("p", 2);
  if (p < 1) return ClaimDecision::decline(fmt::format(kLpPositive, p));
  const std::vector<int64_t> expected{x[0], x[1], 1, 1};
  bool ok = y.size() == 4;
  // The loop is skipped on a wrong rank, which keeps y[i] in range, and it stops at the first dim
  // that disagrees.
  for (size_t i = 0; ok && i < 4; ++i) ok = y[i] == expected[i] || y[i] < 1 || expected[i] < 1;
  if (!ok) return ClaimDecision::decline(output_mismatch(y, expected));
  return ClaimDecision::claim();
}

Status global_pool_op(TranslationContext& ctx, const NodeDesc& node, bool mean) {
  KORVANE_ASSIGN(auto x, ctx.input(node, 0));
  // Only the max goes to the pool kernel; the mean uses kernels::mean below on every device.
  if (!mean && kernel_pools(ctx, x)) {
    // The window is as large as the image, so just one position fits and the result is [N, C, 1,
    // 1].
    const kernels::PoolWindow whole{.kh = x.shape(2), .kw = x.shape(3)};
    return bind_kernel_pool(ctx, node, x, kernels::PoolKind::max, whole);
  }
  const std::vector<int> axes{2, 3};
  // The reduced axes are kept with size 1, which gives [N, C, 1, 1] straight from the
  // channels-first input, with no layout change.
  KORVANE_ASSIGN(auto y, ctx.emit([&](const mx::Stream& s) {
    return mean ? kernels::mean(x, axes, true, s) : mx::max(x, axes, true, s);
  }));
  return ctx.bind_output(node, 0, y);
}

Status global_average_pool_op(TranslationContext& ctx, const NodeDesc& node) {
  return global_pool_op(ctx, node, true);
}

Status global_max_pool_op(TranslationContext& ctx, const NodeDesc& node) {
  return global_pool_op(ctx, node, false);
}

Status global_lp_pool_op(TranslationContext& ctx, const NodeDesc& node) {
  KORVANE_ASSIGN(auto x, ctx.input(node, 0));
  const auto p = static_cast<float>(node.int_attr("p", 2));
  std::vector<int> axes;
  // The axes follow the runtime rank: a rank-4 x gives {2, 3}.
  for (int i = 2; i < static_cast<int>(x.ndim()); ++i) axes.push_back(i);
  KORVANE_ASSIGN(auto a, ctx.unary(mx::abs, x));
  KORVANE_ASSIGN(auto b, power_of(ctx, a, p));
  KORVANE_ASSIGN(auto s,
                 ctx.emit([&](const mx::Stream& st) { return mx::sum(b, axes, true, st); }));
  // The root is taken after the sum over all spatial cells, in the same order of steps as
  // lp_pool_op but with no window or padding.
  KORVANE_ASSIGN(auto y, power_of(ctx, s, 1.0f / p));
  return ctx.bind_output(node, 0, y);
}

}  // namespace korvane_ep::conv

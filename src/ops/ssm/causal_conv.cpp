/*
 * Decides whether a causal convolution node can be taken and lowers it to one MLX convolution per
 * channel. The claim works on declared types and shapes; the op checks the real arrays again
 * before it uses their extents. The op puts K - 1 earlier samples, from past_state or zeros, in
 * front of the input, so an unpadded convolution yields one output per input step and never reads
 * ahead. The present state is cut from that same padded input, which lets the next call continue
 * where this one stopped. Bias and then the activation are applied to the convolution's result.
 */
#include <fmt/format.h>

#include <algorithm>
#include <cstdint>

#include "bindings/element_types.h"
#include "engine/plan.h"
#include "ops/ssm/ssm.h"
#include "registry/claim_io.h"
#include "registry/node_view.h"

namespace korvane_ep::ssm {

namespace {

// Widens MLX's 32-bit extents for the error messages, which format 64-bit shapes.
std::vector<int64_t> dims64(const std::vector<int32_t>& d) { return {d.begin(), d.end()}; }

}  // namespace

ClaimDecision causal_conv_claim(const NodeView& node) {
  if (auto d = input_count_decline(node, 2, 4, "expects 2-4 inputs, got {}")) return *d;
  if (auto d = output_count_decline(node, 1, 2, "expects 1-2 outputs, got {}")) return *d;
  // An absent bias before past_state ([x, w, "", past_state], the decode form)
  // is accepted: each optional input is tested on its own below.
  auto x = node.input_info(0);
  auto w = node.input_info(1);
  if (!x || !w) return ClaimDecision::decline("missing tensor type/shape info on input or weight");
  if (!is_mlx_float(x->elem_type) || w->elem_type != x->elem_type) {
    return ClaimDecision::decline(
        fmt::format("input/weight must share one float dtype, got {} / {}",
                    ort_dtype_name(x->elem_type), ort_dtype_name(w->elem_type)));
  }
  if (x->shape.size() != 3 || w->shape.size() != 3) {
    return ClaimDecision::decline(
        fmt::format("input and weight must both be rank 3, got ranks {} and {}", x->shape.size(),
                    w->shape.size()));
  }
  // The lowering is the undilated one-dimensional channels-first convolution.
  if (node.int_attr("dilation", 1) != 1)
    return ClaimDecision::decline("only dilation=1 is supported");
  if (node.int_attr("ndim", 1) != 1) return ClaimDecision::decline("only ndim=1 is supported");
  if (node.int_attr("channels_last", 0) != 0) {
    return ClaimDecision::decline("only channels_last=0 is supported");
  }
  int64_t window = node.int_attr("state_window", 0);
  // The unsigned cast folds both bounds into one test: -1 becomes 2^64 - 1 and is refused just
  // like 9.
  if (static_cast<uint64_t>(window) > 8) {
    return ClaimDecision::decline(fmt::format(kStateWindowRange, window));
  }
  int64_t k = w->shape[2];
  // The state is [B, C, K - 1]. An unknown kernel length stays -1 instead of turning into -2,
  // which would match no declared shape. A state window adds its length as a leading dimension.
  std::vector<int64_t> state{x->shape[0], x->shape[1], k < 0 ? -1 : k - 1};
  if (window > 0) state.insert(state.begin(), window);
  if (node.input_present(2)) {
    auto b = node.input_info(2);
    if (!b) return ClaimDecision::decline(decline_text::kBiasInfo);
    if (b->elem_type != x->elem_type) {
      return ClaimDecision::decline(fmt::format("bias dtype must match input dtype {}, got {}",
                                                ort_dtype_name(x->elem_type),
                                                ort_dtype_name(b->elem_type)));
    }
  }
  // The shapes are compared entry by entry, so a dimension marked -1 here is matched by -1 and not
  // by a concrete size.
  if (node.input_present(3)) {
    auto p = node.input_info(3);
    if (!p) return ClaimDecision::decline("missing tensor type/shape info on past_state");
    if (p->elem_type != x->elem_type || p->shape != state) {
      return ClaimDecision::decline(fmt::format(
          "past_state must have dtype {} and shape {}, got {} {}", ort_dtype_name(x->elem_type),
          format_shape(state), ort_dtype_name(p->elem_type), format_shape(p->shape)));
    }
  }
  if (auto p = node.output_info(1)) {
    if (p->elem_type != x->elem_type || p->shape != state) {
      return ClaimDecision::decline(
          fmt::format("present_state must have input dtype and shape {}", format_shape(state)));
    }
  }
  std::string act = node.string_attr("activation", "none");
  if (act != "none" && act != "silu" && act != "swish") {
    return ClaimDecision::decline(
        fmt::format("activation must be \"none\", \"silu\", or \"swish\", got {}",
                    quoted_text(act, NulEscape::Zero)));
  }
  return ClaimDecision::claim();
}

namespace {

// One call's extents (batch, channels, time, kernel, state window) and the
// input's element type.
struct ConvGeom {
  int32_t b, c, t, k, win;
  mx::Dtype dtype;
};

// The present state output: the last K - 1 padded inputs, or with a state
// window the last `win` such states stacked (zeros where the input is short).
Result<mx::array> present_state(TranslationContext& ctx, const mx::array& xp,
                                const std::optional<mx::array>& past, const ConvGeom& g) {
  const int32_t b = g.b, c = g.c, t = g.t, k = g.k, win = g.win, len = xp.shape(2);
  const std::vector<int32_t> window_shape{win, b, c, k - 1};
  std::optional<mx::array> present;
  // Without a window the state is the last K - 1 columns of xp. For t = 5 and k = 4, xp has 8
  // columns and the slice takes 5 to 8. When t is below K - 1 the slice reaches back into the old
  // state, which xp holds in front. K = 1 needs no history, so the state has a zero extent.
  if (win == 0) {
    if (k > 1) {
      KORVANE_ASSIGN(present, ctx.slice(xp, {0, 0, len - k + 1}, {b, c, len}));
    } else {
      KORVANE_ASSIGN(present, ctx.zeros({b, c, 0}, g.dtype));
    }
  } else if (t == 0 || k < 2) {
    // With no new samples the whole past window passes through unchanged.
    if (past && t == 0) {
      present = *past;
    } else {
      KORVANE_ASSIGN(present, ctx.zeros(window_shape, g.dtype));
    }
  } else {
    // At most t states exist in this call, so the remaining win - n leading entries are filled
    // with zeros.
    int32_t n = std::min(win, t);
    std::optional<mx::array> acc;
    if (win - n > 0) {
      KORVANE_ASSIGN(acc, ctx.zeros({win - n, b, c, k - 1}, g.dtype));
    }
    // Sample s sits at column s + k - 1 of xp, so the state after it is columns s + 1 up to s + k,
    // end excluded. For k = 3, t = 5 and win = 2, steps 3 and 4 take columns 4 to 6 and 5 to 7,
    // oldest first.
    for (int32_t s = t - n; s < t; ++s) {
      KORVANE_ASSIGN(auto st, ctx.slice(xp, {0, 0, s + 1}, {b, c, s + k}));
      KORVANE_ASSIGN(st, ctx.expand_dims(st, 0));
      if (acc) {
        KORVANE_ASSIGN(acc, ctx.concat2(*acc, st, 0));
      } else {
        acc = st;
      }
    }
    present = *acc;
  }
  return ctx.contiguous(*present);
}

}  // namespace

Status causal_conv_op(TranslationContext& ctx, const NodeDesc& node) {
  KORVANE_ASSIGN(auto x, ctx.input(node, 0));
  KORVANE_ASSIGN(auto w, ctx.input(node, 1));
  if (x.ndim() != 3 || w.ndim() != 3) {
    return fail("MLX: CausalConvWithState input and weight must be rank 3");
  }
  int32_t b = x.shape(0), c = x.shape(1), t = x.shape(2), k = w.shape(2);
  int64_t window = node.int_attr("state_window", 0);
  if (window < 0 || window > 8) {
    return fail(fmt::format("MLX: CausalConvWithState state_window {} outside [0, 8]", window));
  }
  // Narrowing is lossless because the window was just checked to lie in [0, 8].
  auto win = static_cast<int32_t>(window);
  // One kernel per channel; any other weight would change the output's channels.
  if (w.shape(0) != c || w.shape(1) != 1 || k < 1) {
    return fail(fmt::format("MLX: CausalConvWithState weight {} must be [{}, 1, K] with K >= 1",
                            format_shape(dims64(ctx.shape_of(w))), c));
  }
  // k >= 1 was checked above, so K - 1 cannot go negative.
  std::vector<int32_t> state_shape{b, c, k - 1};
  std::vector<int32_t> window_shape{win, b, c, k - 1};
  std::optional<mx::array> past;
  if (node.has_input(3)) {
    KORVANE_ASSIGN(past, ctx.input(node, 3));
    if (ctx.shape_of(*past) != (win > 0 ? window_shape : state_shape)) {
      return fail(fmt::format("MLX: CausalConvWithState past_state {} does not match {}",
                              format_shape(dims64(ctx.shape_of(*past))),
                              format_shape(dims64(win > 0 ? window_shape : state_shape))));
    }
  }

  mx::array xp = x;
  if (k > 1) {
    // The value x is a placeholder; the three branches below each replace it.
    mx::array state = x;
    if (past && win > 0) {
      // Windowed states are stored oldest first, so the entry at win - 1 is the one to continue
      // from. The slice keeps a leading extent of 1, which the reshape drops.
      KORVANE_ASSIGN(state, ctx.slice(*past, {win - 1, 0, 0, 0}, window_shape));
      KORVANE_ASSIGN(state, ctx.reshape(state, state_shape));
    } else if (past) {
      state = *past;
    } else {
      KORVANE_ASSIGN(state, ctx.zeros(state_shape, x.dtype()));
    }
    // The time axis grows to t + k - 1, exactly what an unpadded kernel of length k needs to give
    // t outputs.
    KORVANE_ASSIGN(xp, ctx.concat2(state, x, 2));
  }

  std::optional<mx::array> present;
  if (node.has_output(1)) {
    KORVANE_ASSIGN(present, present_state(ctx, xp, past, ConvGeom{b, c, t, k, win, x.dtype()}));
  }

  mx::array y = x;
  // With t = 0, xp holds just K - 1 columns, fewer than the kernel spans, so the empty result is
  // built directly.
  if (t == 0) {
    KORVANE_ASSIGN(y, ctx.zeros({b, c, 0}, x.dtype()));
  } else {
    // MLX convolutions are channels-last: the input becomes [B, time, C] and the weight goes from
    // [C, 1, K] to [C, K, 1]. Stride 1, padding 0, dilation 1 and c groups then give each channel
    // its own kernel, and the last transpose restores [B, C, T].
    KORVANE_ASSIGN(auto xl, ctx.transpose(xp, {0, 2, 1}));
    KORVANE_ASSIGN(xl, ctx.contiguous(xl));
    KORVANE_ASSIGN(auto wk, ctx.transpose(w, {0, 2, 1}));
    KORVANE_ASSIGN(wk, ctx.contiguous(wk));
    KORVANE_ASSIGN(
        y, ctx.emit([&](const mx::Stream& s) { return mx::conv1d(xl, wk, 1, 0, 1, c, s); }));
    KORVANE_ASSIGN(y, ctx.transpose(y, {0, 2, 1}));
    KORVANE_ASSIGN(y, ctx.contiguous(y));
  }
  if (node.has_input(2)) {
    KORVANE_ASSIGN(auto bias, ctx.input(node, 2));
    if (bias.size() != static_cast<size_t>(c)) {
      return fail("MLX: CausalConvWithState bias must hold one value per channel");
    }
    // Any shape holding C values is accepted, because the reshape to [1, C, 1] lines them up with
    // the channel axis for broadcasting.
    KORVANE_ASSIGN(bias, ctx.reshape(bias, {1, c, 1}));
    KORVANE_ASSIGN(y, ctx.add(y, bias));
  }
  std::string act = str_attr(node, "activation", "none");
  // Both names mean y * sigmoid(y). It runs after the bias, so the bias shifts the activation's
  // input.
  if (act == "silu" || act == "swish") {
    KORVANE_ASSIGN(auto sg, ctx.emit([&](const mx::Stream& s) { return mx::sigmoid(y, s); }));
    KORVANE_ASSIGN(y, ctx.mul(y, sg));
  }
  KORVANE_TRY(ctx.bind_output(node, 0, y));
  if (present) KORVANE_TRY(ctx.bind_output(node, 1, *present));
  return success();
}

}  // namespace korvane_ep::ssm

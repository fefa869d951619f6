// com.microsoft Attention: bidirectional self-attention over one sequence
// projected by a packed Q/K/V weight and an optional bias.

#include <fmt/format.h>

#include "bindings/element_types.h"
#include "engine/context.h"
#include "engine/plan.h"
#include "ops/attention/attention.h"
#include "ops/attention/sdpa.h"

namespace korvane_ep::attention {

namespace {

// Input positions; anything from position 3 on is declined when present.
enum : size_t { kX = 0, kWeight, kBias };

}  // namespace

// Accepts only the plain form: one float type, a static hidden size h, and a weight that projects
// to three equal parts of h. Batch and sequence length may stay dynamic, since no check here reads
// them.
ClaimDecision ms_attention_claim(const NodeView& node) {
  size_t n_in = node.num_inputs(), n_out = node.num_outputs();
  if (n_in < 2 || n_out < 1) return decline("expects at least 2 inputs and 1 output");
  // The bias is optional: an absent one adds nothing.
  bool has_bias = node.input_present(kBias);
  auto x = node.input_info(kX);
  auto w = node.input_info(kWeight);
  // An empty value here can mean an absent bias or one without shape info; has_bias tells the two
  // apart in the next test.
  auto bias = has_bias ? node.input_info(kBias) : std::nullopt;
  auto y = node.output_info(0);
  if (!x || !w || !y || (has_bias && !bias)) {
    return decline("input, QKV weight/bias, or output lacks tensor type/shape info");
  }
  int32_t t = x->elem_type;
  if (!is_mlx_float(t) || w->elem_type != t || y->elem_type != t ||
      (bias && bias->elem_type != t)) {
    return decline("input, QKV weight/bias, and output must share one MLX float dtype");
  }
  if (x->shape.size() != 3 || x->shape[2] <= 0) {
    return decline(
        fmt::format("input must be rank 3 with a static positive hidden dimension, got {}",
                    format_shape(x->shape)));
  }
  int64_t h = x->shape[2];
  // With h = 768 the weight must be [768,2304] and the bias [2304]. The comparison is exact, so a
  // dynamic dimension in either is declined.
  std::vector<int64_t> want_w = {h, 3 * h}, want_b = {3 * h};
  if (w->shape != want_w || (bias && bias->shape != want_b)) {
    return decline(fmt::format("QKV weight/bias must have shapes [{},{}] and [{}], got {} and {}",
                               h, 3 * h, 3 * h, format_shape(w->shape),
                               bias ? format_shape(bias->shape) : std::string("none")));
  }
  int64_t heads = node.int_attr("num_heads", 0);
  if (heads < 1 || h % heads != 0) return decline("hidden dimension must divide num_heads");
  if (node.int_attr("unidirectional", 0) != 0)
    return decline("unidirectional attention is unsupported");
  if (node.int_attr("do_rotary", 0) != 0) return decline("fused rotary attention is unsupported");
  // Unequal sizes split the projection unevenly; equal ones are the thirds of W.
  if (auto sizes = node.ints_attr("qkv_hidden_sizes")) {
    // Needs exactly three entries, each equal to h. For h = 768, [768,768,768] passes and
    // [768,768,384] does not, because the translation cuts at multiples of h.
    bool thirds = sizes->size() == 3;
    for (int64_t s : *sizes) thirds = thirds && s == h;
    if (!thirds) {
      return decline(fmt::format(
          "qkv_hidden_sizes must be absent or all equal to the hidden dimension {}, got {}", h,
          format_shape(*sizes)));
    }
  }
  for (size_t i = 3; i < n_in; ++i) {
    if (node.input_present(i)) return decline(fmt::format(kOptionalInputUnsupported, i));
  }
  // The translation binds output 0 alone, so a requested extra output would never be filled.
  for (size_t i = 1; i < n_out; ++i) {
    if (node.output_present(i)) {
      return decline(fmt::format("optional output {} is unsupported", i));
    }
  }
  return ClaimDecision::claim();
}

Status ms_attention_op(TranslationContext& ctx, const NodeDesc& node) {
  KORVANE_ASSIGN(int32_t heads, positive_heads(node, "num_heads"));
  KORVANE_ASSIGN(auto x, ctx.input(node, kX));
  KORVANE_ASSIGN(auto w, ctx.input(node, kWeight));
  if (x.ndim() != 3) return fail("MLX: Attention: input must be rank 3");
  int32_t b = x.shape(0), s = x.shape(1), h = x.shape(2);
  // [B,S,h] times [h,3h] gives [B,S,3h]: Q, K and V come out of one product, side by side on the
  // last axis.
  KORVANE_ASSIGN(auto qkv, ctx.matmul(x, w));
  if (node.has_input(kBias)) {
    KORVANE_ASSIGN(auto bias, ctx.input(node, kBias));
    // The [3h] bias broadcasts along the last axis, so it is added once, before the cut into
    // parts.
    KORVANE_ASSIGN(qkv, ctx.add(qkv, bias));
  }
  int32_t d = h / heads;
  std::vector<mx::array> parts;
  // Pass 0 yields Q, pass 1 K and pass 2 V. With h = 768 the column ranges are [0,768), [768,1536)
  // and [1536,2304). The push order matters, since the parts are used by index below.
  for (int32_t i = 0; i < 3; ++i) {
    KORVANE_ASSIGN(auto p, ctx.slice(qkv, {0, 0, i * h}, {b, s, (i + 1) * h}));
    KORVANE_ASSIGN(auto split, split_heads(ctx, p, b, s, heads, d));
    parts.push_back(split);
  }
  // Neither causal nor masked: the claim has turned away the unidirectional form and any mask
  // input.
  KORVANE_ASSIGN(auto out, sdpa_dispatch(ctx, parts[0], parts[1], parts[2], false, false,
                                         std::nullopt, attr_scale(node, d), x.dtype()));
  KORVANE_ASSIGN(auto y, merge_heads(ctx, out));
  return ctx.bind_output(node, 0, y);
}

}  // namespace korvane_ep::attention

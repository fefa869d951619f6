// com.microsoft MultiHeadAttention: projected queries, keys and values (keys
// and values as sequences or as head-major caches), optional projection bias
// and past rows; bidirectional or causal.

#include <fmt/format.h>

#include <optional>

#include "engine/context.h"
#include "engine/plan.h"
#include "ops/attention/attention.h"
#include "ops/attention/onnx_attention.h"
#include "ops/attention/sdpa.h"

namespace korvane_ep::attention {

namespace {

// Input positions. The claim declines a node that carries kKeyPadding, kAttnBias, kPastSeqLen or
// kCacheIndirection, so the translation reads just Q, K, V, the bias and the past pair.
enum : size_t {
  kQ = 0,
  kK,
  kV,
  kBias,
  kKeyPadding,
  kAttnBias,
  kPastK,
  kPastV,
  kPastSeqLen,
  kCacheIndirection
};
// Output positions. A bound kQk changes the path through the translation, because the scores must
// then exist as an array of their own.
enum : size_t { kY = 0, kPresentK, kPresentV, kQk };

// Rows [start, stop) of a 1-D array; the caller checks stop against its length.
Result<mx::array> take_1d_range(TranslationContext& ctx, const mx::array& x, int32_t start,
                                int32_t stop) {
  KORVANE_ASSIGN(auto idx, ctx.arange(start, stop, 1, mx::int32));
  return ctx.emit([&](const mx::Stream& s) { return mx::take(x, idx, 0, s); });
}

// Takes bias entries [start, start + len) and reshapes them to [1,1,len], so one value per hidden
// column broadcasts over the batch and sequence axes of x. len must equal the last dimension of x.
// With hq = 8 and hk = 8 the key part is entries 8 to 15.
Result<mx::array> add_bias_part(TranslationContext& ctx, const mx::array& x, const mx::array& bias,
                                int32_t start, int32_t len) {
  KORVANE_ASSIGN(auto part, take_1d_range(ctx, bias, start, start + len));
  KORVANE_ASSIGN(auto row, ctx.reshape(part, {1, 1, len}));
  return ctx.add(x, row);
}

// The optional inputs, the past cache and the paired outputs.
std::optional<ClaimDecision> extras_decline(const NodeView& node, int32_t t, int64_t heads,
                                            int64_t hk, int64_t hv, bool causal) {
  bool has_past = node.input_present(kPastK);
  // Presence alone is enough to decline: the translation does not read these inputs, so accepting
  // them would silently drop their effect.
  for (size_t i : {kKeyPadding, kAttnBias, kPastSeqLen, kCacheIndirection}) {
    if (node.input_present(i)) return decline(fmt::format(kOptionalInputUnsupported, i));
  }
  if (has_past != node.input_present(kPastV)) return decline("past key/value must be paired");
  if (has_past) {
    auto pk = node.input_info(kPastK), pv = node.input_info(kPastV);
    if (!pk || !pv) return decline("past key/value lack tensor type/shape info");
    // The cache is head-major, [B,heads,L,head_size], and is later joined to the new rows on axis
    // 2, so the head count and head size must agree. With hk = 512 and 8 heads, past K must end in
    // 64. K and V are checked apart because their hidden sizes may differ.
    bool ok = pk->elem_type == t && pv->elem_type == t && pk->shape.size() == 4 &&
              pv->shape.size() == 4 && pk->shape[1] == heads && pv->shape[1] == heads &&
              pk->shape[3] == hk / heads && pv->shape[3] == hv / heads;
    if (!ok)
      return decline("past key/value must be rank-4 cache tensors matching Q/K/V dtype and heads");
  }
  if (node.output_present(kPresentK) != node.output_present(kPresentV)) {
    return decline("present key/value outputs must be paired");
  }
  if (node.output_present(kQk) && causal) {
    return decline("qk output with unidirectional attention is unsupported");
  }
  // An empty result means no objection; the caller goes on to claim the node.
  return std::nullopt;
}

}  // namespace

// Decides from types, shapes and attributes alone whether the node can be translated. The head
// count is tested first because the later remainders and divisions use it.
ClaimDecision multihead_attention_claim(const NodeView& node) {
  int64_t heads = node.int_attr("num_heads", 0);
  if (heads < 1) return decline(fmt::format("num_heads must be positive, got {}", heads));
  QkvTypes types = check_qkv_float(node);
  // check_qkv_float lets V have its own float type, so the equality of t1 and t2 is tested here as
  // well.
  if (!types.accepted || types.t2 != types.t1) {
    return decline("Q, K, V, and output 0 must be present and share one MLX float dtype");
  }
  int32_t t = types.t1;
  auto q = node.input_info(kQ);
  if (!q) return decline(kQInfo);
  auto k = node.input_info(kK);
  if (!k) return decline(kKInfo);
  auto v = node.input_info(kV);
  if (!v) return decline(kVInfo);
  const auto &qs = q->shape, &ks = k->shape, &vs = v->shape;
  if (qs.size() != 3 || (ks.size() != 3 && ks.size() != 4) || vs.size() != ks.size()) {
    return decline(
        fmt::format("Q must be rank 3 and K/V matching rank 3 or 4, got ranks {}, {}, {}",
                    qs.size(), ks.size(), vs.size()));
  }
  int64_t hq = qs[2];
  if (hq <= 0) return decline("Q hidden dimension must be static and positive");
  // Rank 4 marks keys and values already split into heads, which changes where the length and the
  // hidden size are read.
  bool cache_form = ks.size() == 4;
  int64_t hk = ks.back(), hv = vs.back();
  if (cache_form) {
    if (ks[1] != heads || ks[3] < 1) {
      return decline(
          fmt::format("rank-4 K must be [B,num_heads,L,head_size], got {}", format_shape(ks)));
    }
    if (vs[1] != ks[1] || vs[3] < 1) {
      return decline(
          fmt::format("rank-4 V must be [B,num_heads,L,head_size], got {}", format_shape(vs)));
    }
    // The last axis of a cache is the size of one head, so the full hidden size is rebuilt: 8
    // heads of 64 give 512. The bias and past checks below rely on that full size.
    hk = heads * ks[3];
    hv = heads * vs[3];
  }
  if (hq % heads != 0 || hk % heads != 0 || hv % heads != 0) {
    return decline(
        fmt::format("Q/K/V hidden dimensions ({}/{}/{}) must divide evenly by num_heads {}", hq, hk,
                    hv, heads));
  }
  bool causal = node.int_attr("unidirectional", 0) != 0;
  bool has_past = node.input_present(kPastK);
  if (causal && !has_past) {
    int64_t lk = cache_form ? ks[2] : ks[1];
    int64_t lv = cache_form ? vs[2] : vs[1];
    // A dynamic query length is negative and fails the first test, so this causal form is claimed
    // only with lengths known in advance. The sequence axis is 2 for caches and 1 for rank-3
    // input.
    if (qs[1] <= 0 || qs[1] != lk || qs[1] != lv) {
      return decline(
          "unidirectional MHA without past requires equal static Q/K/V sequence lengths");
    }
  }
  if (node.input_present(kBias)) {
    auto b = node.input_info(kBias);
    if (!b) return decline("projection bias lacks tensor type/shape info");
    // The bias holds the Q, K and V parts end to end: three hidden sizes of 512 need 1536 values.
    // The whole length is required for cache-form keys and values too, although the translation
    // then applies only the first hq of them.
    int64_t want = hq + hk + hv;
    if (b->elem_type != t || b->shape.size() != 1 || b->shape[0] != want) {
      return decline(fmt::format(
          "projection bias must be a 1D {} tensor of length {}, got {} shape {}", ort_dtype_name(t),
          want, ort_dtype_name(b->elem_type), format_shape(b->shape)));
    }
  }
  if (auto d = extras_decline(node, t, heads, hk, hv, causal)) return *d;
  return ClaimDecision::claim();
}

// Works on real shapes in a fixed order: bias on the unsplit hidden axis, split into heads, past
// rows in front, attention, then merge. The bias has to come first because its parts are laid out
// by hidden column, not by head.
Status multihead_attention_op(TranslationContext& ctx, const NodeDesc& node) {
  KORVANE_ASSIGN(int32_t heads, positive_heads(node, "num_heads"));
  KORVANE_ASSIGN(auto qkv, input_qkv(ctx, node));
  auto [q, k, v] = qkv;
  bool cache_form = k.ndim() == 4;
  if (q.ndim() != 3 || (k.ndim() != 3 && !cache_form) || v.ndim() != k.ndim()) {
    return fail("MLX: MultiHeadAttention: Q must be rank 3 and K/V matching rank 3 or 4");
  }
  int32_t b = q.shape(0), s = q.shape(1), hq = q.shape(2);
  int32_t hk = cache_form ? heads * k.shape(3) : k.shape(2);
  int32_t hv = cache_form ? heads * v.shape(3) : v.shape(2);
  if (node.has_input(kBias)) {
    KORVANE_ASSIGN(auto bias, ctx.input(node, kBias));
    // The sum is widened to 64 bits before adding. Cache-form input needs only the query part.
    int64_t need = static_cast<int64_t>(hq) + (cache_form ? 0 : static_cast<int64_t>(hk) + hv);
    if (bias.ndim() != 1 || bias.shape(0) < need) {
      return fail(
          fmt::format("MLX: MultiHeadAttention: projection bias must hold {} values", need));
    }
    KORVANE_ASSIGN(q, add_bias_part(ctx, q, bias, 0, hq));
    // Cache-form keys and values are already projected and biased.
    if (!cache_form) {
      KORVANE_ASSIGN(k, add_bias_part(ctx, k, bias, hq, hk));
      KORVANE_ASSIGN(v, add_bias_part(ctx, v, bias, hq + hk, hv));
    }
  }
  int32_t dq = hq / heads;
  KORVANE_ASSIGN(q, split_heads(ctx, q, b, s, heads, dq));
  if (!cache_form) {
    KORVANE_ASSIGN(k, split_heads(ctx, k, b, k.shape(1), heads, hk / heads));
    KORVANE_ASSIGN(v, split_heads(ctx, v, b, v.shape(1), heads, hv / heads));
  }
  if (node.has_input(kPastK) && node.has_input(kPastV)) {
    KORVANE_ASSIGN(auto pk, ctx.input(node, kPastK));
    KORVANE_ASSIGN(auto pv, ctx.input(node, kPastV));
    // Past rows go first on the sequence axis, so 10 cached rows and 1 new row give 11 with the
    // new one last. The joined arrays serve both the attention and the present outputs.
    KORVANE_ASSIGN(k, ctx.concat2(pk, k, 2));
    KORVANE_ASSIGN(v, ctx.concat2(pv, v, 2));
  }
  float scale = attr_scale(node, dq);
  bool causal = attr_int(node, "unidirectional", 0) != 0;
  // mx::array has no default constructor, so q is a placeholder that either successful branch
  // replaces.
  mx::array out = q;
  if (!node.has_output(kQk)) {
    KORVANE_ASSIGN(out, sdpa_dispatch(ctx, q, k, v, causal, false, std::nullopt, scale, q.dtype()));
  } else if (causal) {
    return fail("MLX: MultiHeadAttention: qk output with unidirectional attention is unsupported");
  } else {
    // The scaled scores are an output: compose instead of the fused kernel.
    KORVANE_ASSIGN(auto kt, ctx.transpose(k, {0, 1, 3, 2}));
    KORVANE_ASSIGN(auto prod, ctx.matmul(q, kt));
    // The scalar takes the dtype of q; a float32 factor could otherwise promote half-precision
    // scores.
    KORVANE_ASSIGN(auto sc, ctx.astype(ctx.scalar_f32(scale), q.dtype()));
    KORVANE_ASSIGN(auto scores, ctx.mul(prod, sc));
    // Bound before the softmax, so the output carries scaled scores and not probabilities.
    KORVANE_TRY(ctx.bind_output(node, kQk, scores));
    KORVANE_ASSIGN(auto probs, ctx.softmax_axis(scores, 3));
    KORVANE_ASSIGN(out, ctx.matmul(probs, v));
  }
  KORVANE_ASSIGN(auto y, merge_heads(ctx, out));
  KORVANE_TRY(ctx.bind_output(node, kY, y));
  if (node.has_output(kPresentK)) KORVANE_TRY(ctx.bind_output(node, kPresentK, k));
  if (node.has_output(kPresentV)) KORVANE_TRY(ctx.bind_output(node, kPresentV, v));
  return success();
}

}  // namespace korvane_ep::attention

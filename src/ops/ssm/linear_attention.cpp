/*
 * Decides whether linear attention nodes can be taken and lowers them to MLX. A state matrix per
 * head gathers key-value outer products step by step, may decay before a step, may be corrected
 * towards the new value, and is read by the query after its update. The claims work on declared
 * shapes, while the op checks the actual arrays again, splits them into heads and picks one of two
 * routes. The general route unrolls one graph step per time step and can keep a window of recent
 * states. The chunked route solves 64 steps at a time with triangular matrices and serves the
 * gated delta rule when its layout conditions hold. Both routes thread the state through in time
 * order.
 */
#include <fmt/format.h>

#include <cmath>
#include <cstdint>
#include <deque>
#include <optional>

#include "bindings/element_types.h"
#include "engine/plan.h"
#include "ops/ssm/ssm.h"
#include "registry/claim_io.h"
#include "registry/node_view.h"

namespace korvane_ep::ssm {

// The claim uses this pair of predicates to require inputs 4 and 5, and split_la_heads uses them
// to decide whether to read those inputs. A rule added to one place but not here would leave the
// two out of step.
bool rule_uses_decay(const std::string& rule) { return rule == "gated" || rule == "gated_delta"; }
bool rule_uses_beta(const std::string& rule) { return rule == "delta" || rule == "gated_delta"; }

namespace {

// state_window, update_rule and the head counts.
std::optional<ClaimDecision> la_attrs_decline(const NodeView& node) {
  int64_t window = node.int_attr("state_window", 0);
  // The unsigned cast turns a negative window into a huge value, so one comparison refuses both
  // ends.
  if (static_cast<uint64_t>(window) > 8) {
    return ClaimDecision::decline(fmt::format(kStateWindowRange, window));
  }
  std::string rule = node.string_attr("update_rule", "gated_delta");
  if (rule != "linear" && rule != "gated" && rule != "delta" && rule != "gated_delta") {
    return ClaimDecision::decline(
        fmt::format("unsupported update_rule {}", quoted_text(rule, NulEscape::Zero)));
  }
  // A missing head count reads as 0 and fails the positivity test, which also runs before the
  // remainders and so prevents a division by zero. Counts 8 and 2 pass, in either order; 6 and 4
  // do not.
  int64_t hq = node.int_attr("q_num_heads", 0);
  int64_t hkv = node.int_attr("kv_num_heads", 0);
  if (hq < 1 || hkv < 1 || (hq % hkv != 0 && hkv % hq != 0)) {
    return ClaimDecision::decline(fmt::format(
        "q_num_heads and kv_num_heads must be positive and one must divide the other, got q={}, "
        "kv={}",
        hq, hkv));
  }
  return std::nullopt;
}

// One float dtype; rank-3 query, key and value whose hidden sizes split into
// the heads.
std::optional<ClaimDecision> la_qkv_decline(const TensorInfo& q, const TensorInfo& k,
                                            const TensorInfo& v, int64_t hq, int64_t hkv) {
  if (!is_mlx_float(q.elem_type) || k.elem_type != q.elem_type || v.elem_type != q.elem_type) {
    return ClaimDecision::decline(fmt::format(
        "query/key/value must share one float dtype, got {} / {} / {}", ort_dtype_name(q.elem_type),
        ort_dtype_name(k.elem_type), ort_dtype_name(v.elem_type)));
  }
  if (q.shape.size() != 3) {
    return ClaimDecision::decline(
        fmt::format("query must be rank 3, got shape {}", format_shape(q.shape)));
  }
  int64_t q_hidden = q.shape[2];
  // An unknown, negative hidden size is refused by the < 1 test, so the head size computed next is
  // a real extent.
  if (q_hidden < 1 || q_hidden % hq != 0) {
    return ClaimDecision::decline("query hidden size must be a positive multiple of q_num_heads");
  }
  // The key may carry fewer heads than the state; their number follows from the query's head size.
  // A query hidden size of 64 with 8 heads gives dk = 8, so a key hidden size of 16 means 2 key
  // heads, which fit kv_num_heads = 4 by repeating each head twice.
  int64_t dk = q_hidden / hq;
  if (k.shape.size() != 3 || k.shape[2] < 1 || k.shape[2] % dk != 0 ||
      hkv % (k.shape[2] / dk) != 0) {
    return ClaimDecision::decline(
        "key heads inferred from key hidden size must divide kv_num_heads");
  }
  if (v.shape.size() != 3 || v.shape[2] < 1 || v.shape[2] % hkv != 0) {
    return ClaimDecision::decline("value hidden size must be a positive multiple of kv_num_heads");
  }
  return std::nullopt;
}

// past_state and present_state have the state shape; past_state's dtype.
std::optional<ClaimDecision> la_state_decline(const NodeView& node,
                                              const std::vector<int64_t>& state, int32_t q_type,
                                              bool standard) {
  // A declared shape is compared exactly, including the leading window dimension when there is
  // one. Dtypes are looked at separately, and for an input that is present.
  auto past = node.input_info(3);
  if (past && past->shape != state) {
    return ClaimDecision::decline(fmt::format("past_state shape {} must be {}",
                                              format_shape(past->shape), format_shape(state)));
  }
  auto present = node.output_info(1);
  if (present && present->shape != state) {
    return ClaimDecision::decline(fmt::format("present_state shape {} must be {}",
                                              format_shape(present->shape), format_shape(state)));
  }
  if (node.input_present(3)) {
    // The standard form lets the state use another float dtype than the query, since the op
    // computes in the state's dtype and casts the output back.
    if (standard) {
      if (!past || !is_mlx_float(past->elem_type)) {
        return ClaimDecision::decline("past_state must have an MLX float dtype");
      }
    } else if (!past || past->elem_type != q_type) {
      return ClaimDecision::decline(
          fmt::format("past_state dtype must match query dtype {}", ort_dtype_name(q_type)));
    }
  }
  return std::nullopt;
}

// decay and beta: their dtypes, presence as the rule needs them, beta's shape.
std::optional<ClaimDecision> la_gates_decline(const NodeView& node, const TensorInfo& q,
                                              int64_t hkv) {
  if (node.input_present(4)) {
    auto d = node.input_info(4);
    if (!d || d->elem_type != q.elem_type) {
      return ClaimDecision::decline(
          fmt::format("decay dtype must match query dtype {}", ort_dtype_name(q.elem_type)));
    }
  }
  std::optional<TensorInfo> beta;
  if (node.input_present(5)) {
    beta = node.input_info(5);
    if (!beta || beta->elem_type != q.elem_type) {
      return ClaimDecision::decline(
          fmt::format("beta dtype must match query dtype {}", ort_dtype_name(q.elem_type)));
    }
  }
  std::string rule = node.string_attr("update_rule", "gated_delta");
  // The requirement runs one way: a decay or beta input that the rule does not use is accepted,
  // and the op does not read it.
  if (rule_uses_decay(rule) && !node.input_present(4)) {
    return ClaimDecision::decline(
        fmt::format("update_rule {} requires the decay input", quoted_text(rule, NulEscape::Zero)));
  }
  if (rule_uses_beta(rule) && !node.input_present(5)) {
    return ClaimDecision::decline(
        fmt::format("update_rule {} requires the beta input", quoted_text(rule, NulEscape::Zero)));
  }
  // The rank is tested first because the later terms index the shape. A last extent of 1 is one
  // beta shared by the heads.
  if (beta && (beta->shape.size() != 3 || beta->shape[0] != q.shape[0] ||
               beta->shape[1] != q.shape[1] || (beta->shape[2] != 1 && beta->shape[2] != hkv))) {
    return ClaimDecision::decline("beta must have shape [B,T,1] or [B,T,kv_num_heads]");
  }
  return std::nullopt;
}

}  // namespace

// The order of checks matters. la_attrs_decline proves the head counts positive before anything
// divides by them, and la_qkv_decline proves the hidden sizes divisible before dk and dv are taken
// from them for the state shape.
ClaimDecision linear_attention_common_claim(const NodeView& node, bool standard) {
  if (auto d = io_count_decline(node, 3, kAnyCount, 1, kAnyCount,
                                "expects at least 3 inputs and 1 output")) {
    return *d;
  }
  if (auto d = la_attrs_decline(node)) return *d;
  const int64_t window = node.int_attr("state_window", 0);
  const int64_t hq = node.int_attr("q_num_heads", 0);
  const int64_t hkv = node.int_attr("kv_num_heads", 0);
  auto q = node.input_info(0);
  auto k = node.input_info(1);
  auto v = node.input_info(2);
  if (!q || !k || !v) {
    return ClaimDecision::decline("missing tensor type/shape info on query, key, or value");
  }
  if (auto d = la_qkv_decline(*q, *k, *v, hq, hkv)) return *d;
  const int64_t dk = q->shape[2] / hq;
  const int64_t dv = v->shape[2] / hkv;
  std::vector<int64_t> state{q->shape[0], hkv, dk, dv};
  if (window > 0) state.insert(state.begin(), window);
  if (auto d = la_state_decline(node, state, q->elem_type, standard)) return *d;
  if (auto d = la_gates_decline(node, *q, hkv)) return *d;
  return ClaimDecision::claim();
}

ClaimDecision linear_attention_claim(const NodeView& node) {
  return linear_attention_common_claim(node, false);
}

// Runs the common checks and then narrows them. The later dereferences of q, k and v depend on the
// common claim having refused nodes without that type information.
ClaimDecision linear_attention_standard_claim(const NodeView& node) {
  ClaimDecision d = linear_attention_common_claim(node, true);
  if (d.declined()) return d;
  auto out = node.output_info(0);
  if (!out) return ClaimDecision::decline(decline_text::kOnOutputInfo);
  int64_t hq = node.int_attr("q_num_heads", 0);
  int64_t hkv = node.int_attr("kv_num_heads", 0);
  // With hq a multiple of hkv, the larger head count is hq, so the op's output width dv * hmax
  // equals the dv * hq demanded below.
  if (hq % hkv != 0) {
    return ClaimDecision::decline(
        "ai.onnx LinearAttention requires q_num_heads divisible by kv_num_heads");
  }
  auto q = node.input_info(0);
  auto k = node.input_info(1);
  auto v = node.input_info(2);
  int64_t dk = q->shape[2] / hq;
  int64_t dv = v->shape[2] / hkv;
  // Here the key must bring the full kv_num_heads heads; the repeating of fewer key heads is not
  // accepted.
  if (k->shape[2] != dk * hkv) {
    return ClaimDecision::decline("ai.onnx LinearAttention key must use kv_num_heads heads");
  }
  if (out->shape.size() != 3 || out->shape[2] != dv * hq) {
    return ClaimDecision::decline(
        "ai.onnx LinearAttention output must have hidden size q_num_heads*d_v");
  }
  if (auto present = node.output_info(1)) {
    if (!is_mlx_float(present->elem_type)) {
      return ClaimDecision::decline(
          "ai.onnx LinearAttention present_state must have an MLX float dtype");
    }
    // The op computes in past_state's dtype when there is one and binds present_state in that same
    // dtype, so the two declarations have to agree.
    auto past = node.input_info(3);
    if (past && past->elem_type != present->elem_type) {
      return ClaimDecision::decline("present_state dtype must match past_state dtype");
    }
  }
  return ClaimDecision::claim();
}

namespace {

// Steps solved together in one chunk. It is also the length a sequence must exceed before the
// chunked route is taken.
constexpr int32_t kChunk = 64;

// Repeats along the head axis, with copies side by side: heads 0, 1 and r = 2 give 0, 0, 1, 1.
// Query, key and state heads rely on this same grouping to stay paired.
Result<mx::array> repeat_axis(TranslationContext& ctx, const mx::array& a, int32_t r) {
  if (r == 1) return a;
  return ctx.emit([&](const mx::Stream& s) { return mx::repeat(a, r, 1, s); });
}

// [B, H, T, D] at step t as [B, H, D].
Result<mx::array> time_slab(TranslationContext& ctx, const mx::array& a, int32_t t) {
  std::vector<int32_t> sh = ctx.shape_of(a);
  KORVANE_ASSIGN(auto s, ctx.slice(a, {0, 0, t, 0}, {sh[0], sh[1], t + 1, sh[3]}));
  return ctx.reshape(s, {sh[0], sh[1], sh[3]});
}

// [B, H, T] at step t as [B, H].
Result<mx::array> time_slab2(TranslationContext& ctx, const mx::array& a, int32_t t) {
  std::vector<int32_t> sh = ctx.shape_of(a);
  KORVANE_ASSIGN(auto s, ctx.slice(a, {0, 0, t}, {sh[0], sh[1], t + 1}));
  return ctx.reshape(s, {sh[0], sh[1]});
}

// Appends n zeros to axis 2, the time axis in both the [B, H, T, D] and [B, H, T] layouts.
Result<mx::array> pad_axis_end(TranslationContext& ctx, const mx::array& a, int32_t n,
                               mx::Dtype dt) {
  if (n == 0) return ctx.contiguous(a);
  KORVANE_ASSIGN(auto zero, ctx.scalar_as(0.0f, dt));
  KORVANE_ASSIGN(auto p, ctx.emit([&](const mx::Stream& s) {
    return mx::pad(a, {2}, {0}, {n}, zero, "constant", s);
  }));
  return ctx.contiguous(p);
}

// Swaps the last two axes at any rank from 2 up, as the chunk code needs it for rank 5 (all
// chunks) and rank 4 (one chunk).
Result<mx::array> transpose_last2(TranslationContext& ctx, const mx::array& a) {
  std::vector<int32_t> perm(a.ndim());
  for (size_t i = 0; i < perm.size(); ++i) perm[i] = static_cast<int32_t>(i);
  std::swap(perm[perm.size() - 1], perm[perm.size() - 2]);
  return ctx.transpose(a, perm);
}

// Chunk c of [B, H, N, 64, D] as [B, H, 64, D].
Result<mx::array> chunk5(TranslationContext& ctx, const mx::array& a, int32_t c) {
  std::vector<int32_t> sh = ctx.shape_of(a);
  KORVANE_ASSIGN(auto s, ctx.slice(a, {0, 0, c, 0, 0}, {sh[0], sh[1], c + 1, sh[3], sh[4]}));
  return ctx.reshape(s, {sh[0], sh[1], sh[3], sh[4]});
}

// Chunk c of [B, H, N, 64] as [B, H, 64].
Result<mx::array> chunk4(TranslationContext& ctx, const mx::array& a, int32_t c) {
  std::vector<int32_t> sh = ctx.shape_of(a);
  KORVANE_ASSIGN(auto s, ctx.slice(a, {0, 0, c, 0}, {sh[0], sh[1], c + 1, sh[3]}));
  return ctx.reshape(s, {sh[0], sh[1], sh[3]});
}

// [B, T, H * D] as [B, H, T, D].
Result<mx::array> split_heads(TranslationContext& ctx, const mx::array& a, int32_t h, int32_t d) {
  KORVANE_ASSIGN(auto r, ctx.reshape(a, {a.shape(0), a.shape(1), h, d}));
  return ctx.transpose(r, {0, 2, 1, 3});
}

Result<mx::array> exp_(TranslationContext& ctx, const mx::array& a) {
  return ctx.emit([&](const mx::Stream& s) { return mx::exp(a, s); });
}

// b and t are batch and steps. hq, hkv and hk count the query, state and key heads, and hmax is
// the larger of hq and hkv. dk and dv are the sizes per head, so one state matrix is dk by dv.
struct Sizes {
  int32_t b, t, hq, hkv, hk, hmax, dk, dv, window;
};

// The chunked inputs and their per-chunk transforms, all chunks at once:
// q, k [B, H, N, 64, Dk], gc the cumulative gate [B, H, N, 64], decay between
// steps [B, H, N, 64, 64], uc and wc the transformed values and keys.
struct Chunks {
  mx::array q, k, gc, decay, uc, wc;
  int32_t n;  // chunks
  int32_t tp;  // padded time extent
};

// (I - A)^-1 for the strictly lower A = -(kb k^T * decay) of every chunk.
Result<mx::array> chunk_inverse(TranslationContext& ctx, const mx::array& kb, const mx::array& k,
                                const mx::array& decay, int32_t b, int32_t h, int32_t n,
                                mx::Dtype dt) {
  // The mask includes the diagonal: a step's correction reads the state before that step's own
  // update is added, so only earlier steps j < i may contribute.
  KORVANE_ASSIGN(auto upper, ctx.emit([&](const mx::Stream& s) {
    return mx::triu(mx::ones({kChunk, kChunk}, mx::bool_, s), 0, s);
  }));
  KORVANE_ASSIGN(auto zero, ctx.scalar_as(0.0f, dt));
  KORVANE_ASSIGN(auto kt, transpose_last2(ctx, k));
  KORVANE_ASSIGN(auto a, ctx.matmul(kb, kt));
  KORVANE_ASSIGN(a, ctx.mul(a, decay));
  KORVANE_ASSIGN(auto neg, ctx.emit([&](const mx::Stream& s) { return mx::negative(a, s); }));
  KORVANE_ASSIGN(a, ctx.where_(upper, zero, neg));
  // Forward substitution: (I - A)^-1 - I, row by row, for every chunk at once.
  for (int32_t i = 1; i < kChunk; ++i) {
    KORVANE_ASSIGN(auto row, ctx.slice(a, {0, 0, 0, i, 0}, {b, h, n, i + 1, i}));
    KORVANE_ASSIGN(auto sub, ctx.slice(a, {0, 0, 0, 0, 0}, {b, h, n, i, i}));
    KORVANE_ASSIGN(auto prod, ctx.matmul(row, sub));
    KORVANE_ASSIGN(auto upd, ctx.add(row, prod));
    KORVANE_ASSIGN(a, ctx.slice_update(a, upd, {0, 0, 0, i, 0}, {b, h, n, i + 1, i}));
  }
  KORVANE_ASSIGN(auto eye,
                 ctx.emit([&](const mx::Stream& s) { return mx::eye(kChunk, kChunk, 0, dt, s); }));
  return ctx.add(a, eye);
}

Result<Chunks> prepare_chunks(TranslationContext& ctx, mx::array q, mx::array k, mx::array v,
                              mx::array g, mx::array beta, const Sizes& z, mx::Dtype dt) {
  int32_t b = z.b, h = z.hkv, t = z.t, dk = z.dk, dv = z.dv;
  // Rounds the time axis up to whole chunks: t = 100 gives pad 28, tp 128 and n 2, while t = 128
  // gives pad 0 because of the outer remainder. Zero padding is neutral to the state: a zero gate
  // decays by exp(0) = 1 and a zero beta makes the update zero.
  int32_t pad = (kChunk - t % kChunk) % kChunk;
  int32_t tp = t + pad;
  int32_t n = tp / kChunk;
  KORVANE_ASSIGN(q, pad_axis_end(ctx, q, pad, dt));
  KORVANE_ASSIGN(k, pad_axis_end(ctx, k, pad, dt));
  KORVANE_ASSIGN(v, pad_axis_end(ctx, v, pad, dt));
  KORVANE_ASSIGN(beta, pad_axis_end(ctx, beta, pad, dt));
  KORVANE_ASSIGN(g, pad_axis_end(ctx, g, pad, dt));
  KORVANE_ASSIGN(auto b4, ctx.expand_dims(beta, 3));
  KORVANE_ASSIGN(auto vb, ctx.mul(v, b4));
  KORVANE_ASSIGN(auto kb, ctx.mul(k, b4));
  KORVANE_ASSIGN(q, ctx.reshape(q, {b, h, n, kChunk, dk}));
  KORVANE_ASSIGN(k, ctx.reshape(k, {b, h, n, kChunk, dk}));
  KORVANE_ASSIGN(kb, ctx.reshape(kb, {b, h, n, kChunk, dk}));
  KORVANE_ASSIGN(vb, ctx.reshape(vb, {b, h, n, kChunk, dv}));
  KORVANE_ASSIGN(g, ctx.reshape(g, {b, h, n, kChunk}));
  // The sum is inclusive and restarts in each chunk, so exp(gc_i) is the decay from the chunk's
  // starting state up to and including step i.
  KORVANE_ASSIGN(auto gc, ctx.cumsum(g, 3, false, true));

  // Decay between steps i >= j of a chunk: exp(gc_i - gc_j), 0 above the diagonal.
  KORVANE_ASSIGN(auto gi, ctx.expand_dims(gc, 4));
  KORVANE_ASSIGN(auto gj, ctx.expand_dims(gc, 3));
  KORVANE_ASSIGN(auto diff, ctx.sub(gi, gj));
  // Gates -1 and -2 give gc = -1, -3, so decay[1][0] = exp(-2), step 1's gate alone. The inner
  // tril zeroes the differences above the diagonal before exp, so no growing factors are formed
  // there; exp turns those zeros into ones, which the outer tril clears.
  KORVANE_ASSIGN(auto decay, ctx.emit([&](const mx::Stream& s) {
    return mx::tril(mx::exp(mx::tril(diff, 0, s), s), 0, s);
  }));
  // Within a chunk the update vectors u satisfy (I - A) u = beta v - beta k exp(gc) S, where S is
  // the state at the chunk's start. Multiplying by the inverse splits u into uc, which does not
  // depend on S, and wc, which is multiplied by S later. That split lets this work be done for all
  // chunks before any state is known.
  KORVANE_ASSIGN(auto tm, chunk_inverse(ctx, kb, k, decay, b, h, n, dt));
  KORVANE_ASSIGN(auto uc, ctx.matmul(tm, vb));
  KORVANE_ASSIGN(auto egc, exp_(ctx, gc));
  KORVANE_ASSIGN(egc, ctx.expand_dims(egc, 4));
  KORVANE_ASSIGN(auto kbg, ctx.mul(kb, egc));
  KORVANE_ASSIGN(auto wc, ctx.matmul(tm, kbg));
  return Chunks{q, k, gc, decay, uc, wc, n, tp};
}

// Chunk c's output [B, H, 64, Dv]; advances state past the chunk.
Result<mx::array> chunk_step(TranslationContext& ctx, const Chunks& ch, int32_t c, mx::array& state,
                             int32_t b, int32_t h) {
  KORVANE_ASSIGN(auto qc, chunk5(ctx, ch.q, c));
  KORVANE_ASSIGN(auto kc, chunk5(ctx, ch.k, c));
  KORVANE_ASSIGN(auto u, chunk5(ctx, ch.uc, c));
  KORVANE_ASSIGN(auto d, chunk5(ctx, ch.decay, c));
  KORVANE_ASSIGN(auto gch, chunk4(ctx, ch.gc, c));
  KORVANE_ASSIGN(auto w, chunk5(ctx, ch.wc, c));
  KORVANE_ASSIGN(auto kct, transpose_last2(ctx, kc));
  // Row i weighs the updates of steps j <= i by query-key product and decay. The diagonal counts
  // here, because a query reads the state after its own step's update.
  KORVANE_ASSIGN(auto attn, ctx.matmul(qc, kct));
  KORVANE_ASSIGN(attn, ctx.mul(attn, d));
  // Completes the updates as uc - wc S, now that the state entering this chunk is known.
  KORVANE_ASSIGN(auto ws, ctx.matmul(w, state));
  KORVANE_ASSIGN(auto v_new, ctx.sub(u, ws));
  KORVANE_ASSIGN(auto eg, exp_(ctx, gch));
  KORVANE_ASSIGN(eg, ctx.expand_dims(eg, 3));
  KORVANE_ASSIGN(auto qg, ctx.mul(qc, eg));
  // The output is the starting state decayed to each step and read by its query, plus the
  // contributions of the updates made inside the chunk.
  KORVANE_ASSIGN(auto o1, ctx.matmul(qg, state));
  KORVANE_ASSIGN(auto o2, ctx.matmul(attn, v_new));
  KORVANE_ASSIGN(auto o, ctx.add(o1, o2));
  // The last cumulative gate is the decay over the whole chunk. The old state is scaled by its
  // exponential.
  KORVANE_ASSIGN(auto g_last, ctx.slice(gch, {0, 0, kChunk - 1}, {b, h, kChunk}));
  KORVANE_ASSIGN(auto e_last, exp_(ctx, g_last));
  KORVANE_ASSIGN(e_last, ctx.expand_dims(e_last, 3));
  KORVANE_ASSIGN(auto decayed, ctx.mul(state, e_last));
  // g_last - gc_j is the decay still to come after step j, so each update enters the new state as
  // aged as the step-by-step recurrence would leave it.
  KORVANE_ASSIGN(auto gd, ctx.sub(g_last, gch));
  KORVANE_ASSIGN(gd, exp_(ctx, gd));
  KORVANE_ASSIGN(gd, ctx.expand_dims(gd, 3));
  KORVANE_ASSIGN(auto kg, ctx.mul(kc, gd));
  KORVANE_ASSIGN(kg, transpose_last2(ctx, kg));
  KORVANE_ASSIGN(auto add, ctx.matmul(kg, v_new));
  // The state is replaced last, since the output, the updates and the decayed term above are built
  // from the old one.
  KORVANE_ASSIGN(state, ctx.add(decayed, add));
  return o;
}

// Gated delta rule over chunks of 64 steps; q, k, v [B, H, T, D], g and beta [B, H, T].
Status linear_attention_chunked(TranslationContext& ctx, const NodeDesc& node, mx::array q,
                                mx::array k, mx::array v, mx::array g, mx::array beta,
                                mx::array state, const Sizes& z, mx::Dtype dt) {
  int32_t b = z.b, h = z.hkv, t = z.t, dv = z.dv;
  KORVANE_ASSIGN(auto ch, prepare_chunks(ctx, q, k, v, g, beta, z, dt));
  std::vector<mx::array> outs;
  // Chunks run in time order because each one starts from the state its predecessor leaves.
  for (int32_t c = 0; c < ch.n; ++c) {
    KORVANE_ASSIGN(auto o, chunk_step(ctx, ch, c, state, b, h));
    outs.push_back(o);
  }
  if (node.has_output(0)) {
    // Stacking gives [B, H, N, 64, Dv]; merging N and 64 restores the padded time axis, and the
    // slice drops the padded steps.
    KORVANE_ASSIGN(auto y, ctx.stack(outs, 2));
    KORVANE_ASSIGN(y, ctx.reshape(y, {b, h, ch.tp, dv}));
    KORVANE_ASSIGN(y, ctx.slice(y, {0, 0, 0, 0}, {b, h, t, dv}));
    KORVANE_ASSIGN(y, ctx.transpose(y, {0, 2, 1, 3}));
    KORVANE_ASSIGN(y, ctx.reshape(y, {b, t, h * dv}));
    KORVANE_ASSIGN(y, ctx.contiguous(y));
    KORVANE_TRY(ctx.bind_output(node, 0, y));
  }
  if (node.has_output(1)) {
    // The padded steps changed nothing, so the state after the last chunk is the state after step
    // t.
    KORVANE_ASSIGN(state, ctx.contiguous(state));
    KORVANE_TRY(ctx.bind_output(node, 1, state));
  }
  return success();
}

}  // namespace

namespace {

// One LinearAttention call's inputs and sizes, checked.
struct LaCall {
  std::string rule;
  mx::array query, key, value;
  std::optional<mx::array> past;
  mx::Dtype qt;  // query dtype, the output's
  mx::Dtype ct;  // state dtype, the computation's
  Sizes z;
  float scale;
};

Result<LaCall> read_linear_attention(TranslationContext& ctx, const NodeDesc& node) {
  std::string rule = str_attr(node, "update_rule", "gated_delta");
  if (node.int_attrs.find("q_num_heads") == node.int_attrs.end()) {
    return fail("MLX LinearAttention: q_num_heads missing");
  }
  if (node.int_attrs.find("kv_num_heads") == node.int_attrs.end()) {
    return fail("MLX LinearAttention: kv_num_heads missing");
  }
  int64_t hq64 = node.int_attr("q_num_heads", 0);
  int64_t hkv64 = node.int_attr("kv_num_heads", 0);
  int64_t window = node.int_attr("state_window", 0);
  // Nodes inside control-flow bodies reach here unclaimed: every divisor and
  // size is checked before it is used.
  if (hq64 < 1 || hkv64 < 1 || hq64 > INT32_MAX || hkv64 > INT32_MAX ||
      (hq64 % hkv64 != 0 && hkv64 % hq64 != 0)) {
    return fail("MLX: LinearAttention head counts must be positive and one must divide the other");
  }
  if (window < 0 || window > 8) return fail("MLX: LinearAttention state_window outside [0, 8]");

  KORVANE_ASSIGN(auto query, ctx.input(node, 0));
  KORVANE_ASSIGN(auto key, ctx.input(node, 1));
  KORVANE_ASSIGN(auto value, ctx.input(node, 2));
  mx::Dtype qt = query.dtype();
  // The computation runs in past_state's dtype if there is one, otherwise in the dtype declared
  // for present_state, otherwise in the query's.
  mx::Dtype ct = qt;
  std::optional<mx::array> past;
  if (node.has_input(3)) {
    KORVANE_ASSIGN(past, ctx.input(node, 3));
    ct = past->dtype();
  } else if (node.has_output(1)) {
    ct = mlx_dtype_from_onnx(node.outputs[1].elem_type);
  }
  if (query.ndim() != 3 || key.ndim() != 3 || value.ndim() != 3) {
    return fail("MLX: LinearAttention query, key and value must be rank 3");
  }
  Sizes z{};
  z.b = query.shape(0);
  z.t = query.shape(1);
  // The narrowing cannot overflow, as both counts were checked against INT32_MAX.
  z.hq = static_cast<int32_t>(hq64);
  z.hkv = static_cast<int32_t>(hkv64);
  z.window = static_cast<int32_t>(window);
  // The recurrence is unrolled into the graph one step at a time, so the number of steps has to be
  // known here.
  if (z.t < 0) {
    return fail(
        "MLX LinearAttention: dynamic time extent in a shapeless trace — falls back to eager");
  }
  // The < 1 tests refuse a hidden size of 0, which the remainder test alone would let through; dk
  // would then be 0 and the key division below would fail.
  if (query.shape(2) % z.hq != 0 || query.shape(2) / z.hq < 1 || value.shape(2) % z.hkv != 0 ||
      value.shape(2) / z.hkv < 1) {
    return fail("MLX: LinearAttention hidden sizes must be positive multiples of the head counts");
  }
  z.dk = query.shape(2) / z.hq;
  z.dv = value.shape(2) / z.hkv;
  z.hk = key.shape(2) / z.dk;
  // Tests run left to right: a key hidden size of 4 with dk = 8 gives hk = 0 and is refused before
  // the remainder by hk is taken.
  if (z.hk < 1 || z.hkv % z.hk != 0 || key.shape(2) % z.dk != 0) {
    return fail("MLX LinearAttention: kv_num_heads must be divisible by key heads");
  }
  if (key.shape(0) != z.b || value.shape(0) != z.b || key.shape(1) != z.t ||
      value.shape(1) != z.t) {
    return fail("MLX: LinearAttention query, key and value must share batch and time");
  }
  z.hmax = std::max(z.hq, z.hkv);
  // A scale of 0 counts as not given and becomes 1 / sqrt(dk), for example 0.125 for dk = 64.
  float scale = node.float_attr("scale", 0.0f);
  if (scale == 0.0f) scale = 1.0f / std::sqrt(static_cast<float>(z.dk));
  return LaCall{rule, query, key, value, past, qt, ct, z, scale};
}

std::vector<int32_t> state_shape(const Sizes& z) { return {z.b, z.hkv, z.dk, z.dv}; }

std::vector<int32_t> window_shape(const Sizes& z) { return {z.window, z.b, z.hkv, z.dk, z.dv}; }

// The state [B, Hkv, Dk, Dv] the first step reads: past_state's latest, or zeros.
Result<mx::array> initial_state(TranslationContext& ctx, const LaCall& c) {
  const Sizes& z = c.z;
  if (!c.past) return ctx.zeros(state_shape(z), c.ct);
  // The shape is checked before the window slice, which relies on the leading extent being
  // z.window.
  if (ctx.shape_of(*c.past) != (z.window > 0 ? window_shape(z) : state_shape(z))) {
    return fail("MLX: LinearAttention past_state does not have the state shape");
  }
  if (z.window == 0) return *c.past;
  // The window is ordered oldest first, so the last entry is the state to resume from.
  KORVANE_ASSIGN(auto s, ctx.slice(*c.past, {z.window - 1, 0, 0, 0, 0}, window_shape(z)));
  return ctx.reshape(s, state_shape(z));
}

// No steps: an empty output and the state passed through.
Status bind_no_steps(TranslationContext& ctx, const NodeDesc& node, const LaCall& c,
                     const mx::array& s) {
  const Sizes& z = c.z;
  if (node.has_output(0)) {
    KORVANE_ASSIGN(auto y, ctx.zeros({z.b, 0, z.dv * z.hmax}, c.qt));
    KORVANE_TRY(ctx.bind_output(node, 0, y));
  }
  if (node.has_output(1)) {
    // s holds just the latest state. With a window the full past window must be passed on, or a
    // zero window when there was no past.
    mx::array p = s;
    if (z.window > 0) {
      if (c.past) {
        p = *c.past;
      } else {
        KORVANE_ASSIGN(p, ctx.zeros(window_shape(z), c.ct));
      }
    }
    KORVANE_ASSIGN(p, ctx.contiguous(p));
    KORVANE_TRY(ctx.bind_output(node, 1, p));
  }
  return success();
}

// The heads [B, H, T, D] in the state dtype: scaled queries, keys and values
// repeated to kv_num_heads; decay and beta as the rule reads them.
struct Heads {
  mx::array qs, k, v;
  std::optional<mx::array> gate;  // [B, Hkv, T] per head, else [B, Hkv, T, Dk]
  std::optional<mx::array> beta;  // [B, Hkv, T]
  bool per_head;
};

Result<Heads> split_la_heads(TranslationContext& ctx, const NodeDesc& node, const LaCall& c) {
  const Sizes& z = c.z;
  KORVANE_ASSIGN(auto qc, ctx.astype(c.query, c.ct));
  KORVANE_ASSIGN(auto kc, ctx.astype(c.key, c.ct));
  KORVANE_ASSIGN(auto vc, ctx.astype(c.value, c.ct));
  KORVANE_ASSIGN(auto q, split_heads(ctx, qc, z.hq, z.dk));
  // Fewer query heads than state heads are repeated here. In the opposite case the queries stay as
  // they are and recurrent_step repeats the state for reading.
  if (z.hq < z.hkv) {
    KORVANE_ASSIGN(q, repeat_axis(ctx, q, z.hkv / z.hq));
  }
  KORVANE_ASSIGN(auto k, split_heads(ctx, kc, z.hk, z.dk));
  KORVANE_ASSIGN(k, repeat_axis(ctx, k, z.hkv / z.hk));
  KORVANE_ASSIGN(auto v, split_heads(ctx, vc, z.hkv, z.dv));
  KORVANE_ASSIGN(auto sc, ctx.scalar_as(c.scale, c.ct));
  // Scaling the queries alone affects the output but leaves the keys that write and correct the
  // state unscaled.
  KORVANE_ASSIGN(auto qs, ctx.mul(q, sc));

  std::optional<mx::array> gate;
  bool per_head = false;
  if (rule_uses_decay(c.rule)) {
    KORVANE_ASSIGN(auto d, ctx.input(node, 4));
    KORVANE_ASSIGN(d, ctx.astype(d, c.ct));
    // A last extent of kv_num_heads means one gate per head; otherwise the gate is split into one
    // value per head and key channel. With dk = 1 both layouts have the same size, and the
    // per-head path taken then gives the same factors.
    if (d.ndim() == 3 && d.shape(2) == z.hkv) {
      per_head = true;
      KORVANE_ASSIGN(gate, ctx.transpose(d, {0, 2, 1}));
    } else {
      KORVANE_ASSIGN(gate, split_heads(ctx, d, z.hkv, z.dk));
    }
  }
  std::optional<mx::array> beta;
  if (rule_uses_beta(c.rule)) {
    KORVANE_ASSIGN(auto bt, ctx.input(node, 5));
    KORVANE_ASSIGN(bt, ctx.astype(bt, c.ct));
    if (bt.ndim() != 3 || (bt.shape(2) != 1 && bt.shape(2) != z.hkv)) {
      return fail("MLX: LinearAttention beta must be [B, T, 1] or [B, T, kv_num_heads]");
    }
    KORVANE_ASSIGN(bt, ctx.transpose(bt, {0, 2, 1}));
    // A shared beta is copied to the state heads, so later code can rely on [B, Hkv, T].
    if (bt.shape(1) == 1 && z.hkv > 1) {
      KORVANE_ASSIGN(bt, repeat_axis(ctx, bt, z.hkv));
    }
    beta = bt;
  }
  return Heads{qs, k, v, gate, beta, per_head};
}

// Step t: decays and updates the state s, returns the output [B, 1, Dv * Hmax].
Result<mx::array> recurrent_step(TranslationContext& ctx, const Heads& hd, const Sizes& z,
                                 int32_t t, mx::array& s) {
  // Decay comes first, so the delta correction and the new outer product both see the decayed
  // state. The gate is an exponent: 0 keeps the state and negative values shrink it. A per-channel
  // gate scales the state's rows, one per key channel.
  if (hd.gate) {
    if (hd.per_head) {
      KORVANE_ASSIGN(auto gt, time_slab2(ctx, *hd.gate, t));
      KORVANE_ASSIGN(gt, exp_(ctx, gt));
      KORVANE_ASSIGN(gt, ctx.reshape(gt, {z.b, z.hkv, 1, 1}));
      KORVANE_ASSIGN(s, ctx.mul(s, gt));
    } else {
      KORVANE_ASSIGN(auto gt, time_slab(ctx, *hd.gate, t));
      KORVANE_ASSIGN(gt, exp_(ctx, gt));
      KORVANE_ASSIGN(gt, ctx.expand_dims(gt, 3));
      KORVANE_ASSIGN(s, ctx.mul(s, gt));
    }
  }
  KORVANE_ASSIGN(auto kt, time_slab(ctx, hd.k, t));
  KORVANE_ASSIGN(auto vt, time_slab(ctx, hd.v, t));
  mx::array u = vt;
  // The delta rules write the error instead of the value: r is what the key reads from the state
  // now, and beta sets how much of v - r is added. With dk = dv = 1, s = 2, k = 1, v = 5 and beta
  // = 0.5, u is 1.5 and the state becomes 3.5.
  if (hd.beta) {
    KORVANE_ASSIGN(auto kr, ctx.expand_dims(kt, 2));
    KORVANE_ASSIGN(auto r, ctx.matmul(kr, s));
    KORVANE_ASSIGN(r, ctx.squeeze(r, 2));
    KORVANE_ASSIGN(auto diff, ctx.sub(vt, r));
    KORVANE_ASSIGN(auto bt, time_slab2(ctx, *hd.beta, t));
    KORVANE_ASSIGN(bt, ctx.expand_dims(bt, 2));
    KORVANE_ASSIGN(u, ctx.mul(diff, bt));
  }
  KORVANE_ASSIGN(auto kcol, ctx.expand_dims(kt, 3));
  KORVANE_ASSIGN(auto urow, ctx.expand_dims(u, 2));
  KORVANE_ASSIGN(auto outer, ctx.matmul(kcol, urow));
  // The caller's s is rebound to a new array here, and the query below reads this updated state.
  KORVANE_ASSIGN(s, ctx.add(s, outer));
  mx::array rd = s;
  // With 8 query heads and 2 state heads, state head 0 serves query heads 0 to 3 and head 1 serves
  // 4 to 7. Only the copy used for reading is repeated; s keeps its own head count.
  if (z.hkv < z.hq) {
    KORVANE_ASSIGN(rd, repeat_axis(ctx, s, z.hq / z.hkv));
  }
  KORVANE_ASSIGN(auto qt_, time_slab(ctx, hd.qs, t));
  KORVANE_ASSIGN(qt_, ctx.expand_dims(qt_, 2));
  KORVANE_ASSIGN(auto o, ctx.matmul(qt_, rd));
  // The product is [B, Hmax, 1, Dv]. Its time extent is 1, so heads and values can be merged by a
  // reshape without a transpose.
  return ctx.reshape(o, {z.b, 1, z.dv * z.hmax});
}

// present_state with a window: the kept states, oldest first, zeros ahead
// when fewer steps ran than the window holds.
Result<mx::array> window_state(TranslationContext& ctx, const LaCall& c,
                               const std::deque<mx::array>& kept) {
  const Sizes& z = c.z;
  // A window of 4 after 2 steps gets 2 zero states in front; after 4 or more steps there are none.
  // The kept states fill the rest, so the leading extent is the window length.
  int32_t lead = z.window - std::min(z.window, z.t);
  std::optional<mx::array> acc;
  if (lead >= 1) {
    KORVANE_ASSIGN(acc, ctx.zeros({lead, z.b, z.hkv, z.dk, z.dv}, c.ct));
  }
  for (const mx::array& st : kept) {
    KORVANE_ASSIGN(auto e, ctx.expand_dims(st, 0));
    if (acc) {
      KORVANE_ASSIGN(acc, ctx.concat2(*acc, e, 0));
    } else {
      acc = e;
    }
  }
  if (!acc) return fail("MLX LinearAttention state_window produced no states");
  return *acc;
}

}  // namespace

// Checks the call, finds the starting state, then runs the chunked route or the step loop. A call
// without steps returns before decay and beta are read.
Status linear_attention_op(TranslationContext& ctx, const NodeDesc& node) {
  KORVANE_ASSIGN(auto c, read_linear_attention(ctx, node));
  const Sizes& z = c.z;
  KORVANE_ASSIGN(auto s, initial_state(ctx, c));
  if (z.t == 0) return bind_no_steps(ctx, node, c, s);
  KORVANE_ASSIGN(auto hd, split_la_heads(ctx, node, c));

  // The chunked code uses a single head count, binds its output without a cast, takes one gate per
  // head and forms states at chunk ends only. That is why equal head counts, equal dtypes, a
  // per-head gate and no window are required. The rule test guarantees that gate and beta are set
  // when they are dereferenced.
  if (c.rule == "gated_delta" && z.window == 0 && c.ct == c.qt && z.hk == z.hkv && z.hkv == z.hq &&
      hd.per_head && z.t > kChunk) {
    ctx.mark_composed("chunked gated delta rule");
    return linear_attention_chunked(ctx, node, hd.qs, hd.k, hd.v, *hd.gate, *hd.beta, s, z, c.ct);
  }

  std::deque<mx::array> kept;
  std::vector<mx::array> outs;
  for (int32_t t = 0; t < z.t; ++t) {
    KORVANE_ASSIGN(auto o, recurrent_step(ctx, hd, z, t, s));
    if (z.window > 0) {
      // Dropping the oldest entry before adding keeps at most z.window states, in time order as
      // window_state expects.
      if (static_cast<int32_t>(kept.size()) == z.window) kept.pop_front();
      kept.push_back(s);
    }
    outs.push_back(o);
  }
  // Each step gave [B, 1, Dv * Hmax], so joining along axis 1 restores the time axis. The result
  // is cast back when the state's dtype differs from the query's.
  if (node.has_output(0)) {
    KORVANE_ASSIGN(auto y,
                   ctx.emit([&](const mx::Stream& st) { return mx::concatenate(outs, 1, st); }));
    KORVANE_ASSIGN(y, ctx.contiguous(y));
    if (y.dtype() != c.qt) {
      KORVANE_ASSIGN(y, ctx.astype(y, c.qt));
    }
    KORVANE_TRY(ctx.bind_output(node, 0, y));
  }
  if (node.has_output(1)) {
    mx::array p = s;
    if (z.window > 0) {
      KORVANE_ASSIGN(p, window_state(ctx, c, kept));
    }
    KORVANE_ASSIGN(p, ctx.contiguous(p));
    KORVANE_TRY(ctx.bind_output(node, 1, p));
  }
  return success();
}

}  // namespace korvane_ep::ssm

// ONNX Attention: the fused kernel for the plain forms, composed products for
// softcap, windows, valid key lengths, softmax precision and the QK output.

#include "ops/attention/onnx_attention.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "bindings/element_types.h"
#include "engine/context.h"
#include "engine/index_safety.h"
#include "engine/plan.h"
#include "ops/attention/attention.h"
#include "ops/attention/sdpa.h"
#include "ops/kernels/attention.h"

namespace korvane_ep::attention {

namespace {

// Input positions. The first three match those of MultiHeadAttention, whose claim also calls
// check_qkv_float.
enum : size_t { kQ = 0, kK, kV, kMask, kPastK, kPastV, kNonpad };
enum : size_t { kY = 0, kPresentK, kPresentV, kQk };

// A negative dimension stands for one that is not known until run time.
bool known(int64_t d) { return d >= 0; }

// Both sides known and different.
bool differ(int64_t a, int64_t b) { return known(a) && known(b) && a != b; }

// Looks at the element type only; attention_mask_is_broadcastable tests the shape. An absent mask
// passes, while a present one without type info fails.
bool check_mask(const NodeView& node) {
  if (!node.input_present(kMask)) return true;
  auto m = node.input_info(kMask);
  if (!m) return false;
  switch (m->elem_type) {
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT:
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_BOOL:
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16:
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_BFLOAT16:
      return true;
    default:
      return false;
  }
}

// Missing info on either side counts as a mismatch.
bool pair_typed(const std::optional<TensorInfo>& a, const std::optional<TensorInfo>& b, int32_t ta,
                int32_t tb) {
  return a && b && a->elem_type == ta && b->elem_type == tb;
}

// Past inputs come as a pair and so do present outputs, but one pair does not require the other: a
// first step may ask for present without having a past. Keys carry T1 and values T2.
bool check_kv_cache(const NodeView& node, int32_t t1, int32_t t2) {
  bool pk = node.input_present(kPastK), pv = node.input_present(kPastV);
  if (pk != pv) return false;
  if (pk && !pair_typed(node.input_info(kPastK), node.input_info(kPastV), t1, t2)) return false;
  bool ok_ = node.output_present(kPresentK), ov = node.output_present(kPresentV);
  if (ok_ != ov) return false;
  if (ok_ && !pair_typed(node.output_info(kPresentK), node.output_info(kPresentV), t1, t2)) {
    return false;
  }
  return true;
}

// An absent attribute is fine and leaves the softmax in the type of Q. The names accepted here are
// the cases softmax_type can map.
bool supported_softmax_precision(const NodeView& node) {
  if (!node.has_attr("softmax_precision")) return true;
  int64_t p = node.int_attr("softmax_precision", 0);
  return p == ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT || p == ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16 ||
         p == ONNX_TENSOR_ELEMENT_DATA_TYPE_BFLOAT16;
}

// Compares dimensions from the right, as broadcasting does, and skips unknown ones. From version
// 25 the last mask dimension may also be shorter than the key length: a [5,8] mask against
// [2,4,5,10] passes there and fails before. The translation fills the missing columns.
bool attention_mask_is_broadcastable(const NodeView& node, const std::vector<int64_t>& target) {
  auto m = node.input_info(kMask);
  if (!m) return !node.input_present(kMask);
  const auto& ms = m->shape;
  // Scores have rank 4; the bound also keeps the index into target from running below zero.
  if (ms.size() > 4) return false;
  bool short_last_ok = node.since_version() >= 25;
  for (size_t i = 0; i < ms.size(); ++i) {
    int64_t l = ms[ms.size() - 1 - i];
    int64_t t = target[target.size() - 1 - i];
    bool compatible = l == 1 || l == t || !known(l) || !known(t);
    if (!compatible && i == 0 && short_last_ok &&
        static_cast<uint64_t>(l) < static_cast<uint64_t>(t)) {
      compatible = true;
    }
    if (!compatible) return false;
  }
  return true;
}

// The common description that rank-3 and rank-4 inputs are reduced to, so later checks need not
// know the rank. Batch and sequence entries may be negative when unknown.
struct Layout {
  int64_t batch, q_heads, kv_heads, q_seq, kv_seq;
};

// Unknown batch sizes pass, because differ reports only two known values that disagree.
std::optional<ClaimDecision> batch_decline(const std::vector<int64_t>& q,
                                           const std::vector<int64_t>& k,
                                           const std::vector<int64_t>& v) {
  if (differ(q[0], k[0])) return decline("Q and K batch dimensions must match");
  if (differ(q[0], v[0])) return decline("Q and V batch dimensions must match");
  return std::nullopt;
}

// Rank 3 is [batch,sequence,hidden], so head counts come from attributes and head sizes by
// division. The hidden sizes must be static for that, and out is written only on success.
std::optional<ClaimDecision> layout_3d(const NodeView& node, const std::vector<int64_t>& q,
                                       const std::vector<int64_t>& k, const std::vector<int64_t>& v,
                                       Layout& out) {
  int64_t hq = node.int_attr("q_num_heads", 0);
  int64_t hkv = node.int_attr("kv_num_heads", 0);
  if (hq < 1 || hkv < 1) {
    return decline(
        fmt::format("q_num_heads and kv_num_heads must be positive, got {} and {}", hq, hkv));
  }
  if (q[2] <= 0 || q[0] == 0) {
    return decline(fmt::format(
        "Q hidden dimension must be static and positive (batch/seq may be dynamic), got shape {}",
        format_shape(q)));
  }
  if (k[2] <= 0 || v[2] <= 0) {
    return decline(
        fmt::format("K and V hidden dimensions must be static and positive, got {} and {}",
                    format_shape(k), format_shape(v)));
  }
  if (q[2] % hq != 0 || k[2] % hkv != 0 || v[2] % hkv != 0) {
    return decline(
        fmt::format("hidden dimensions Q/K/V ({}/{}/{}) must divide evenly by head counts {}/{}",
                    q[2], k[2], v[2], hq, hkv));
  }
  if (auto d = batch_decline(q, k, v)) return d;
  // Q is multiplied by transposed K, so their head sizes must agree even when the hidden sizes
  // differ: 512 over 8 query heads and 128 over 2 key heads both give 64. V may have another size.
  if (q[2] / hq != k[2] / hkv) return decline("Q and K head sizes must match");
  out = {q[0], hq, hkv, q[1], k[1]};
  return std::nullopt;
}

// Rank 4 is [batch,heads,sequence,head_size], so the head counts are read from the shapes. V
// shares the heads and length of K but not necessarily its head size.
std::optional<ClaimDecision> layout_4d(const NodeView& node, const std::vector<int64_t>& q,
                                       const std::vector<int64_t>& k, const std::vector<int64_t>& v,
                                       Layout& out) {
  if (q[1] < 1 || k[1] < 1) {
    return decline(
        fmt::format("Q and K head dimensions must be positive, got {} and {}", q[1], k[1]));
  }
  if (auto d = batch_decline(q, k, v)) return d;
  if (q[3] < 1 || q[3] != k[3]) return decline("Q and K head sizes must match and be positive");
  if (k[1] != v[1] || k[2] != v[2])
    return decline("K and V head and sequence dimensions must match");
  if (node.since_version() >= 25 &&
      (node.has_attr("q_num_heads") || node.has_attr("kv_num_heads"))) {
    return decline("q_num_heads and kv_num_heads must be absent for rank-4 inputs");
  }
  out = {q[0], q[1], k[1], q[2], k[2]};
  return std::nullopt;
}

std::optional<ClaimDecision> qk_output_decline(const NodeView& node, int32_t t1,
                                               const std::vector<int64_t>& want) {
  if (!node.output_present(kQk)) return std::nullopt;
  auto o = node.output_info(kQk);
  if (!o) return decline("qk_matmul_output lacks tensor type/shape info");
  bool ok = o->elem_type == t1 && o->shape.size() == 4;
  // The test of ok in the loop condition keeps shape[i] from being read when the rank is not 4.
  for (size_t i = 0; ok && i < 4; ++i) ok = !differ(o->shape[i], want[i]);
  if (!ok)
    return decline("qk_matmul_output must be T1 [batch,q_heads,q_sequence,total_kv_sequence]");
  return std::nullopt;
}

}  // namespace

// Reports T1 from Q and T2 from V, and accepts when K and output 0 also have T1 and both are float
// types MLX handles. An early return hands back the default result, so callers must test accepted
// before using the types.
QkvTypes check_qkv_float(const NodeView& node) {
  QkvTypes r;
  if (node.num_inputs() < 3 || node.num_outputs() < 1) return r;
  for (size_t i : {kQ, kK, kV}) {
    if (!node.input_present(i)) return r;
  }
  auto q = node.input_info(kQ), k = node.input_info(kK), v = node.input_info(kV);
  auto y = node.output_info(kY);
  if (!q || !k || !v || !y) return r;
  r.t1 = q->elem_type;
  r.t2 = v->elem_type;
  r.accepted =
      is_mlx_float(r.t1) && k->elem_type == r.t1 && y->elem_type == r.t1 && is_mlx_float(r.t2);
  return r;
}

// Checks run from types to layout to the optional inputs, since later ones build on earlier
// results: the score shape needs the layout, and the mask and QK checks need the score shape.
ClaimDecision attention_claim(const NodeView& node) {
  QkvTypes types = check_qkv_float(node);
  if (!types.accepted) {
    return decline("Q/K/output must use one MLX float T1 and V must use an MLX float T2");
  }
  auto v = node.input_info(kV);
  if (!v) return decline(kVInfo);
  auto q = node.input_info(kQ);
  if (!q) return decline(kQInfo);
  auto k = node.input_info(kK);
  if (!k) return decline(kKInfo);
  const auto &qs = q->shape, &ks = k->shape, &vs = v->shape;

  Layout lay{};
  if (qs.size() == 3 || qs.size() == 4) {
    if (ks.size() != qs.size() || vs.size() != qs.size()) {
      return decline(fmt::format("Q, K, and V must have equal rank, got {}, {}, {}", qs.size(),
                                 ks.size(), vs.size()));
    }
    auto d = qs.size() == 3 ? layout_3d(node, qs, ks, vs, lay) : layout_4d(node, qs, ks, vs, lay);
    if (d) return *d;
  } else {
    return decline(fmt::format("Q must have rank 3 or 4, got rank {}", qs.size()));
  }
  // Each key head serves a whole group of query heads, so 8 over 2 works and 8 over 3 does not.
  // Both layout functions have ensured a count of at least 1, so the remainder never divides by
  // zero.
  if (lay.q_heads % lay.kv_heads != 0) {
    return decline(fmt::format("Q head count {} must be a multiple of KV head count {}",
                               lay.q_heads, lay.kv_heads));
  }
  if (!check_mask(node)) return decline("attention mask must be bool or an MLX float dtype");

  int64_t total_kv = lay.kv_seq;
  if (node.input_present(kPastK)) {
    // Keys seen by the scores are past plus new: 10 cached and 1 new give 11. If either length is
    // unknown the total becomes -1, which the checks below treat as matching anything.
    auto p = node.input_info(kPastK);
    total_kv = (p && p->shape.size() == 4 && known(p->shape[2]) && known(lay.kv_seq))
                   ? p->shape[2] + lay.kv_seq
                   : -1;
  }
  std::vector<int64_t> scores = {lay.batch, lay.q_heads, lay.q_seq, total_kv};
  if (!attention_mask_is_broadcastable(node, scores)) {
    return decline(
        "attention mask must be broadcastable to [batch,q_heads,q_sequence,total_kv_sequence] "
        "(short final dimensions are not representable without MLX Pad)");
  }
  if (!check_kv_cache(node, types.t1, types.t2)) {
    return decline("past/present K/V must be paired and use their respective T1/T2 dtypes");
  }
  if (node.input_present(kNonpad)) {
    // With valid lengths given, query positions are counted back from the end of each batch entry,
    // while a cache counts them forward from the past length. The two schemes are kept apart here.
    if (node.input_present(kPastK) || node.output_present(kPresentK)) {
      return decline("nonpad_kv_seqlen cannot be combined with past or present cache tensors");
    }
    auto n = node.input_info(kNonpad);
    if (!n) return decline("nonpad_kv_seqlen lacks tensor type/shape info");
    if (n->elem_type != ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64 || n->shape.size() != 1 ||
        differ(n->shape[0], lay.batch)) {
      return decline("nonpad_kv_seqlen must be int64 [batch]");
    }
  }
  if (!supported_softmax_precision(node)) {
    return decline(
        "softmax_precision must be an MLX GPU float type (FLOAT=1, FLOAT16=10, or BFLOAT16=16); "
        "DOUBLE=11 is unsupported");
  }
  for (const char* w : {"left_window_size", "right_window_size"}) {
    // -1 switches a window off, while 0 is a real window that reaches no further than the query's
    // own position on that side.
    if (node.int_attr(w, -1) < -1) return decline(fmt::format("{} must be -1 or nonnegative", w));
  }
  if (auto d = qk_output_decline(node, types.t1, scores)) return *d;
  return ClaimDecision::claim();
}

// A node is compilable only if it would take the fused kernel. The conditions mirror those of
// fast_path, so a change to one belongs in the other. The claim is run first, which rules out
// declined nodes.
ShapeSafety attention_compile_shape_safety(const NodeView& node) {
  static constexpr const char* kEager =
      "Attention v24/v25 logits or dynamic mask form uses composed MLX operations and is "
      "eager-only";
  if (attention_claim(node).declined()) return ShapeSafety::not_compilable(kEager);
  auto tq = dtype_of(node, kQ), tv = dtype_of(node, kV);
  bool fused = node.since_version() <= 24 && !node.input_present(kNonpad) &&
               !node.output_present(kQk) && node.float_attr("softcap", 0.0f) == 0.0f &&
               node.int_attr("left_window_size", -1) < 0 &&
               node.int_attr("right_window_size", -1) < 0 && !node.has_attr("softmax_precision") &&
               !(tq && tv && *tq != *tv);
  return fused ? ShapeSafety::safe() : ShapeSafety::not_compilable(kEager);
}

// ---- Translation ----------------------------------------------------------------

namespace {

// The mask value for a blocked key: added to a finite score it gives minus infinity, and the
// softmax turns that into weight 0.
float neg_inf() { return -std::numeric_limits<float>::infinity(); }

// Folds the causal rule and the optional user mask into one additive mask. A key blocked by either
// stays blocked, because minus infinity survives the sum. kv_len counts cached and new keys
// together, and offset is the cached part.
Result<mx::array> combined_causal_mask(TranslationContext& ctx, int32_t q_len, int32_t kv_len,
                                       int32_t offset, mx::Dtype dt, bool has_mask,
                                       const std::optional<mx::array>& mask) {
  KORVANE_ASSIGN(auto c, causal_mask_topleft(ctx, q_len, kv_len, offset, dt));
  if (!has_mask || !mask) return c;
  KORVANE_ASSIGN(auto m, mask_as_additive(ctx, *mask, dt));
  // One new row at the end sees every column: the causal part is all zeros.
  if (q_len == 1 && kv_len == offset + 1) return m;
  return ctx.add(c, m);
}

// Brings a mask of any broadcastable shape to [b,hq,sq,total_kv]. With a last dimension of 8 and
// 10 keys, the first 8 columns are copied from the mask and 2 blocked ones are appended.
Result<mx::array> attention_mask_to_score_shape(TranslationContext& ctx, const mx::array& mask,
                                                int32_t b, int32_t hq, int32_t sq, int32_t total_kv,
                                                mx::Dtype dt) {
  KORVANE_ASSIGN(auto a, mask_as_additive(ctx, mask, dt));
  // A scalar mask has no last axis to read, so it is taken to cover every key.
  int32_t l = a.ndim() == 0 ? total_kv : a.shape(-1);
  // A longer mask would make the padding width below negative.
  if (l > total_kv) {
    return fail(fmt::format(
        "Attention: attn_mask key dimension {} exceeds total key sequence length {}", l, total_kv));
  }
  mx::Shape to = {b, hq, sq, l};
  KORVANE_ASSIGN(auto full,
                 ctx.emit([&](const mx::Stream& s) { return mx::broadcast_to(a, to, s); }));
  if (l == total_kv) return full;
  // Keys past the mask's last column are masked.
  KORVANE_ASSIGN(auto z, ctx.zeros({b, hq, sq, total_kv - l}, dt));
  // Adding the scalar to a zero block yields a block filled with minus infinity in the mask dtype.
  KORVANE_ASSIGN(auto ninf, ctx.scalar_as(neg_inf(), dt));
  KORVANE_ASSIGN(auto pad, ctx.add(z, ninf));
  return ctx.concat2(full, pad, 3);
}

// Builds one additive mask from the causal rule, the windows, the valid lengths and the user mask.
// It compares key columns with query positions, ANDs the conditions as booleans, and converts to
// additive form once at the end.
Result<std::optional<mx::array>> attention_overlay_mask(TranslationContext& ctx,
                                                        const NodeDesc& node, int32_t b, int32_t sq,
                                                        int32_t total_kv, int32_t past,
                                                        mx::Dtype dt, bool has_mask,
                                                        const std::optional<mx::array>& mask) {
  bool causal = attr_int(node, "is_causal", 0) != 0;
  int64_t left = attr_int(node, "left_window_size", -1);
  int64_t right = attr_int(node, "right_window_size", -1);
  bool nonpad = node.has_input(kNonpad);
  // With no positional rule the user mask is enough. An empty result tells the caller that nothing
  // is masked, so it can skip the addition and the repair of blocked rows.
  if (left < 0 && right < 0 && !causal && !nonpad) {
    if (!has_mask || !mask) return std::optional<mx::array>();
    KORVANE_ASSIGN(auto m, mask_as_additive(ctx, *mask, dt));
    return std::optional<mx::array>(m);
  }
  KORVANE_ASSIGN(auto c, ctx.arange(0, total_kv, 1, mx::int32));
  // Columns are [1,1,1,total_kv] and rows [1,1,sq,1], so comparing them broadcasts to one entry
  // per query and key pair.
  KORVANE_ASSIGN(auto cols, ctx.reshape(c, {1, 1, 1, total_kv}));
  KORVANE_ASSIGN(auto r, ctx.arange(0, sq, 1, mx::int32));
  KORVANE_ASSIGN(auto rows, ctx.reshape(r, {1, 1, sq, 1}));
  // Position of each query on the key axis. Causal and window tests compare against this, not the
  // row number.
  mx::array qpos = rows;
  std::optional<mx::array> lens;
  if (nonpad) {
    KORVANE_ASSIGN(auto n, ctx.input(node, kNonpad));
    // Checked and clamped in 64 bits before the narrowing: a wide length never
    // wraps into range.
    KORVANE_TRY(index_safety::require_in_range(ctx, n, 0, total_kv, "nonpad_kv_seqlen"));
    KORVANE_ASSIGN(auto n32, index_safety::clamp_lengths(ctx, n, total_kv));
    KORVANE_ASSIGN(auto nb, ctx.reshape(n32, {b, 1, 1, 1}));
    lens = nb;
    // The queries are the last sq valid positions of each batch entry.
    KORVANE_ASSIGN(auto first, ctx.sub(nb, ctx.scalar_i32(sq)));
    KORVANE_ASSIGN(qpos, ctx.add(rows, first));
  } else if (past != 0) {
    // After 10 cached rows, query row 0 sits at position 10.
    KORVANE_ASSIGN(qpos, ctx.add(rows, ctx.scalar_i32(past)));
  }
  // Without the causal rule, comparing the columns with themselves gives an all-true start that
  // the later conditions narrow.
  KORVANE_ASSIGN(auto allowed,
                 causal ? ctx.less_equal(cols, qpos) : ctx.binary(mx::equal, cols, cols));
  // The window attributes are 64-bit and the positions 32-bit. Taking the minimum first keeps the
  // cast in range: a window of 5000000000 over 10 keys becomes 10.
  auto clip = [&](int64_t w) { return static_cast<int32_t>(std::min<int64_t>(w, total_kv)); };
  // Lower edge, inclusive: a query at position 10 with a left window of 3 sees columns from 7 on.
  if (left >= 0) {
    KORVANE_ASSIGN(auto lo, ctx.sub(qpos, ctx.scalar_i32(clip(left))));
    KORVANE_ASSIGN(auto in, ctx.less_equal(lo, cols));
    KORVANE_ASSIGN(allowed, ctx.binary(mx::logical_and, allowed, in));
  }
  // Upper edge, inclusive. When causal is also set, the stricter of the two limits wins because of
  // the AND.
  if (right >= 0) {
    KORVANE_ASSIGN(auto hi, ctx.add(qpos, ctx.scalar_i32(clip(right))));
    KORVANE_ASSIGN(auto in, ctx.less_equal(cols, hi));
    KORVANE_ASSIGN(allowed, ctx.binary(mx::logical_and, allowed, in));
  }
  // Strictly less: a length of 7 leaves columns 0 to 6. This differs per batch entry, so the mask
  // gains a real batch axis here.
  if (lens) {
    KORVANE_ASSIGN(auto in, ctx.binary(mx::less, cols, *lens));
    KORVANE_ASSIGN(allowed, ctx.binary(mx::logical_and, allowed, in));
  }
  KORVANE_ASSIGN(auto result, additive_from_allowed(ctx, allowed, dt));
  if (has_mask && mask) {
    KORVANE_ASSIGN(auto m, mask_as_additive(ctx, *mask, dt));
    // Both masks are additive, so the sum blocks what either one blocks and keeps finite user
    // biases elsewhere.
    KORVANE_ASSIGN(result, ctx.add(result, m));
  }
  return std::optional<mx::array>(result);
}

// Repeats each key or value head rep times next to itself, through an inserted axis that is
// broadcast and folded back. With 2 heads and rep = 4 the order is 0,0,0,0,1,1,1,1, so query heads
// 0 to 3 share head 0.
Result<mx::array> gqa_repeat_heads_batched(TranslationContext& ctx, const mx::array& x, int32_t b,
                                           int32_t hkv, int32_t rep, int32_t s, int32_t d) {
  if (rep == 1) return x;
  KORVANE_ASSIGN(auto r, ctx.reshape(x, {b, hkv, 1, s, d}));
  mx::Shape to = {b, hkv, rep, s, d};
  KORVANE_ASSIGN(auto wide,
                 ctx.emit([&](const mx::Stream& st) { return mx::broadcast_to(r, to, st); }));
  return ctx.reshape(wide, {b, hkv * rep, s, d});
}

// Runs the softmax over the key axis in the compute type and casts the result back, so a wider
// precision can be used without changing the type of what follows.
Result<mx::array> attention_softmax(TranslationContext& ctx, const mx::array& x, mx::Dtype compute,
                                    mx::Dtype result) {
  KORVANE_ASSIGN(auto c, ctx.astype(x, compute));
  KORVANE_ASSIGN(auto p,
                 ctx.emit([&](const mx::Stream& s) { return mx::softmax(c, 3, false, s); }));
  return ctx.astype(p, result);
}

// Only types the claim lets through are mapped; with no attribute the fallback, the type of Q, is
// used.
mx::Dtype softmax_type(const NodeDesc& node, mx::Dtype fallback) {
  switch (node.int_attr("softmax_precision", 0)) {
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT:
      return mx::float32;
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_BFLOAT16:
      return mx::bfloat16;
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16:
      return mx::float16;
    default:
      return fallback;
  }
}

// d is the head size shared by Q and K, and dv that of V, which may differ. hq must be a multiple
// of hkv.
struct Heads {
  int32_t b, hq, hkv, sq, d, dv;
};

// True when the fused kernel can express the node. The QK output rules it out because the kernel
// returns only the final product, and a V of another type because the composed path casts
// explicitly.
bool fast_path(const NodeDesc& node, const mx::array& q, const mx::array& v) {
  return !node.has_input(kNonpad) && node.since_version <= 24 &&
         node.float_attr("softcap", 0.0f) == 0.0f && !node.has_output(kQk) &&
         attr_int(node, "left_window_size", -1) < 0 &&
         attr_int(node, "right_window_size", -1) < 0 &&
         node.int_attrs.count("softmax_precision") == 0 && v.dtype() == q.dtype();
}

// Q [B, Hq, Sq, D] with keys and values of total_kv rows: scores, masks,
// softmax and the product with V; binds the QK output.
Result<mx::array> composed_attention(TranslationContext& ctx, const NodeDesc& node, const Heads& h,
                                     const mx::array& q, const mx::array& k, const mx::array& v,
                                     float scale, int32_t past, bool has_mask,
                                     const std::optional<mx::array>& mask) {
  mx::Dtype t = q.dtype();
  int32_t total_kv = k.shape(2);
  // Exact, since attention_op has already rejected a query head count that is not a multiple of
  // the key head count.
  int32_t rep = h.hq / h.hkv;
  KORVANE_ASSIGN(auto kr, gqa_repeat_heads_batched(ctx, k, h.b, h.hkv, rep, total_kv, h.d));
  KORVANE_ASSIGN(auto kt, ctx.transpose(kr, {0, 1, 3, 2}));
  mx::array raw = q;
  // The square root needs a positive scale: 0.25 puts 0.5 on each side. A zero or negative scale
  // multiplies the finished product instead, as its root would be useless or NaN.
  if (scale > 0.0f) {
    // Both factors carry sqrt(scale), which keeps the product in range.
    KORVANE_ASSIGN(auto s, ctx.scalar_as(std::sqrt(scale), t));
    KORVANE_ASSIGN(auto qs, ctx.mul(q, s));
    KORVANE_ASSIGN(auto ks, ctx.mul(kt, s));
    KORVANE_ASSIGN(raw, ctx.matmul(qs, ks));
  } else {
    KORVANE_ASSIGN(auto s, ctx.scalar_as(scale, t));
    KORVANE_ASSIGN(auto prod, ctx.matmul(q, kt));
    KORVANE_ASSIGN(raw, ctx.mul(prod, s));
  }
  mx::array capped = raw;
  float softcap = node.float_attr("softcap", 0.0f);
  // Computes softcap * tanh(score / softcap), which bounds the size of a score: with softcap 50, a
  // score of 100 becomes about 48.2. It must precede the mask, or a blocked key would come back as
  // a finite -50 and regain weight. Zero means off and never reaches the division.
  if (softcap != 0.0f) {
    KORVANE_ASSIGN(auto c, ctx.scalar_as(softcap, t));
    KORVANE_ASSIGN(auto div, ctx.binary(mx::divide, raw, c));
    KORVANE_ASSIGN(auto th, ctx.unary(mx::tanh, div));
    KORVANE_ASSIGN(capped, ctx.mul(th, c));
  }
  std::optional<mx::array> shaped;
  // Done before the overlay is built, so that a short mask already has total_kv columns when it is
  // added to the positional one.
  if (has_mask && mask) {
    KORVANE_ASSIGN(auto m, attention_mask_to_score_shape(ctx, *mask, h.b, h.hq, h.sq, total_kv, t));
    shaped = m;
  }
  KORVANE_ASSIGN(auto overlay,
                 attention_overlay_mask(ctx, node, h.b, h.sq, total_kv, past, t, has_mask, shaped));
  mx::array masked = capped;
  std::optional<mx::array> bm;
  if (overlay) {
    // Expanded to the full score shape because the overlay may have size 1 on the batch or head
    // axis, and the row test below needs one result per head and query.
    mx::Shape to = {h.b, h.hq, h.sq, total_kv};
    KORVANE_ASSIGN(auto full, ctx.emit([&](const mx::Stream& s) {
      return mx::broadcast_to(*overlay, to, s);
    }));
    bm = full;
    KORVANE_ASSIGN(masked, ctx.add(capped, full));
  }
  KORVANE_ASSIGN(auto probs, attention_softmax(ctx, masked, softmax_type(node, t), t));
  // A softmax over a row of minus infinities divides zero by zero and gives NaN, which would
  // spread through the product with V. The maximum of a mask row is minus infinity only if every
  // key is blocked, and the kept axis lets the [b,hq,sq,1] result broadcast over probs.
  if (bm) {
    // A query row that sees no key yields zeros.
    KORVANE_ASSIGN(auto rowmax,
                   ctx.emit([&](const mx::Stream& s) { return mx::max(*bm, 3, true, s); }));
    KORVANE_ASSIGN(auto ninf, ctx.scalar_as(neg_inf(), t));
    KORVANE_ASSIGN(auto dead, ctx.binary(mx::equal, rowmax, ninf));
    KORVANE_ASSIGN(auto zero, ctx.scalar_as(0.0f, t));
    // Replaced before the output binding and the product with V, so both see zeros.
    KORVANE_ASSIGN(probs, ctx.where_(dead, zero, probs));
  }
  if (node.has_output(kQk)) {
    int64_t mode = attr_int(node, "qk_matmul_output_mode", 0);
    // Mode 3 exposes the probabilities, 2 the masked scores, 1 the capped scores, and any other
    // value the raw scaled scores. Stages that did not apply equal the one before: without a
    // softcap, mode 1 equals mode 0.
    const mx::array& stage = mode == 3 ? probs : mode == 2 ? masked : mode == 1 ? capped : raw;
    KORVANE_TRY(ctx.bind_output(node, kQk, stage));
  }
  KORVANE_ASSIGN(auto vr, gqa_repeat_heads_batched(ctx, v, h.b, h.hkv, rep, total_kv, h.dv));
  // Weights take the type of V for the product, and the result returns to the type of Q, which
  // output 0 shares.
  KORVANE_ASSIGN(auto pv, ctx.astype(probs, v.dtype()));
  KORVANE_ASSIGN(auto out, ctx.matmul(pv, vr));
  return ctx.astype(out, t);
}

}  // namespace

// Brings both ranks to [batch,heads,sequence,size], prepends the cache, then picks the fused
// kernel or the composed form. Rank-3 results are merged back at the end, and rank-4 results leave
// in head-major form.
Status attention_op(TranslationContext& ctx, const NodeDesc& node) {
  KORVANE_ASSIGN(auto qkv, input_qkv(ctx, node));
  auto [q, k, v] = qkv;
  int rank = q.ndim();
  if ((rank != 3 && rank != 4) || k.ndim() != q.ndim() || v.ndim() != q.ndim()) {
    return fail(fmt::format("MLX: Attention: Q, K and V must share rank 3 or 4, got {}, {}, {}",
                            q.ndim(), k.ndim(), v.ndim()));
  }
  Heads h{};
  h.b = q.shape(0);
  if (rank == 3) {
    KORVANE_ASSIGN(h.hq, positive_heads(node, "q_num_heads"));
    KORVANE_ASSIGN(h.hkv, positive_heads(node, "kv_num_heads"));
    h.sq = q.shape(1);
    h.d = q.shape(2) / h.hq;
    h.dv = v.shape(2) / h.hkv;
    KORVANE_ASSIGN(q, split_heads(ctx, q, h.b, h.sq, h.hq, h.d));
    // K is split by its own hidden size, since it has kv_num_heads and not the query head count.
    KORVANE_ASSIGN(k, split_heads(ctx, k, h.b, k.shape(1), h.hkv, k.shape(2) / h.hkv));
    KORVANE_ASSIGN(v, split_heads(ctx, v, h.b, v.shape(1), h.hkv, h.dv));
  } else {
    h.hq = q.shape(1);
    h.sq = q.shape(2);
    h.d = q.shape(3);
    h.hkv = k.shape(1);
    h.dv = v.shape(3);
  }
  // Checked again on the actual shapes, where rank-4 head counts come from the arrays. The test
  // against 1 must stand first to guard the remainder.
  if (h.hkv < 1 || h.hq % h.hkv != 0) {
    return fail(fmt::format("Attention: Q head count {} must be a multiple of KV head count {}",
                            h.hq, h.hkv));
  }
  // Must be read before the cache is joined, because the past length is derived from it below.
  int32_t new_kv = k.shape(2);
  if (node.has_input(kPastK) && node.has_input(kPastV)) {
    KORVANE_ASSIGN(auto pk, ctx.input(node, kPastK));
    KORVANE_ASSIGN(auto pv, ctx.input(node, kPastV));
    KORVANE_ASSIGN(k, ctx.concat2(pk, k, 2));
    KORVANE_ASSIGN(v, ctx.concat2(pv, v, 2));
  }
  float scale = attr_scale(node, h.d);
  bool causal = attr_int(node, "is_causal", 0) != 0;
  bool has_mask = node.has_input(kMask);
  std::optional<mx::array> mask;
  if (has_mask) {
    KORVANE_ASSIGN(auto m, ctx.input(node, kMask));
    mask = m;
  }
  int32_t total_kv = k.shape(2);
  // With 11 rows after the join and 1 new row, past is 10; without a cache it is 0. It tells the
  // masks where the queries start.
  int32_t past = total_kv - new_kv;

  mx::array out = q;
  if (fast_path(node, q, v)) {
    // Without the causal rule the user mask, if there is one, goes to the dispatcher as it is.
    if (!causal) {
      KORVANE_ASSIGN(out, sdpa_dispatch(ctx, q, k, v, false, has_mask, mask, scale, q.dtype()));
      if (has_mask) {
        KORVANE_ASSIGN(out, zero_masked_rows(ctx, out, *mask));
      }
    } else if (!has_mask && new_kv == h.sq && !ctx.in_compiled_trace() &&
               kernels::attention_serves(q, k, v, true, ctx.stream())) {
      // Query i sees keys up to past + i, the kernel's causal alignment: no
      // mask is built, and the provider's kernel runs over the intra-op pool.
      KORVANE_ASSIGN(out, sdpa_dispatch(ctx, q, k, v, true, false, std::nullopt, scale, q.dtype()));
    } else {
      // The general causal case: a user mask, a query count unlike the number of new keys, a
      // compiled trace, or arrays the provider's kernel does not serve. The causal rule then has
      // to be spelled out as an array.
      KORVANE_ASSIGN(auto m,
                     combined_causal_mask(ctx, h.sq, total_kv, past, q.dtype(), has_mask, mask));
      KORVANE_ASSIGN(out, sdpa(ctx, q, k, v, kArrayMask, m, scale));
      if (has_mask) {
        // Uses the combined mask, not the user's own, because a row can be fully blocked by the
        // two together: if the user mask blocks only key 0, query 0 without a past has nothing
        // left.
        KORVANE_ASSIGN(out, zero_masked_rows(ctx, out, m));
      }
    }
  } else {
    KORVANE_ASSIGN(out, composed_attention(ctx, node, h, q, k, v, scale, past, has_mask, mask));
  }
  if (rank == 3) {
    KORVANE_ASSIGN(out, merge_heads(ctx, out));
  }
  KORVANE_TRY(ctx.bind_output(node, kY, out));
  // These are the joined arrays with their original key head count; the repetition for grouped
  // heads works on separate arrays inside composed_attention and does not reach the cache.
  if (node.has_output(kPresentK)) KORVANE_TRY(ctx.bind_output(node, kPresentK, k));
  if (node.has_output(kPresentV)) KORVANE_TRY(ctx.bind_output(node, kPresentV, v));
  return success();
}

}  // namespace korvane_ep::attention

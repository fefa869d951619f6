// com.microsoft GroupQueryAttention: grouped-query causal attention over a
// key/value cache, with in-operator rotary embedding and QK norm.
//
// The cache follows ONNX Runtime's contract: seqlens_k[b] + 1 keys are valid
// for batch entry b after this step; its S new rows go to rows
// [seqlens_k[b] + 1 - S, seqlens_k[b] + 1) (rows [0, S) for the first prompt,
// S == total_sequence_length, where shorter entries are right-padded); the
// present outputs hold max(past capacity, total_sequence_length) rows, zero
// beyond each entry's valid rows.

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <tuple>
#include <vector>

#include "bindings/element_types.h"
#include "engine/context.h"
#include "engine/plan.h"
#include "ops/attention/attention.h"
#include "ops/attention/rotary.h"
#include "ops/attention/sdpa.h"
#include "ops/attention/step_trace.h"
#include "ops/kernels/attention.h"
#include "ops/kernels/kv_write.h"
#include "registry/claim_io.h"

namespace korvane_ep::attention {

namespace {

// Input slots in operator order. The values index the node's inputs directly, so the order must
// not change: kBias is 10, the number quoted in the attention_bias message, and kKNorm is 15,
// which makes 16 the largest input count the claim accepts.
enum : size_t {
  kQ = 0,
  kK,
  kV,
  kPastK,
  kPastV,
  kSeqlens,
  kTotal,
  kCos,
  kSin,
  kPositions,
  kBias,
  kHeadSink,
  kKScale,
  kVScale,
  kQNorm,
  kKNorm
};
// Output slots; kY is the one the claim requires, and the two present outputs may be left out when
// the cache does not slide.
enum : size_t { kY = 0, kPresentK, kPresentV };

// Returns an empty optional when the slot passes and a decline with its reason otherwise, so
// callers can chain checks with `if (auto d = ...) return d`. The other helpers that return an
// optional decision keep the same convention.
std::optional<ClaimDecision> typed_like(const NodeView& node, size_t i, int32_t t) {
  auto info = node.input_info(i);
  if (!info) return decline(fmt::format(kInputSlotLacksInfo, i));
  if (info->elem_type != t) {
    return decline(fmt::format("input {} must have output dtype {}, got {}", i, ort_dtype_name(t),
                               ort_dtype_name(info->elem_type)));
  }
  return std::nullopt;
}

std::optional<ClaimDecision> output_typed_like(const NodeView& node, size_t i, int32_t t) {
  auto info = node.output_info(i);
  if (!info) return decline(fmt::format("output {} lacks tensor type/shape info", i));
  if (info->elem_type != t) {
    return decline(fmt::format("output {} must have dtype {}, got {}", i, ort_dtype_name(t),
                               ort_dtype_name(info->elem_type)));
  }
  return std::nullopt;
}

std::optional<ClaimDecision> int32_input(const NodeView& node, size_t i) {
  auto info = node.input_info(i);
  if (!info) return decline(fmt::format(kInputSlotLacksInfo, i));
  if (info->elem_type != ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32) {
    return decline(
        fmt::format("input {} must have int32 dtype, got {}", i, ort_dtype_name(info->elem_type)));
  }
  return std::nullopt;
}

// A sliding-window cache needs a window within both caches, both present
// outputs and no attention bias.
std::optional<ClaimDecision> sliding_window_decline(const NodeView& node,
                                                    const InputPresent& present) {
  // The other checks apply to sliding caches alone. local_window_size without sliding_window_cache
  // is still accepted: linear_cache_step then applies it as a plain mask.
  if (node.int_attr("sliding_window_cache", 0) == 0) return std::nullopt;
  int64_t window = node.int_attr("local_window_size", -1);
  if (window < 1) return decline("sliding_window_cache=1 requires local_window_size > 0");
  if (present(kBias)) return decline("sliding_window_cache is incompatible with attention_bias");
  if (!node.output_present(kPresentK) || !node.output_present(kPresentV)) {
    return decline("sliding_window_cache requires present key/value outputs");
  }
  // The capacity is dimension 2 of the rank-4 past buffer. As window is at least 1 here, a zero or
  // negative dimension is declined as well. A window larger than the buffer could not be kept
  // resident between steps.
  for (size_t i : {kPastK, kPastV}) {
    auto c = node.input_info(i);
    if (!c || c->shape.size() != 4 || c->shape[2] < window) {
      return decline(
          i == kPastK ? "sliding-window key cache capacity must be at least local_window_size"
                      : "sliding-window value cache capacity must be at least local_window_size");
    }
  }
  return std::nullopt;
}

// Float operands and present outputs of the output's type t, int32 seqlens_k
// and total length, a rank-4 attention bias.
std::optional<ClaimDecision> operand_type_decline(const NodeView& node, int32_t t, bool packed,
                                                  bool rotary, const InputPresent& present) {
  // The packed form has no inputs 1 and 2, so only the packed tensor and the two caches are
  // type-checked there.
  std::vector<size_t> floats = packed ? std::vector<size_t>{kQ, kPastK, kPastV}
                                      : std::vector<size_t>{kQ, kK, kV, kPastK, kPastV};
  if (rotary) floats.insert(floats.end(), {kCos, kSin});
  if (present(kBias)) floats.push_back(kBias);
  if (present(kQNorm)) floats.insert(floats.end(), {kQNorm, kKNorm});
  for (size_t i : floats) {
    if (auto d = typed_like(node, i, t)) return d;
  }
  for (size_t o : {kPresentK, kPresentV}) {
    if (node.num_outputs() > o) {
      if (auto d = output_typed_like(node, o, t)) return d;
    }
  }
  for (size_t i : {kSeqlens, kTotal}) {
    if (auto d = int32_input(node, i)) return d;
  }
  if (present(kBias)) {
    // This dereference relies on the loop over floats above, which already declined a bias without
    // type information.
    auto b = node.input_info(kBias);
    if (b->shape.size() != 4) {
      return decline(
          fmt::format("attention_bias (input 10) must have rank 4, got rank {}", b->shape.size()));
    }
  }
  return std::nullopt;
}

// Head counts and sizes, and the inputs the lowering does not support.
std::optional<ClaimDecision> head_decline(const NodeView& node, bool packed, bool rotary,
                                          const InputPresent& present) {
  // A missing attribute reads as 0 and is declined by the same test. The divisibility rule lets
  // each key/value head serve a whole group of query heads: 8 query heads over 2 key/value heads
  // gives groups of 4.
  int64_t heads = node.int_attr("num_heads", 0), kv = node.int_attr("kv_num_heads", 0);
  if (heads < 1 || kv < 1 || heads % kv != 0) {
    return decline(
        fmt::format("num_heads ({}) must be a positive multiple of kv_num_heads ({})", heads, kv));
  }
  int64_t head = 0;
  if (packed) {
    // The input information is used without a null check here and for the norm weights below, so
    // operand_type_decline must have run first; it declines a node whose operands lack that
    // information.
    auto q = node.input_info(kQ);
    if (q->shape.size() != 3) {
      return decline(
          fmt::format("packed QKV input must have rank 3, got rank {}", q->shape.size()));
    }
    // The packed axis carries the query heads plus one set of heads each for keys and values. With
    // 8 query heads and 2 key/value heads that is 12, so a hidden size of 768 gives a head size of
    // 64.
    int64_t total = heads + 2 * kv;
    if (q->shape[2] < 1 || q->shape[2] % total != 0) {
      return decline(fmt::format(
          "packed QKV hidden size ({}) must be divisible by total heads ({})", q->shape[2], total));
    }
    head = q->shape[2] / total;
  }
  // Position ids are declined only together with in-operator rotation. Without rotation they are
  // accepted, since the lowering has no step that reads them.
  if (present(kPositions) && rotary)
    return decline("custom position_ids with in-op rotary are unsupported");
  if (present(kHeadSink)) return decline("head_sink/smooth softmax is unsupported");
  if (present(kKScale) || present(kVScale))
    return decline("quantized KV cache scales are unsupported");
  if (node.string_attr("k_quant_type", "NONE") != "NONE" ||
      node.string_attr("v_quant_type", "NONE") != "NONE") {
    return decline(kQuantizedKvCache);
  }
  if (present(kQNorm) != present(kKNorm)) {
    return decline(kQkNormPair);
  }
  // The head size is needed past this point only to check the norm weights. The packed form
  // already has it; the separate form derives it from the query width, so 512 over 8 heads gives
  // 64.
  if (!present(kQNorm)) return std::nullopt;
  if (!packed) {
    auto q = node.input_info(kQ);
    if (q->shape.size() != 3 || q->shape[2] < 1 || q->shape[2] % heads != 0) {
      return decline("query hidden size must be divisible by num_heads");
    }
    head = q->shape[2] / heads;
  }
  for (size_t i : {kQNorm, kKNorm}) {
    auto w = node.input_info(i);
    if (w->shape != std::vector<int64_t>{head}) {
      return decline(fmt::format("Q/K norm weight {} must have shape [head_size={}]", i, head));
    }
  }
  return std::nullopt;
}

}  // namespace

// Decides whether the node can be lowered, working from attributes and declared types and shapes
// alone. The order matters: the output's type is the reference for the float operands, and the
// packed or separate decision selects which operands exist before their types and shapes are
// inspected.
ClaimDecision group_query_attention_claim(const NodeView& node) {
  if (node.num_outputs() < 1) return decline(kAtLeastOneOutputShort);
  auto y = node.output_info(kY);
  if (!y) return decline(decline_text::kOutputLacksInfo);
  int32_t t = y->elem_type;
  if (!is_mlx_float(t)) {
    return decline(fmt::format("output must have an MLX float dtype, got {}", ort_dtype_name(t)));
  }
  size_t n_in = node.num_inputs();
  if (n_in < 7 || n_in > 16) {
    return decline(fmt::format(
        "expects 7 required inputs plus optional rotary/bias/QK-norm inputs, got {}", n_in));
  }
  // ONNX Runtime's default is no rotation.
  bool rotary = node.int_attr("do_rotary", 0) != 0;
  // Inputs 7 and 8 hold the cos/sin caches, so a node that stops after total_sequence_length has
  // nothing to rotate with.
  if (n_in == 7 && rotary) {
    return decline(
        "7-input GroupQueryAttention requires do_rotary=0 because cos/sin caches are absent");
  }
  InputPresent present{node, n_in};
  if (auto d = sliding_window_decline(node, present)) return *d;
  // A node with just one of key and value matches neither form and is declined below.
  bool packed = present(kQ) && !present(kK) && !present(kV);
  bool separate = present(kQ) && present(kK) && present(kV);
  if (!packed && !separate) {
    return decline(
        "Q/K/V must be either all separate or packed in input 0 with inputs 1 and 2 absent");
  }
  if (auto d = operand_type_decline(node, t, packed, rotary, present)) return *d;
  if (auto d = head_decline(node, packed, rotary, present)) return *d;
  if (node.int_attr("smooth_softmax", 0) == 1) return decline("smooth_softmax=1 is unsupported");
  if (node.int_attr("qk_output", 0) != 0) return decline("qk_output is unsupported");
  if (node.float_attr("softcap", 0.0f) != 0.0f) return decline("softcap is unsupported");
  if (node.int_attr("causal", 1) == 0) {
    return decline("causal=0 (bidirectional) GroupQueryAttention is unsupported");
  }
  return ClaimDecision::claim();
}

ShapeSafety group_query_attention_compile_shape_safety(const NodeView& node) {
  // The claim runs first, so the two tests below only have to separate accepted forms that can be
  // compiled from those that must run eagerly.
  if (group_query_attention_claim(node).declined()) {
    return ShapeSafety::not_compilable(
        "GroupQueryAttention form is not accepted by the lowering claim predicate");
  }
  if (node.int_attr("sliding_window_cache", 0) != 0) {
    return ShapeSafety::not_compilable(
        "sliding-window GroupQueryAttention emits MLX Slice and is not compile-eligible");
  }
  // The input count is tested before the slot, because a node may end before input 10.
  if (node.num_inputs() > kBias && node.input_present(kBias)) {
    return ShapeSafety::not_compilable(
        "attention-bias GroupQueryAttention emits MLX Slice and its bias semantics are eager-only");
  }
  return ShapeSafety::safe();
}

// ---- Translation ----------------------------------------------------------------------------

Result<std::tuple<mx::array, mx::array, mx::array>> gqa_shared_compiled(
    TranslationContext& ctx, const mx::array& past_k, const mx::array& past_v, const mx::array& k,
    const mx::array& v, float scale, const mx::array& q, int32_t s, int32_t capacity) {
  // The offset is an array inside the trace, not a host number. Shapes therefore depend on
  // capacity and S alone, and one trace can serve successive decode steps as the offset moves.
  const mx::array* valid_past = ctx.lookup(kValidPastPlaceholder);
  if (valid_past == nullptr) return fail("MLX: missing valid-past placeholder __gqa_valid_past");
  // The compiled path admits only offsets with 0 <= valid_past <= capacity - s.
  KORVANE_ASSIGN(auto present_k, ctx.slice_update_dynamic(past_k, k, *valid_past, {2}));
  KORVANE_ASSIGN(auto present_v, ctx.slice_update_dynamic(past_v, v, *valid_past, {2}));
  // The provider's kernel reads only the filled rows; the mask form attends
  // over the whole capacity.
  if (kernels::attention_from_serves(q, present_k, present_v, *valid_past, ctx.stream())) {
    ctx.mark_fast(kOwnAttentionKernel);
    KORVANE_ASSIGN(auto out, ctx.emit([&](const mx::Stream& st) {
      return kernels::attention_from(q, present_k, present_v, *valid_past, scale, st);
    }));
    return std::make_tuple(present_k, present_v, out);
  }
  // Builds the mask from the traced offset. With capacity 8, S = 2 and an offset of 3, cols is
  // 0..7 and rows is [3, 4], so the first query sees columns 0..3 and the second 0..4. Buffer rows
  // beyond those hold no token yet and stay hidden.
  KORVANE_ASSIGN(auto c, ctx.arange(0, capacity, 1, mx::int32));
  KORVANE_ASSIGN(auto cols, ctx.reshape(c, {1, capacity}));
  KORVANE_ASSIGN(auto r, ctx.arange(0, s, 1, mx::int32));
  KORVANE_ASSIGN(auto shifted, ctx.add(r, *valid_past));
  KORVANE_ASSIGN(auto rows, ctx.reshape(shifted, {s, 1}));
  KORVANE_ASSIGN(auto visible, ctx.less_equal(cols, rows));
  KORVANE_ASSIGN(auto additive, additive_from_allowed(ctx, visible, q.dtype()));
  // The two leading ones let a single mask broadcast over batch entries and heads, which means the
  // whole batch shares one offset on this path.
  KORVANE_ASSIGN(auto mask, ctx.reshape(additive, {1, 1, s, capacity}));
  KORVANE_ASSIGN(auto out, sdpa(ctx, q, present_k, present_v, kArrayMask, mask, scale));
  return std::make_tuple(present_k, present_v, out);
}

namespace {

// Sizes shared by the step functions: batch, new rows, query heads, key/value heads and the size
// of one head. read_gqa_inputs fills it from the query and checks the past buffers against it.
struct GqaShape {
  int32_t b, s, heads, kv, head;
};

// Packed [B, S, (heads + 2 kv) * head] split into Q, K and V.
Result<Qkv> split_packed(TranslationContext& ctx, const mx::array& x, int32_t heads, int32_t kv) {
  if (x.ndim() != 3) return fail("MLX: GroupQueryAttention: packed QKV input must have rank 3");
  int32_t total = heads + 2 * kv;
  if (total < 1 || x.shape(2) % total != 0) {
    return fail("GroupQueryAttention: packed QKV hidden size is not divisible by total heads");
  }
  int32_t b = x.shape(0), s = x.shape(1), head = x.shape(2) / total;
  KORVANE_ASSIGN(auto r, ctx.reshape(x, {b, s, total, head}));
  std::vector<mx::array> parts;
  // Head ranges on the packed axis in the order Q, K, V. With 8 query and 2 key/value heads the
  // ranges are [0, 8), [8, 10) and [10, 12).
  const int32_t bounds[4] = {0, heads, heads + kv, total};
  for (int i = 0; i < 3; ++i) {
    KORVANE_ASSIGN(auto idx, ctx.arange(bounds[i], bounds[i + 1], 1, mx::int32));
    KORVANE_ASSIGN(auto p, ctx.emit([&](const mx::Stream& st) { return mx::take(r, idx, 2, st); }));
    // The heads are flattened back to rank 3 so that packed input leaves here in the same layout
    // as separate inputs, and read_gqa_inputs can split both with the same code.
    KORVANE_ASSIGN(auto flat, ctx.reshape(p, {b, s, (bounds[i + 1] - bounds[i]) * head}));
    parts.push_back(flat);
  }
  return Qkv{parts[0], parts[1], parts[2]};
}

// How one batch entry's step sits in its cache.
struct Entry {
  int32_t past;  // rows kept from the past buffer; the new rows start here
  int32_t valid;  // keys the entry may attend (padding keys excluded)
};

// Turns seqlens_k into row positions and rejects values that would index outside the buffers. A
// decode step with S = 1 and a value of 9 gives valid 10 and past 9. A first prompt with S = 5 and
// a value of 2 gives past 0 and valid 3, leaving rows 3 and 4 as padding.
Result<std::vector<Entry>> cache_entries(const std::vector<int64_t>& seqlens, int32_t s,
                                         bool first_prompt, int32_t capacity, int64_t present_len) {
  std::vector<Entry> out;
  for (size_t b = 0; b < seqlens.size(); ++b) {
    int64_t valid = seqlens[b] + 1;
    int64_t past = first_prompt ? 0 : valid - s;
    // Outside the first prompt a value below S - 1 would make past negative. The upper bound keeps
    // past + S within the present rows, or valid within S for a first prompt, so the narrowing
    // casts below are exact once read_cache_form has bounded present_len.
    int64_t lo = first_prompt ? 0 : s - 1;
    int64_t hi = first_prompt ? s : present_len;
    if (seqlens[b] < lo || seqlens[b] >= hi) {
      return fail(
          fmt::format("MLX: GroupQueryAttention: seqlens_k[{}] = {} is out of range [{}, {})", b,
                      seqlens[b], lo, hi));
    }
    // entry_cache slices this many rows from the past buffer, so they have to exist there.
    if (past > capacity) {
      return fail(fmt::format(
          "MLX: GroupQueryAttention: seqlens_k[{}] = {} needs {} past rows, the past buffer holds {}",
          b, seqlens[b], past, capacity));
    }
    out.push_back({static_cast<int32_t>(past), static_cast<int32_t>(valid)});
  }
  return out;
}

// Settings built once by read_gqa_rotary and applied per batch entry by rotate. When on is set,
// cos and sin hold values; freqs is filled only when fused is set, and rotate dereferences them on
// that basis. half is the column count of the caches, so 2 * half leading sizes are passed as the
// rotated width.
struct Rotary {
  bool on = false;
  bool interleaved = false;
  bool fused = false;
  int32_t half = 0;
  std::optional<mx::array> cos, sin, freqs;
};

// Applied to one batch entry at a time because entries may start at different positions. Queries
// and keys must receive the same past, or their relative angles would no longer match.
Result<mx::array> rotate(TranslationContext& ctx, const Rotary& r, const mx::array& x,
                         int32_t past) {
  if (!r.on) return x;
  if (r.fused) return fast_rope_static(ctx, x, 2 * r.half, r.interleaved, past, *r.freqs);
  // The composed path passes the start position as a one-element tensor and takes the S cache rows
  // for this step from it.
  mx::array offset = ctx.scalar_i32(past);
  KORVANE_ASSIGN(auto pos, ctx.reshape(offset, {1}));
  int32_t s = x.shape(2);
  KORVANE_ASSIGN(auto c, gather_cache(ctx, *r.cos, pos, s));
  KORVANE_ASSIGN(auto sn, gather_cache(ctx, *r.sin, pos, s));
  return gqa_rope(ctx, x, c, sn, r.half, r.interleaved);
}

// Additive [1, 1, S, n]: query s (at position past + s) sees keys up to its
// own position, within the window, and below valid.
Result<mx::array> entry_mask(TranslationContext& ctx, int32_t s, int32_t n, int32_t past,
                             int64_t window, int32_t valid, mx::Dtype dt) {
  // With past 3, S = 2, n = 5 and a window of 2, rows is [3, 4]; the query at 3 sees columns 2 and
  // 3, the one at 4 sees 3 and 4. A window of zero or less adds no lower limit.
  KORVANE_ASSIGN(auto c, ctx.arange(0, n, 1, mx::int32));
  KORVANE_ASSIGN(auto cols, ctx.reshape(c, {1, n}));
  // The end is summed in double, so past + s cannot overflow int32.
  KORVANE_ASSIGN(auto r, ctx.arange(past, static_cast<double>(past) + s, 1, mx::int32));
  KORVANE_ASSIGN(auto rows, ctx.reshape(r, {s, 1}));
  KORVANE_ASSIGN(auto allowed, ctx.less_equal(cols, rows));
  if (window > 0) {
    // A window of n or more hides nothing, so clamping it to n leaves the mask unchanged and makes
    // the cast to int32 exact.
    auto w = static_cast<int32_t>(std::min<int64_t>(window, n));
    KORVANE_ASSIGN(auto lo, ctx.sub(rows, ctx.scalar_i32(w - 1)));
    KORVANE_ASSIGN(auto in, ctx.less_equal(lo, cols));
    KORVANE_ASSIGN(allowed, ctx.binary(mx::logical_and, allowed, in));
  }
  // Hides the right padding of a short first prompt: with n = 4 and valid = 2, the query at 3 sees
  // only columns 0 and 1. The step is skipped when the entry has no padding.
  if (valid < n) {
    KORVANE_ASSIGN(auto in, ctx.binary(mx::less, cols, ctx.scalar_i32(valid)));
    KORVANE_ASSIGN(allowed, ctx.binary(mx::logical_and, allowed, in));
  }
  KORVANE_ASSIGN(auto m, additive_from_allowed(ctx, allowed, dt));
  return ctx.reshape(m, {1, 1, s, n});
}

// Keeps the batch axis at size 1, so the results of the per-entry steps can be joined again by
// concat_batches.
Result<mx::array> batch_row(TranslationContext& ctx, const mx::array& x, int32_t b) {
  auto d = ctx.shape_of(x);
  std::vector<int32_t> start(d.size(), 0), stop = d;
  start[0] = b;
  stop[0] = b + 1;
  return ctx.slice(x, start, stop);
}

// Rows [0, rows) of the entry's past followed by the new rows, then zeros up
// to len rows.
Result<std::pair<mx::array, mx::array>> entry_cache(TranslationContext& ctx, const mx::array& past,
                                                    const mx::array& fresh, int32_t b, int32_t rows,
                                                    int64_t len) {
  // Returns two arrays: the rows to attend, with no zero tail, and the present buffer padded to
  // len. Attending the padded one instead would shift the alignment that the causal forms in
  // linear_cache_step rely on.
  mx::array all = fresh;
  const int32_t n_all = rows + fresh.shape(2);
  // With no past rows and no tail to fill, the new rows already are the result and the kernel is
  // skipped. The limit on len makes the cast below exact.
  if ((rows > 0 || n_all < len) && len <= std::numeric_limits<int32_t>::max()) {
    KORVANE_ASSIGN(auto entry, batch_row(ctx, past, b));
    const auto n_len = static_cast<int32_t>(len);
    if (kernels::kv_write_serves(entry, fresh, rows, n_len, ctx.stream())) {
      KORVANE_ASSIGN(auto present, ctx.emit([&](const mx::Stream& s) {
        return kernels::kv_write(entry, fresh, rows, n_len, false, s);
      }));
      // The kernel yields the full-length present, so the rows to attend are cut back out of it.
      KORVANE_ASSIGN(
          all, ctx.slice(present, {0, 0, 0, 0}, {1, present.shape(1), n_all, present.shape(3)}));
      return std::make_pair(all, present);
    }
  }
  // Composed form of the same result. With 3 past rows, 2 new ones and len 8, `all` has 5 rows and
  // present adds 3 rows of zeros.
  if (rows > 0) {
    KORVANE_ASSIGN(auto hist,
                   ctx.slice(past, {b, 0, 0, 0}, {b + 1, past.shape(1), rows, past.shape(3)}));
    KORVANE_ASSIGN(all, ctx.concat2(hist, fresh, 2));
  }
  mx::array present = all;
  int32_t n = all.shape(2);
  // A len of 0, as sliding_window_step passes, adds no tail here, and both halves of the pair are
  // the same rows.
  if (n < len) {
    KORVANE_ASSIGN(auto z, ctx.zeros({1, all.shape(1), static_cast<int32_t>(len - n), all.shape(3)},
                                     past.dtype()));
    KORVANE_ASSIGN(present, ctx.concat2(all, z, 2));
  }
  return std::make_pair(all, present);
}

Result<mx::array> concat_batches(TranslationContext& ctx, const std::vector<mx::array>& parts) {
  // A single entry is returned as it is, without a concatenate operation. The list must not be
  // empty; read_gqa_inputs rejects a batch size below 1.
  if (parts.size() == 1) return parts[0];
  return ctx.emit([&](const mx::Stream& s) { return mx::concatenate(parts, 0, s); });
}

// Rows a sliding cache of `capacity` rows holds after p tokens: all of them
// until they overflow it, then compaction keeps the last rows so that every
// later query still finds its window.
int64_t resident_rows(int64_t p, int64_t capacity, int64_t window) {
  // The result depends on p alone, so the step that reads the cache and the step that wrote it
  // agree on the row count without storing it.
  if (p <= capacity) return p;
  // Each compaction drops this many rows, which leaves at least `window` of them. The window must
  // not exceed the capacity, or step could reach zero and the division below would fail.
  int64_t step = capacity - window + 1;
  // The bracket is a ceiling division that counts the compactions so far. With capacity 8 and
  // window 4, step is 5: p = 9 needs one and leaves 4 rows, p = 13 still needs one and leaves 8,
  // and p = 14 needs two and leaves 4.
  return p - step * ((p - capacity + step - 1) / step);
}

// Additive [1, 1, S, n]: query s at relative position offset + s sees the
// last `window` positions up to its own.
Result<mx::array> causal_window_mask(TranslationContext& ctx, int32_t s, int32_t n, int32_t offset,
                                     int64_t window, mx::Dtype dt) {
  // Passing n as valid switches the padding clause off. The offset counts resident rows, not token
  // positions, because the columns are rows of the compacted cache.
  return entry_mask(ctx, s, n, offset, window, n, dt);
}

Result<int64_t> read_total(TranslationContext& ctx, const NodeDesc& node) {
  const TensorRef* t = node.input(kTotal);
  if (t == nullptr || t->absent()) {
    return fail("MLX: GroupQueryAttention: total_sequence_length is absent");
  }
  KORVANE_ASSIGN(auto v, ctx.read_ints_eval(*t));
  // The test is on the element count, so a one-element tensor is accepted as well as a true
  // scalar.
  if (v.size() != 1)
    return fail("MLX: GroupQueryAttention: total_sequence_length must be a scalar");
  return v[0];
}

// Joins the per-entry results along the batch axis and binds them. The present arrays are also
// written to the two out-parameters, even when the node leaves those outputs out.
Status bind_gqa_outputs(TranslationContext& ctx, const NodeDesc& node,
                        const std::vector<mx::array>& outs, const std::vector<mx::array>& pks,
                        const std::vector<mx::array>& pvs, mx::array* present_k,
                        mx::array* present_v) {
  KORVANE_ASSIGN(auto attn, concat_batches(ctx, outs));
  KORVANE_ASSIGN(auto y, merge_heads(ctx, attn));
  if (ctx.shape_specialized_trace()) {
    KORVANE_ASSIGN(y, ctx.contiguous(y));
  }
  KORVANE_TRY(ctx.bind_output(node, kY, y));
  KORVANE_ASSIGN(*present_k, concat_batches(ctx, pks));
  KORVANE_ASSIGN(*present_v, concat_batches(ctx, pvs));
  if (node.has_output(kPresentK)) KORVANE_TRY(ctx.bind_output(node, kPresentK, *present_k));
  if (node.has_output(kPresentV)) KORVANE_TRY(ctx.bind_output(node, kPresentV, *present_v));
  return success();
}

// The sliding cache: per batch entry, the resident rows plus the new ones are
// attended under the window; the present keeps what the cache holds after
// this step at its top, zeros below. Written whole, never as a delta.
Status sliding_window_step(TranslationContext& ctx, const NodeDesc& node, const GqaShape& g,
                           const mx::array& q, const mx::array& k, const mx::array& v,
                           const mx::array& pk, const mx::array& pv,
                           const std::vector<int64_t>& seqlens, const Rotary& rot, float scale,
                           int64_t window) {
  int64_t capacity = pk.shape(2);
  std::vector<mx::array> outs, pks, pvs;
  for (int32_t b = 0; b < g.b; ++b) {
    // A right-padded entry of a first prompt can give a negative count, such as 2 + 1 - 5 = -2.
    // Clamping treats it as an empty past.
    int64_t past = std::max<int64_t>(seqlens[b] + 1 - g.s, 0);
    // Keeps past + S inside int32, so the casts of past and of the row counts derived from it are
    // exact.
    if (past > std::numeric_limits<int32_t>::max() - g.s) {
      return fail(
          fmt::format("GroupQueryAttention: seqlens_k[{}] = {} is out of range", b, seqlens[b]));
    }
    // Rows held before and after this step. With capacity 8, window 4, past 8 and S = 1, w0 is 8,
    // w1 is 4 and dropped is 5, so rows 5 to 8 of the 9 attended rows survive.
    auto w0 = static_cast<int32_t>(resident_rows(past, capacity, window));
    auto w1 = static_cast<int32_t>(resident_rows(past + g.s, capacity, window));
    int32_t dropped = w0 + g.s - w1;
    KORVANE_ASSIGN(auto qb, batch_row(ctx, q, b));
    KORVANE_ASSIGN(auto kb, batch_row(ctx, k, b));
    KORVANE_ASSIGN(auto vb, batch_row(ctx, v, b));
    // Rotation uses the absolute token position, whereas the mask below uses w0. Stored keys keep
    // the angle they were given when written, so compaction may move them to other rows without
    // rotating them again.
    KORVANE_ASSIGN(qb, rotate(ctx, rot, qb, static_cast<int32_t>(past)));
    KORVANE_ASSIGN(kb, rotate(ctx, rot, kb, static_cast<int32_t>(past)));
    // Only the rows to attend are wanted here; the present buffer is built after attention, once
    // the oldest rows have been dropped.
    KORVANE_ASSIGN(auto kc, entry_cache(ctx, pk, kb, b, w0, 0));
    KORVANE_ASSIGN(auto vc, entry_cache(ctx, pv, vb, b, w0, 0));
    int32_t n = w0 + g.s;
    KORVANE_ASSIGN(auto m, causal_window_mask(ctx, g.s, n, w0, window, q.dtype()));
    KORVANE_ASSIGN(auto out, sdpa(ctx, qb, kc.first, vc.first, kArrayMask, m, scale));
    outs.push_back(out);
    for (auto [all, past_buf, dest] :
         {std::tuple{kc.first, pk, &pks}, std::tuple{vc.first, pv, &pvs}}) {
      // Keeps rows [dropped, n), which is exactly w1 rows since dropped = n - w1. They move to the
      // top of the buffer, where the next step expects them.
      KORVANE_ASSIGN(auto kept, ctx.slice(all, {0, 0, dropped, 0}, {1, g.kv, n, g.head}));
      if (w1 < capacity) {
        KORVANE_ASSIGN(auto z, ctx.zeros({1, g.kv, static_cast<int32_t>(capacity - w1), g.head},
                                         past_buf.dtype()));
        KORVANE_ASSIGN(kept, ctx.concat2(kept, z, 2));
      }
      dest->push_back(kept);
    }
  }
  // The initial values are placeholders that bind_gqa_outputs overwrites.
  mx::array present_k = q, present_v = q;
  return bind_gqa_outputs(ctx, node, outs, pks, pvs, &present_k, &present_v);
}

// Present key/value outputs that extend a past graph input by `count` rows
// from `start`, so only those rows are copied back into a shared buffer.
void record_presents(TranslationContext& ctx, const NodeDesc& node, int64_t start, int64_t count) {
  for (auto [out, past_slot] : {std::pair{kPresentK, kPastK}, std::pair{kPresentV, kPastV}}) {
    const TensorRef* past = node.input(past_slot);
    // Nothing is recorded when the node omits the output or when its past comes from another node,
    // since there is then no graph input whose buffer could be shared.
    if (node.has_output(out) && past != nullptr && past->kind == TensorKind::GraphInput) {
      record_kv_present(ctx, node.output(out)->name, start, count, past->ort_index);
    }
  }
}

// Inside a compiled decode or prefill trace: the rotary rows and the valid
// past come from the compiled path's placeholders instead of host reads.
Status llm_trace_step(TranslationContext& ctx, const NodeDesc& node, const GqaShape& g, mx::array q,
                      mx::array k, const mx::array& v, const mx::array& pk, const mx::array& pv,
                      float scale) {
  // Three cache forms follow: an exact past that grows, a shared buffer whose offset is known
  // while tracing, and a shared buffer whose offset is a traced placeholder. The last two keep the
  // buffer's size; the first lengthens it by S.
  const StepTrace& step = *ctx.step_trace();
  if (attr_int(node, "sliding_window_cache", 0) != 0 || node.has_input(kBias)) {
    return fail("MLX: GroupQueryAttention: sliding-window and attention-bias forms run eagerly");
  }
  int32_t capacity = pk.shape(2);
  bool shared = step.valid_past_bound;
  if (attr_int(node, "do_rotary", 0) != 0) {
    if (attr_int(node, "rotary_interleaved", 0) != 0) {
      return fail(
          "MLX: compiled-decode RoPE does not support rotary_interleaved (falls back to eager)");
    }
    KORVANE_ASSIGN(auto cos, ctx.input(node, kCos));
    // Stricter than the eager path: the rotation must cover the whole head, so caches for a
    // partial rotary dimension are refused here.
    if (cos.ndim() != 2 || 2 * cos.shape(1) != g.head) {
      return fail(
          "MLX: GroupQueryAttention: compiled RoPE needs a cos cache of half the head size");
    }
    int32_t half = cos.shape(1);
    // The rows are looked up by the name of the cache input, and the same pair rotates queries and
    // keys for the whole batch.
    KORVANE_ASSIGN(auto cos_row, rope_row_full(ctx, node.input(kCos)->name, g.s, half));
    KORVANE_ASSIGN(auto sin_row, rope_row_full(ctx, node.input(kSin)->name, g.s, half));
    KORVANE_ASSIGN(q, gqa_rope_matmul(ctx, q, cos_row, sin_row, g.head, half));
    KORVANE_ASSIGN(k, gqa_rope_matmul(ctx, k, cos_row, sin_row, g.head, half));
  }

  mx::array out = q, present_k = pk, present_v = pv;
  int32_t past = capacity;
  if (!shared) {
    // Exact past: the new rows extend it.
    KORVANE_ASSIGN(present_k, ctx.concat2(pk, k, 2));
    KORVANE_ASSIGN(present_v, ctx.concat2(pv, v, 2));
    KORVANE_ASSIGN(out, sdpa(ctx, q, present_k, present_v, kCausal, std::nullopt, scale));
  } else if (step.valid_past) {
    // The first test keeps capacity - s from going negative and wrapping to a huge unsigned limit.
    // With capacity 16 and S = 4 the last admitted offset is 12.
    if (g.s > capacity || *step.valid_past > static_cast<uint32_t>(capacity - g.s)) {
      return fail("MLX: GroupQueryAttention: the new rows do not fit the shared key/value buffer");
    }
    past = static_cast<int32_t>(*step.valid_past);
    // Keys and values take the same route: the provider's kernel where it serves the shapes and
    // types, otherwise a slice update of rows [past, past + S).
    for (auto [buf, fresh, dest] : {std::tuple{pk, k, &present_k}, std::tuple{pv, v, &present_v}}) {
      if (kernels::kv_write_serves(buf, fresh, past, capacity, ctx.stream())) {
        KORVANE_ASSIGN(*dest, ctx.emit([&](const mx::Stream& s) {
          return kernels::kv_write(buf, fresh, past, capacity, true, s);
        }));
        continue;
      }
      KORVANE_ASSIGN(
          *dest, ctx.slice_update(buf, fresh, {0, 0, past, 0}, {g.b, g.kv, past + g.s, g.head}));
    }
    // Attention gets the filled rows only, which is what makes the plain causal mode correct. With
    // capacity 16, past 5 and S = 1, the whole buffer would let the query see rows 6 to 15, which
    // hold no token of this sequence.
    KORVANE_ASSIGN(auto keys, ctx.slice(present_k, {0, 0, 0, 0}, {g.b, g.kv, past + g.s, g.head}));
    KORVANE_ASSIGN(auto values,
                   ctx.slice(present_v, {0, 0, 0, 0}, {g.b, g.kv, past + g.s, g.head}));
    KORVANE_ASSIGN(out, sdpa(ctx, q, keys, values, kCausal, std::nullopt, scale));
  } else {
    // The local name hides the outer step trace within this branch and holds the two presents and
    // the attention output.
    KORVANE_ASSIGN(auto step, gqa_shared_compiled(ctx, pk, pv, k, v, scale, q, g.s, capacity));
    std::tie(present_k, present_v, out) = step;
  }
  KORVANE_TRY(bind_gqa_outputs(ctx, node, {out}, {present_k}, {present_v}, &present_k, &present_v));
  // An exact past yields a longer present than its input, so there is no shared buffer to patch
  // and nothing is recorded.
  if (shared) record_presents(ctx, node, past, g.s);
  return success();
}

// The node's queries, keys and values split into heads and normalised, and
// its past key and value, checked against each other.
struct GqaInputs {
  GqaShape g;
  // q is [B, heads, S, head], k and v are [B, kv, S, head], and the past pair is [B, kv, capacity,
  // head]. Queries and keys are not rotated yet, as the position depends on the cache form chosen
  // later.
  mx::array q, k, v, pk, pv;
};

Result<GqaInputs> read_gqa_inputs(TranslationContext& ctx, const NodeDesc& node) {
  KORVANE_ASSIGN(int32_t heads, positive_heads(node, "num_heads"));
  KORVANE_ASSIGN(int32_t kv, positive_heads(node, "kv_num_heads"));
  if (heads % kv != 0) {
    return fail("MLX: GroupQueryAttention: num_heads must be a multiple of kv_num_heads");
  }
  // Placeholder scalars, replaced by whichever of the two branches below runs.
  Qkv qkv{ctx.scalar_f32(0), ctx.scalar_f32(0), ctx.scalar_f32(0)};
  if (!node.has_input(kK) && !node.has_input(kV)) {
    KORVANE_ASSIGN(auto x, ctx.input(node, kQ));
    KORVANE_ASSIGN(qkv, split_packed(ctx, x, heads, kv));
  } else {
    KORVANE_ASSIGN(qkv, input_qkv(ctx, node));
  }
  auto [q, k, v] = qkv;
  if (q.ndim() != 3 || k.ndim() != 3 || v.ndim() != 3 || q.shape(2) % heads != 0) {
    return fail("MLX: GroupQueryAttention: query, key and value must be [B, S, heads * head_size]");
  }
  GqaShape g{q.shape(0), q.shape(1), heads, kv, q.shape(2) / heads};
  // An empty batch or sequence is refused here; later code reads the first cache entry and forms
  // ranges of S rows without testing again.
  if (g.b < 1 || g.s < 1) {
    return fail("MLX: GroupQueryAttention: batch and sequence length must be positive");
  }
  KORVANE_ASSIGN(auto pk, ctx.input(node, kPastK));
  KORVANE_ASSIGN(auto pv, ctx.input(node, kPastV));
  // Dimension 2 is left free because it is the capacity, or the past length in the exact form. The
  // value buffer must match the key buffer in full, since the steps take the capacity from the key
  // buffer alone.
  if (pk.ndim() != 4 || pv.shape() != pk.shape() || pk.shape(0) != g.b || pk.shape(1) != kv ||
      pk.shape(3) != g.head) {
    return fail(
        "MLX: GroupQueryAttention: past key/value must be [B, kv_num_heads, capacity, head_size]");
  }
  KORVANE_ASSIGN(q, split_heads(ctx, q, g.b, g.s, heads, g.head));
  KORVANE_ASSIGN(k, split_heads(ctx, k, g.b, g.s, kv, g.head));
  KORVANE_ASSIGN(v, split_heads(ctx, v, g.b, g.s, kv, g.head));
  // Normalisation comes after the head split because the weight has one value per position in a
  // head, and before rotation because a rotation mixes those positions, so swapping the two would
  // change the result.
  if (node.has_input(kQNorm) && node.has_input(kKNorm)) {
    float eps = node.float_attr("qk_norm_epsilon", 1e-6f);
    KORVANE_ASSIGN(auto wq, ctx.input(node, kQNorm));
    KORVANE_ASSIGN(auto wk, ctx.input(node, kKNorm));
    KORVANE_ASSIGN(q, ctx.rms_norm(q, wq, eps));
    KORVANE_ASSIGN(k, ctx.rms_norm(k, wk, eps));
  }
  return GqaInputs{g, q, k, v, pk, pv};
}

// Which of ONNX Runtime's cache forms the call uses, from seqlens_k and the
// total sequence length read on the host.
struct CacheForm {
  // One value per batch entry, checked against the batch size, so the step functions can index it
  // directly.
  std::vector<int64_t> seqlens;
  bool sliding = false;
  // Zero or less means no window. The value applies to linear caches too, where it narrows the
  // mask without dropping rows.
  int64_t window = -1;
  // Row count of the present outputs: the capacity for a sliding cache, otherwise the larger of
  // the capacity and the total length.
  int64_t present_len = 0;
  std::vector<Entry> entries;  // linear caches only
};

Result<CacheForm> read_cache_form(TranslationContext& ctx, const NodeDesc& node, const GqaShape& g,
                                  int32_t capacity) {
  CacheForm f;
  const TensorRef* seq_ref = node.input(kSeqlens);
  if (seq_ref == nullptr || seq_ref->absent())
    return fail("MLX: GroupQueryAttention: seqlens_k is absent");
  KORVANE_ASSIGN(f.seqlens, ctx.read_ints_eval(*seq_ref));
  if (f.seqlens.size() != static_cast<size_t>(g.b)) {
    return fail("GroupQueryAttention: seqlens_k must have one value per batch");
  }
  KORVANE_ASSIGN(int64_t total, read_total(ctx, node));
  f.sliding = attr_int(node, "sliding_window_cache", 0) != 0;
  f.window = attr_int(node, "local_window_size", -1);
  // resident_rows needs a window between 1 and the actual capacity, which is known for certain
  // only now that the past buffer has a shape.
  if (f.sliding && (f.window < 1 || f.window > capacity)) {
    return fail("GroupQueryAttention: sliding cache requires 0 < local_window_size <= capacity");
  }
  // ONNX Runtime's two cache forms: an exact past extended by S rows, or a
  // buffer that already holds every position.
  if (!f.sliding &&
      (total < g.s || (total != static_cast<int64_t>(capacity) + g.s && total > capacity))) {
    // For instance, with 5 past rows and S = 1 a total of 6 is the exact form, and with 16 rows a
    // total of 6 fits the buffer. With 5 rows and S = 2 a total of 6 is neither and ends here.
    return fail(fmt::format(
        "MLX: GroupQueryAttention: total_sequence_length {} must equal the past length {} plus the "
        "sequence length {}, or fit in the past buffer",
        total, capacity, g.s));
  }
  // A single token needs no special case: with S = 1 and seqlens_k = 0 the general formula already
  // gives a past of 0. Longer prompts do, because their shorter entries are padded on the right.
  bool first_prompt = g.s > 1 && total == g.s;
  f.present_len = f.sliding ? capacity : std::max<int64_t>(capacity, total);
  if (f.present_len > std::numeric_limits<int32_t>::max()) {
    return fail("MLX: GroupQueryAttention: total_sequence_length does not fit MLX's shape range");
  }
  // Runs after present_len is settled, as that is the upper bound for seqlens_k. Sliding caches
  // derive their positions in sliding_window_step instead.
  if (!f.sliding) {
    KORVANE_ASSIGN(f.entries, cache_entries(f.seqlens, g.s, first_prompt, capacity, f.present_len));
  }
  return f;
}

// The rotary settings: the fused kernels when the caches are pure rotation
// constants, else the composed rotation.
Result<Rotary> read_gqa_rotary(TranslationContext& ctx, const NodeDesc& node, const GqaShape& g) {
  Rotary rot;
  rot.on = attr_int(node, "do_rotary", 0) != 0;
  rot.interleaved = attr_int(node, "rotary_interleaved", 0) != 0;
  // Returns before the cache inputs are read, since a node without rotation may not have them.
  if (!rot.on) return rot;
  KORVANE_ASSIGN(auto c, ctx.input(node, kCos));
  KORVANE_ASSIGN(auto s, ctx.input(node, kSin));
  // A cache narrower than half the head is allowed and gives a partial rotation: 16 columns with a
  // head size of 64 mean a rotary width of 32.
  if (c.ndim() != 2 || s.shape() != c.shape() || 2 * c.shape(1) > g.head) {
    return fail("MLX: GroupQueryAttention: cos/sin caches must be [max_positions, rotary_dim / 2]");
  }
  rot.cos = c;
  rot.sin = s;
  rot.half = c.shape(1);
  // The type test comes first, so reduced-precision caches go straight to the composed form, which
  // uses the stored values as they are.
  rot.fused =
      c.dtype() == mx::float32 && caches_fit_fused_rope(ctx, *node.input(kCos), *node.input(kSin));
  if (rot.fused) {
    KORVANE_ASSIGN(auto f,
                   fused_rope_freqs(ctx, *node.input(kCos), *node.input(kSin), c, s, rot.half));
    rot.freqs = f;
  } else if (c.dtype() != mx::float32) {
    ctx.mark_composed(
        "GroupQueryAttention RoPE composed: reduced-precision (fp16/bf16) cos/sin cache — "
        "recovered frequencies would drift from the stored values");
  } else {
    ctx.mark_composed(
        "GroupQueryAttention RoPE composed: cos/sin cache is not a plan constant holding "
        "cos(p·θ), sin(p·θ) of its row-1 angles");
  }
  return rot;
}

// The linear cache: per batch entry, its past rows plus the new ones under
// the causal, window, padding and bias masks; the present outputs extend the
// past, and only the rows written are copied back into a shared buffer.
Status linear_cache_step(TranslationContext& ctx, const NodeDesc& node, const GqaInputs& in,
                         const CacheForm& f, const Rotary& rot, float scale) {
  const GqaShape& g = in.g;
  std::optional<mx::array> bias;
  if (node.has_input(kBias)) {
    KORVANE_ASSIGN(auto bb, ctx.input(node, kBias));
    // The bias may have more than S rows; the first S are cut out below. Its column count is
    // checked inside the loop, because the needed length differs between entries.
    if (bb.ndim() != 4 || bb.shape(2) < g.s) {
      return fail(
          "MLX: GroupQueryAttention: attention_bias must be [B or 1, heads or 1, S, total]");
    }
    bias = bb;
  }
  std::vector<mx::array> outs, pks, pvs;
  for (int32_t b = 0; b < g.b; ++b) {
    const Entry& e = f.entries[b];
    KORVANE_ASSIGN(auto qb, batch_row(ctx, in.q, b));
    KORVANE_ASSIGN(auto kb, batch_row(ctx, in.k, b));
    KORVANE_ASSIGN(auto vb, batch_row(ctx, in.v, b));
    KORVANE_ASSIGN(qb, rotate(ctx, rot, qb, e.past));
    KORVANE_ASSIGN(kb, rotate(ctx, rot, kb, e.past));
    KORVANE_ASSIGN(auto kc, entry_cache(ctx, in.pk, kb, b, e.past, f.present_len));
    KORVANE_ASSIGN(auto vc, entry_cache(ctx, in.pv, vb, b, e.past, f.present_len));
    int32_t n = e.past + g.s;
    mx::array out = qb;
    // The plain causal mode applies only when nothing else restricts the keys. Outside a first
    // prompt valid equals n, so padding rules it out only for prompts: S = 4 with seqlens_k = 1
    // gives valid 2 and takes the mask path.
    if (f.window <= 0 && e.valid >= n && !bias) {
      // Bottom-right causal: query s sees keys 0 .. past + s.
      KORVANE_ASSIGN(out, sdpa_dispatch(ctx, qb, kc.first, vc.first, true, false, std::nullopt,
                                        scale, in.q.dtype()));
    } else {
      KORVANE_ASSIGN(auto m, entry_mask(ctx, g.s, n, e.past, f.window, e.valid, in.q.dtype()));
      if (bias) {
        // A bias with one batch row serves each entry; otherwise entry b uses its own row, and a
        // bias with too few rows fails.
        int32_t bi = bias->shape(0) == 1 ? 0 : b;
        if (bias->shape(3) < n || bi >= bias->shape(0)) {
          return fail(
              "MLX: GroupQueryAttention: attention_bias must be [B or 1, heads or 1, S, total]");
        }
        // Cut to this entry's S by n so that it lines up with the mask. Both are additive and
        // share the query's dtype after the cast, so adding them combines the limits.
        KORVANE_ASSIGN(auto bs, ctx.slice(*bias, {bi, 0, 0, 0}, {bi + 1, bias->shape(1), g.s, n}));
        KORVANE_ASSIGN(auto bt, ctx.astype(bs, in.q.dtype()));
        KORVANE_ASSIGN(m, ctx.add(m, bt));
      }
      KORVANE_ASSIGN(out, sdpa(ctx, qb, kc.first, vc.first, kArrayMask, m, scale));
      // A query can be left without a visible key: with S = 4, valid 2 and a window of 1, the last
      // query may see only column 3, which is padding. Softmax has nothing to normalise over for
      // such a row, so the output is corrected using the mask.
      KORVANE_ASSIGN(out, zero_masked_rows(ctx, out, m));
    }
    outs.push_back(out);
    pks.push_back(kc.second);
    pvs.push_back(vc.second);
  }
  mx::array present_k = in.q, present_v = in.q;
  KORVANE_TRY(bind_gqa_outputs(ctx, node, outs, pks, pvs, &present_k, &present_v));
  // When ONNX Runtime hands the past buffer back as the present output, only
  // the rows written by this step are copied into it.
  int32_t first_row = f.entries[0].past, end_row = f.entries[0].past + g.s;
  // One range has to cover the whole batch. Entries with pasts 3 and 7 and S = 1 write rows 3 and
  // 7, so the range is [3, 8) and the count is 5.
  for (const Entry& e : f.entries) {
    first_row = std::min(first_row, e.past);
    end_row = std::max(end_row, e.past + g.s);
  }
  // Recorded only if the present has as many rows as the past buffer; a present that grew cannot
  // be the same buffer.
  if (f.present_len == in.pk.shape(2)) record_presents(ctx, node, first_row, end_row - first_row);
  return success();
}

}  // namespace

// Lowers one node. Inputs are read and checked once for the three routes: a language-model trace,
// a sliding cache and a linear cache.
Status group_query_attention_op(TranslationContext& ctx, const NodeDesc& node) {
  // The cache positions are read on the host outside the language-model
  // traces; a general trace never holds this node.
  if (ctx.in_compiled_trace() && ctx.step_trace() == nullptr) {
    return fail(
        "MLX: GroupQueryAttention: the general compiled trace cannot hold it (runs eagerly)");
  }
  KORVANE_ASSIGN(GqaInputs in, read_gqa_inputs(ctx, node));
  const GqaShape& g = in.g;
  float scale = attr_scale(node, g.head);
  // This branch must come before read_cache_form, which evaluates seqlens_k and the total length
  // on the host; inside the trace the offset comes from the step trace or its placeholder.
  if (ctx.step_trace() != nullptr) {
    return llm_trace_step(ctx, node, g, in.q, in.k, in.v, in.pk, in.pv, scale);
  }
  // The cache form fixes the position of each entry, and the rotary settings are shared by the
  // batch, so both are prepared once before the per-entry loops.
  KORVANE_ASSIGN(CacheForm f, read_cache_form(ctx, node, g, in.pk.shape(2)));
  KORVANE_ASSIGN(Rotary rot, read_gqa_rotary(ctx, node, g));
  if (f.sliding) {
    return sliding_window_step(ctx, node, g, in.q, in.k, in.v, in.pk, in.pv, f.seqlens, rot, scale,
                               f.window);
  }
  return linear_cache_step(ctx, node, in, f, rot, scale);
}

}  // namespace korvane_ep::attention

/*
 * Emits scaled dot-product attention into the translation context and builds what goes around it:
 * masks, head layouts and attribute values. sdpa_dispatch picks one of three modes; a mask goes
 * through sdpa, while the causal and unmasked modes go straight to emit_kernel. Both routes end in
 * emit_kernel, which alone chooses between the provider's kernel and MLX's and marks that choice
 * on the context. The functions keep no state of their own and pass failures back as Result
 * values.
 */
#include "ops/attention/sdpa.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "engine/context.h"
#include "engine/plan.h"
#include "ops/kernels/attention.h"
#include "registry/node_view.h"

namespace korvane_ep::attention {

namespace {

constexpr const char* kSdpaKernel = "mlx_fast_scaled_dot_product_attention";

Result<mx::array> emit_kernel(TranslationContext& ctx, const mx::array& q, const mx::array& k,
                              const mx::array& v, const char* mode,
                              const std::optional<mx::array>& mask, float scale) {
  std::string mode_text(mode);
  // A shapeless compiled function replays MLX's causal mask at the key length
  // it was traced with. A single query sees every key, so it needs none.
  if (mode_text == kCausal && ctx.in_compiled_trace() && !ctx.shape_specialized_trace()) {
    // The rank is tested first because axis -2 exists only from two dimensions up.
    if (q.ndim() < 2 || q.shape(-2) != 1) {
      return fail("MLX: causal attention over several queries cannot be replayed shapeless");
    }
    mode_text = kNoMask;
  }
  // On the CPU the provider's kernel runs unmasked and causal float32
  // attention over the intra-op pool.
  const bool causal = mode_text == kCausal;
  // This tests the rewritten mode, so a single-query causal call in a shapeless trace is offered
  // to the provider's kernel as unmasked. An array mask always goes on to MLX.
  if ((causal || mode_text == kNoMask) && !mask &&
      kernels::attention_serves(q, k, v, causal, ctx.stream())) {
    ctx.mark_fast(kOwnAttentionKernel);
    return ctx.emit(
        [&](const mx::Stream& s) { return kernels::attention(q, k, v, scale, causal, s); });
  }
  ctx.mark_fast(kSdpaKernel);
  return ctx.emit([&](const mx::Stream& s) {
    return mx::fast::scaled_dot_product_attention(q, k, v, scale, -1, mode_text, mask, {}, false,
                                                  s);
  });
}

// The mask broadcast with zeros of [B, Hq, Sq, 1] taken from q, values unchanged.
Result<mx::array> tie_mask_to_queries(TranslationContext& ctx, const mx::array& q,
                                      const mx::array& mask) {
  KORVANE_ASSIGN(auto zq, ctx.zeros_like(q));
  // Summing over axis 3 with the dimension kept turns [B, Hq, Sq, D] into [B, Hq, Sq, 1]. A [Sq,
  // Skv] mask then broadcasts to [B, Hq, Sq, Skv], its leading sizes coming from q and not from
  // constants.
  KORVANE_ASSIGN(auto z, ctx.emit([&](const mx::Stream& s) { return mx::sum(zq, 3, true, s); }));
  if (mask.dtype() != mx::bool_) return ctx.add(mask, z);
  // Zeros cast to BOOL are false, and OR with false leaves each mask entry as it was.
  KORVANE_ASSIGN(auto zb, ctx.astype(z, mx::bool_));
  return ctx.binary(mx::logical_or, mask, zb);
}

}  // namespace

Result<mx::array> sdpa(TranslationContext& ctx, const mx::array& q, const mx::array& k,
                       const mx::array& v, const char* mode, const std::optional<mx::array>& mask,
                       float scale) {
  std::optional<mx::array> m;
  // The mode is compared by its text, not its pointer. A mask passed with another mode is dropped
  // here.
  if (std::string_view(mode) == kArrayMask && mask) {
    m = *mask;
    if (ctx.in_compiled_trace() && !ctx.shape_specialized_trace()) {
      KORVANE_ASSIGN(m, tie_mask_to_queries(ctx, q, *mask));
    }
  }
  return emit_kernel(ctx, q, k, v, mode, m, scale);
}

Result<mx::array> sdpa_dispatch(TranslationContext& ctx, const mx::array& q, const mx::array& k,
                                const mx::array& v, bool causal, bool has_mask,
                                const std::optional<mx::array>& mask, float scale, mx::Dtype dt) {
  if (causal) return emit_kernel(ctx, q, k, v, kCausal, std::nullopt, scale);
  // A has_mask flag without a mask value falls through to unmasked attention.
  if (has_mask && mask) {
    mx::array m = *mask;
    // MLX's CPU kernel wants a non-BOOL mask in the queries' type.
    if (m.dtype() != mx::bool_) {
      KORVANE_ASSIGN(m, ctx.astype(m, dt));
    }
    return sdpa(ctx, q, k, v, kArrayMask, m, scale);
  }
  return emit_kernel(ctx, q, k, v, kNoMask, std::nullopt, scale);
}

// Reduces the mask over its key axis with the dimension kept, so [.., Sq, Skv] gives one flag per
// query that broadcasts over the last axis of out. For an additive mask, row [-inf, 0] has maximum
// 0 and is kept; row [-inf, -inf] is replaced by zeros.
Result<mx::array> zero_masked_rows(TranslationContext& ctx, const mx::array& out,
                                   const mx::array& mask) {
  mx::array m = mask;
  // A scalar mask has no last axis to reduce, so it becomes a one-element vector.
  if (m.ndim() == 0) {
    KORVANE_ASSIGN(m, ctx.reshape(m, {1}));
  }
  mx::array alive = m;
  if (m.dtype() == mx::bool_) {
    KORVANE_ASSIGN(alive, ctx.emit([&](const mx::Stream& s) { return mx::any(m, -1, true, s); }));
  } else {
    KORVANE_ASSIGN(auto best,
                   ctx.emit([&](const mx::Stream& s) { return mx::max(m, -1, true, s); }));
    KORVANE_ASSIGN(auto ninf, ctx.astype(ctx.scalar_f32(-std::numeric_limits<float>::infinity()),
                                         best.dtype()));
    // Only a row of -inf sees no key; a NaN entry propagates, as in the softmax.
    KORVANE_ASSIGN(alive, ctx.binary(mx::not_equal, best, ninf));
  }
  // The zero takes out's type so that the selection does not widen a half-precision result.
  KORVANE_ASSIGN(auto zero, ctx.astype(ctx.scalar_f32(0.0f), out.dtype()));
  return ctx.where_(alive, out, zero);
}

Result<mx::array> additive_from_allowed(TranslationContext& ctx, const mx::array& allowed,
                                        mx::Dtype dt) {
  KORVANE_ASSIGN(auto zero, ctx.astype(ctx.scalar_f32(0.0f), dt));
  KORVANE_ASSIGN(auto ninf,
                 ctx.astype(ctx.scalar_f32(-std::numeric_limits<float>::infinity()), dt));
  return ctx.where_(allowed, zero, ninf);
}

Result<mx::array> mask_as_additive(TranslationContext& ctx, const mx::array& mask, mx::Dtype dt) {
  // A plain cast would turn BOOL entries into 1 and 0, which as additive values no longer block
  // anything; hence the separate route for them.
  if (mask.dtype() != mx::bool_) return ctx.astype(mask, dt);
  return additive_from_allowed(ctx, mask, dt);
}

// Compares column numbers [1, kv_len] with row numbers [q_len, 1] by broadcasting. With q_len 2,
// kv_len 4 and offset 2 the row numbers are 2 and 3, so the first query may attend columns 0 to 2
// and the second 0 to 3.
Result<mx::array> causal_mask_topleft(TranslationContext& ctx, int32_t q_len, int32_t kv_len,
                                      int32_t offset, mx::Dtype dt) {
  KORVANE_ASSIGN(auto c, ctx.arange(0, kv_len, 1, mx::int32));
  KORVANE_ASSIGN(auto cols, ctx.reshape(c, {1, kv_len}));
  // The end is summed as double, since offset + q_len could overflow int32.
  KORVANE_ASSIGN(auto r, ctx.arange(offset, static_cast<double>(offset) + q_len, 1, mx::int32));
  KORVANE_ASSIGN(auto rows, ctx.reshape(r, {q_len, 1}));
  KORVANE_ASSIGN(auto allowed, ctx.less_equal(cols, rows));
  return additive_from_allowed(ctx, allowed, dt);
}

Result<mx::array> split_heads(TranslationContext& ctx, const mx::array& x, int32_t b, int32_t s,
                              int32_t h, int32_t d) {
  // The heads are cut out of the last axis before the transpose; reshaping directly to [b, h, s,
  // d] would mix values of different positions.
  KORVANE_ASSIGN(auto r, ctx.reshape(x, {b, s, h, d}));
  return ctx.transpose(r, {0, 2, 1, 3});
}

Result<mx::array> merge_heads(TranslationContext& ctx, const mx::array& x) {
  auto d = ctx.shape_of(x);
  // The rank check must precede the indexing of d up to d[3] below.
  if (d.size() != 4) return fail("mlx op failed");
  KORVANE_ASSIGN(auto t, ctx.transpose(x, {0, 2, 1, 3}));
  // The transpose has put each position's heads side by side, so they join in order: [2, 8, 5, 64]
  // becomes [2, 5, 8, 64], then [2, 5, 512].
  return ctx.reshape(t, {d[0], d[2], d[1] * d[3]});
}

// An explicit scale of 0 counts as absent. A head_size of 64 then gives 1/8 = 0.125; head_size
// must be positive for a finite result.
float attr_scale(const NodeDesc& node, int32_t head_size) {
  float s = node.float_attr("scale", 0.0f);
  if (s != 0.0f) return s;
  return 1.0f / std::sqrt(static_cast<float>(head_size));
}

int64_t attr_int(const NodeDesc& node, const std::string& name, int64_t def) {
  return node.int_attr(name, def);
}

std::optional<int32_t> dtype_of(const NodeView& node, size_t i) {
  auto info = node.input_info(i);
  if (!info) return std::nullopt;
  return info->elem_type;
}

Result<Qkv> input_qkv(TranslationContext& ctx, const NodeDesc& node) {
  KORVANE_ASSIGN(auto q, ctx.input(node, 0));
  KORVANE_ASSIGN(auto k, ctx.input(node, 1));
  KORVANE_ASSIGN(auto v, ctx.input(node, 2));
  return Qkv{q, k, v};
}

Result<int32_t> positive_heads(const NodeDesc& node, const char* name) {
  int64_t v = node.int_attr(name, 0);
  // A missing attribute reads as 0 and fails like an explicit 0. The upper bound is tested before
  // narrowing, because 4294967297 would otherwise wrap to a plausible 1.
  if (v < 1 || v > std::numeric_limits<int32_t>::max()) {
    return fail(fmt::format("{}: {} must be positive, got {}", node.op_type, name, v));
  }
  return static_cast<int32_t>(v);
}

}  // namespace korvane_ep::attention

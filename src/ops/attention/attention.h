// Transformer attention in its ONNX and ONNX Runtime forms, and rotary
// embeddings.
#pragma once

#include <cstddef>
#include <tuple>
#include <vector>

#include "bindings/mlx.h"
#include "registry/registry.h"

namespace korvane_ep::attention {

// Decline texts shared by the family's claims.
inline constexpr const char kVInfo[] = "V lacks tensor type/shape info";
inline constexpr const char kQInfo[] = "Q lacks tensor type/shape info";
inline constexpr const char kKInfo[] = "K lacks tensor type/shape info";
inline constexpr const char kQuantizedKvCache[] = "quantized KV cache is unsupported";
inline constexpr const char kQkNormPair[] =
    "q_norm_weight and k_norm_weight must be provided together";
inline constexpr const char kAtLeastOneOutputShort[] = "requires at least 1 output";
inline constexpr const char kOptionalInputUnsupported[] = "optional input {} is unsupported";
inline constexpr const char kInputSlotLacksInfo[] = "input {} lacks tensor type/shape info";

// Appends the module's rows in table order.
void register_attention(std::vector<RegisteredOp>& rows);

// What the compiled language-model paths need to know of attention nodes and calls.
const StepFamily* step_family();

// For the claims: whether input i of a node with n_in inputs is there.
struct InputPresent {
  const NodeView& node;
  size_t n_in;
  bool operator()(size_t i) const { return i < n_in && node.input_present(i); }
};

// com.microsoft PagedAttention.
ClaimDecision paged_attention_claim(const NodeView& node);
Status paged_attention_op(TranslationContext& ctx, const NodeDesc& node);

// com.microsoft GroupQueryAttention.
ClaimDecision group_query_attention_claim(const NodeView& node);
ShapeSafety group_query_attention_compile_shape_safety(const NodeView& node);
Status group_query_attention_op(TranslationContext& ctx, const NodeDesc& node);
// One attention step over shared fixed-capacity key/value buffers at the
// offset bound as "__gqa_valid_past": (present key, present value, attention).
Result<std::tuple<mx::array, mx::array, mx::array>> gqa_shared_compiled(
    TranslationContext& ctx, const mx::array& past_k, const mx::array& past_v, const mx::array& k,
    const mx::array& v, float scale, const mx::array& q, int32_t s, int32_t capacity);

// ONNX Attention (default domain, since 23).
ClaimDecision attention_claim(const NodeView& node);
ShapeSafety attention_compile_shape_safety(const NodeView& node);
Status attention_op(TranslationContext& ctx, const NodeDesc& node);

// com.microsoft Attention.
ClaimDecision ms_attention_claim(const NodeView& node);
Status ms_attention_op(TranslationContext& ctx, const NodeDesc& node);

// com.microsoft MultiHeadAttention.
ClaimDecision multihead_attention_claim(const NodeView& node);
Status multihead_attention_op(TranslationContext& ctx, const NodeDesc& node);

// com.microsoft PackedMultiHeadAttention.
ClaimDecision packed_multihead_attention_claim(const NodeView& node);
Status packed_multihead_attention_op(TranslationContext& ctx, const NodeDesc& node);

// RotaryEmbedding (both domains) and com.microsoft MRotaryEmbedding.
ClaimDecision rotary_embedding_claim(const NodeView& node);
Status rotary_embedding_op(TranslationContext& ctx, const NodeDesc& node);
ClaimDecision mrotary_embedding_claim(const NodeView& node);
Status mrotary_embedding_op(TranslationContext& ctx, const NodeDesc& node);

}  // namespace korvane_ep::attention

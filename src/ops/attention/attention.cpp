/*
 * Supplies the registry rows for the attention and rotary-embedding operators. Each row ties a
 * domain and op type to a translation function, a claim function, a shape-safety rule and the
 * shared step family. Five rows also carry a function that computes a node's graph roles as bits,
 * either fixed or dependent on which outputs the node has.
 */
#include "ops/attention/attention.h"

#include "registry/claim_io.h"
#include "registry/graph_facts.h"
#include "registry/domains.h"

namespace korvane_ep::attention {

namespace {

using domains::kDefault;
using domains::kMicrosoft;
constexpr const char* kSliceReason = lacks_output_shapes(MlxPrimitive::Slice);
// Names two primitives, where the call above takes one. The MLX version is part of the literal and
// has to be kept current by hand.
constexpr const char* kSliceScatterReason =
    "emits MLX Slice and Scatter, which lack Primitive::output_shapes in MLX 0.32.2";

// Both outputs 1 and 2, the present key and value, must be there; with one alone the result is 0,
// which adds no bit when combined with other roles.
uint32_t present_kv_anchor(const NodeView& node) {
  return node.output_present(1) && node.output_present(2) ? graph_role::kDecoderAnchor : 0;
}

// An anchor whatever its outputs are, so the node is not examined.
uint32_t paged_attention_roles(const NodeView&) { return graph_role::kDecoderAnchor; }

uint32_t group_query_attention_roles(const NodeView& node) { return present_kv_anchor(node); }

// The quantized-attention bit is set for every node, the anchor bit only when both present outputs
// exist. Default-domain Attention and MultiHeadAttention share this function.
uint32_t attention_roles(const NodeView& node) {
  return present_kv_anchor(node) | graph_role::kQuantizedAttention;
}

uint32_t packed_attention_roles(const NodeView&) { return graph_role::kPackedAttention; }

}  // namespace

// | # | domain        | op type                  | since | shape safety               |
// |---|---------------|--------------------------|-------|----------------------------|
// | 1 | com.microsoft | PagedAttention           | any   | specialised: Slice/Scatter |
// | 2 | com.microsoft | GroupQueryAttention      | any   | per node                   |
// | 3 | default       | Attention                | 23+   | per node                   |
// | 4 | com.microsoft | Attention                | any   | specialised: Slice         |
// | 5 | com.microsoft | MultiHeadAttention       | any   | shapeless-safe             |
// | 6 | com.microsoft | PackedMultiHeadAttention | any   | specialised: Slice         |
// | 7 | default       | RotaryEmbedding          | 23+   | specialised: Slice         |
// | 8 | com.microsoft | RotaryEmbedding          | any   | specialised: Slice         |
// | 9 | com.microsoft | MRotaryEmbedding         | any   | specialised: Slice         |
void register_attention(std::vector<RegisteredOp>& rows) {
  // Copied into the five rows whose reason is Slice alone.
  const auto sliced = CompileShapeSafety::shape_specialised_only(kSliceReason);
  const StepFamily* step = step_family();
  // Fields are matched by position, so the empty braces hold the place between the step family and
  // the roles function.
  rows.push_back({CompileShapeSafety::shape_specialised_only(kSliceScatterReason),
                  kMicrosoft,
                  "PagedAttention",
                  paged_attention_op,
                  paged_attention_claim,
                  -1,
                  -1,
                  step,
                  {},
                  paged_attention_roles});
  // Safety is asked of a callback for each node here, as in the next row, rather than fixed for
  // the op type.
  rows.push_back({CompileShapeSafety::by(group_query_attention_compile_shape_safety),
                  kMicrosoft,
                  "GroupQueryAttention",
                  group_query_attention_op,
                  group_query_attention_claim,
                  -1,
                  -1,
                  step,
                  {},
                  group_query_attention_roles});
  // Shares its op type with the next row; the domain tells them apart, and this one starts at
  // version 23.
  rows.push_back({CompileShapeSafety::by(attention_compile_shape_safety),
                  kDefault,
                  "Attention",
                  attention_op,
                  attention_claim,
                  23,
                  -1,
                  step,
                  {},
                  attention_roles});
  // Ends after the step family, so this row names no roles function, unlike the other Attention
  // row.
  rows.push_back(
      {sliced, kMicrosoft, "Attention", ms_attention_op, ms_attention_claim, -1, -1, step});
  rows.push_back({CompileShapeSafety::safe(),
                  kMicrosoft,
                  "MultiHeadAttention",
                  multihead_attention_op,
                  multihead_attention_claim,
                  -1,
                  -1,
                  step,
                  {},
                  attention_roles});
  rows.push_back({sliced,
                  kMicrosoft,
                  "PackedMultiHeadAttention",
                  packed_multihead_attention_op,
                  packed_multihead_attention_claim,
                  -1,
                  -1,
                  step,
                  {},
                  packed_attention_roles});
  // Both RotaryEmbedding rows use the same claim and translation functions, so a change to either
  // function affects both domains.
  rows.push_back({sliced, kDefault, "RotaryEmbedding", rotary_embedding_op, rotary_embedding_claim,
                  23, -1, step});
  rows.push_back({sliced, kMicrosoft, "RotaryEmbedding", rotary_embedding_op,
                  rotary_embedding_claim, -1, -1, step});
  rows.push_back({sliced, kMicrosoft, "MRotaryEmbedding", mrotary_embedding_op,
                  mrotary_embedding_claim, -1, -1, step});
}

}  // namespace korvane_ep::attention

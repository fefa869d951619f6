// PagedAttention claim and its registry row.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "claim_table.h"
#include "ops/attention/attention.h"

namespace korvane_ep {
namespace {

using namespace claim_cases;
using claim_table::absent;
using claim_table::Case;
using claim_table::In;
using claim_table::unnamed;
using claim_table::x;

// 4 query heads over 2 key/value heads of size 8, 5 tokens, 10 blocks of 4.
struct PagedNode {
  int32_t t = F16;
  // A slot's position in these vectors is its input or output number, so an optional slot that is
  // left out must still hold absent() or unnamed() whenever a later one is set.
  std::vector<In> ins;
  std::vector<Io> outs;
};

// The sizes agree with each other: the query is 4 x 8 = 32 wide, key and value are 2 x 8 = 16, and
// both caches end in [2, 8]. Only the tensors of type t change with the argument; the last three
// inputs stay int32.
PagedNode separate(int32_t t = F16) {
  PagedNode n{t, {}, {}};
  // Slots 3 and 4 are the key and value caches, and outputs 1 and 2 repeat their type and shape.
  n.ins = {x(t, {5, 32}),     x(t, {5, 16}),    x(t, {5, 16}),  x(t, {10, 4, 2, 8}),
           x(t, {10, 4, 2, 8}), x(I32, {3}), x(I32, {2}), x(I32, {2, 3})};
  n.outs = {{t, {5, 32}}, {t, {10, 4, 2, 8}}, {t, {10, 4, 2, 8}}};
  return n;
}

// One latent head of size 16 with 8-wide values.
PagedNode latent() {
  PagedNode n{F16, {}, {}};
  // Slots 2 and 4, the value and its cache, are absent because this layout aliases value to key.
  // The query is 4 heads x 16 = 64 wide and the key is 1 x 16.
  n.ins = {x(F16, {5, 64}), x(F16, {5, 16}), absent(),    x(F16, {10, 4, 1, 16}),
           absent(),        x(I32, {3}),     x(I32, {2}), x(I32, {2, 3})};
  // The output is 4 x 8 = 32 wide, not 64, so the rows that claim this node must also pass
  // v_head_size 8. There is one cache output and no second one for values.
  n.outs = {{F16, {5, 32}}, {F16, {10, 4, 1, 16}}};
  return n;
}

// Optional slot i (8 and later) set, the slots before it absent.
PagedNode with(PagedNode n, size_t i, In in) {
  while (n.ins.size() <= i) n.ins.push_back(absent());
  // The loop only lengthens the list, so a slot that is already there is replaced, as when slot 2
  // of latent() gets a value. The node is taken by value: calls can be nested to set slots 8 and
  // 9, and the base stays unchanged.
  n.ins[i] = std::move(in);
  return n;
}

using Attrs = std::function<void(fake_graph::Node&)>;

Attrs attrs(std::vector<std::pair<const char*, int64_t>> ints,
            std::vector<std::pair<const char*, const char*>> strings = {},
            std::vector<std::pair<const char*, float>> floats = {}) {
  // Captures by copy because the function runs after attrs has returned. The const char* entries
  // are copied as pointers, which is enough for the string literals passed here.
  return [=](fake_graph::Node& n) {
    // Going through a map lets a row replace a default: {"num_heads", 3} overwrites the 4 here,
    // and the node receives that name once.
    std::map<std::string, int64_t> all = {{"num_heads", 4}, {"kv_num_heads", 2}};
    for (auto [k, v] : ints) all[k] = v;
    for (const auto& [k, v] : all) n.attr_int(k, v);
    for (auto [k, v] : strings) n.attr_string(k, v);
    for (auto [k, v] : floats) n.attr_float(k, v);
  };
}

Attrs latent_attrs(std::vector<std::pair<const char*, int64_t>> ints,
                   std::vector<std::pair<const char*, float>> floats = {}) {
  return [=](fake_graph::Node& n) {
    // These three are set straight on the node, without the map used in attrs, so ints should not
    // name them again.
    n.attr_int("num_heads", 4).attr_int("kv_num_heads", 1).attr_string("kv_cache_layout", "LATENT");
    for (auto [k, v] : ints) n.attr_int(k, v);
    for (auto [k, v] : floats) n.attr_float(k, v);
  };
}

// A decline of std::nullopt means the node must be claimed; otherwise it holds the expected
// reason.
Case paged(const PagedNode& n, Attrs a, std::optional<std::string> decline) {
  return Case{"PagedAttention", 1, n.ins, n.outs, std::move(a), std::move(decline), "com.microsoft"};
}

TEST(PagedAttentionClaim, Table) {
  const PagedNode base = separate();
  PagedNode dyn_out = base;
  // An unknown output shape does not stop the claim, while the unknown query width in the next
  // variant does, since the head size is derived from it.
  dyn_out.outs[0] = {F16, {-1, -1}};
  PagedNode dyn_query = base;
  dyn_query.ins[0] = x(F16, {5, -1});
  // Pads to 18 slots with absent ones, so the input count is judged by slots and not by how many
  // are filled.
  PagedNode wide = base;
  while (wide.ins.size() < 18) wide.ins.push_back(absent());
  PagedNode value_out_latent = latent();
  value_out_latent.outs.push_back({F16, {10, 4, 1, 16}});
  PagedNode fp32_cache_out = base;
  fp32_cache_out.outs[2] = {F32, {10, 4, 2, 8}};
  PagedNode no_cache_out = base;
  no_cache_out.outs = {{F16, {5, 32}}, unnamed(), unnamed()};
  // 64 positions by 2 means a rotary dimension of 4 within a head of 8. Offset 4 would fit (4 + 4
  // = 8) but is no multiple of 8; offset 8 is a multiple but ends at 12.
  const In cos = x(F16, {64, 2});
  PagedNode rotary = with(with(base, 8, cos), 9, cos);
  PagedNode rotary_rank1 = with(with(base, 8, x(F16, {64})), 9, x(F16, {64}));
  PagedNode rotary_f32 = with(with(base, 8, x(F32, {64, 2})), 9, x(F32, {64, 2}));
  PagedNode rotary_one = with(base, 8, cos);
  PagedNode latent_kv2 = latent();
  // Key and cache widen together, 2 heads x 16 = 32, so the shapes still agree and the head count
  // is what gets this node declined.
  latent_kv2.ins[1] = x(F16, {5, 32});
  latent_kv2.ins[3] = x(F16, {10, 4, 2, 16});

  // Rows start from a node that is claimed and change one aspect, so that the expected reason
  // belongs to that aspect. Keep new rows that way, or an earlier check may answer first.
  const std::vector<Case> cases = {
      paged(base, attrs({}), std::nullopt),
      paged(separate(BF16), attrs({}), std::nullopt),
      paged(no_cache_out, attrs({}), std::nullopt),
      paged(separate(F32), attrs({}), "PagedAttention is only supported for fp16/bf16 (T)"),
      paged(separate(F64), attrs({}), "output must be an MLX float dtype, got fp64"),
      paged(base, attrs({}, {{"k_cache_dtype", "int4"}}),
            "k_cache_dtype=\"int4\" sub-byte packing is unsupported"),
      paged(base, attrs({}, {{"v_cache_dtype", "float4e2m1"}}),
            "v_cache_dtype=\"float4e2m1\" sub-byte packing is unsupported"),
      paged(base, attrs({}, {{"k_cache_dtype", "int8"}}), std::nullopt),
      paged(wide, attrs({}),
            "expects 8 required inputs plus optional rotary, scheduling, normalization, and "
            "scale inputs, got 18"),
      paged(base, attrs({}, {{"kv_cache_layout", "latent"}}),
            "kv_cache_layout must be SEPARATE or LATENT"),
      paged(separate(), attrs({{"num_heads", 3}}),
            "num_heads (3) must be a positive multiple of kv_num_heads (2)"),
      paged(dyn_out, attrs({}), std::nullopt),
      paged(dyn_query, attrs({}), "query must be [num_tokens,num_heads*head_size]"),
      paged(base, attrs({{"v_head_size", -1}}), "v_head_size must be non-negative"),
      paged(base, attrs({{"local_window_size", 16}}),
            "sliding-window attention (local_window_size) is not supported"),
      paged(base, attrs({}, {}, {{"softcap", 30.0f}}), "attention softcap is not supported"),
      paged(base, attrs({{"is_causal", 0}}),
            "bidirectional attention (is_causal=0) is not supported"),
      paged(base, attrs({{"is_causal", 1}}), std::nullopt),
      paged(base, attrs({}, {{"k_quant_type", "PER_TENSOR"}}), "quantized KV cache is unsupported"),
      paged(fp32_cache_out, attrs({}), "cache output 2 must share activation dtype"),
      // Rotary.
      paged(rotary, attrs({{"do_rotary", 1}}), std::nullopt),
      paged(rotary, attrs({{"do_rotary", 1}, {"rotary_offset", 4}}),
            "rotary_offset must be a multiple of 8"),
      paged(base, attrs({{"rotary_offset", 4}}), std::nullopt),
      paged(rotary, attrs({{"do_rotary", 1}, {"rotary_offset", 8}}),
            "rotary_offset + rotary_dim must not exceed head_size"),
      paged(rotary_one, attrs({{"do_rotary", 1}}),
            "do_rotary=1 requires cos_cache and sin_cache inputs"),
      paged(rotary_f32, attrs({{"do_rotary", 1}}),
            "cos_cache/sin_cache must share the output float dtype"),
      paged(rotary_rank1, attrs({{"do_rotary", 1}}), "cos_cache must be [max_positions,rotary_dim/2]"),
      // Optional scheduling and normalisation inputs.
      paged(with(base, 10, x(I32, {5})), attrs({}), std::nullopt),
      paged(with(base, 10, x(I32, {4})), attrs({}), "slot_mapping must be int32 [num_tokens]"),
      paged(with(base, 11, x(F16, {4})), attrs({}), std::nullopt),
      paged(with(base, 11, x(F32, {4})), attrs({}),
            "head_sink must be [num_heads] in activation dtype"),
      paged(with(base, 12, x(F16, {8})), attrs({}),
            "q_norm_weight and k_norm_weight must be provided together"),
      paged(with(with(base, 12, x(F16, {8})), 13, x(F16, {16})), attrs({}),
            "Q/K norm weight 13 must be [head_size] in activation dtype"),
      paged(with(base, 16, x(I32, {2})), attrs({}), std::nullopt),
      paged(with(base, 16, x(I32, {2, 1})), attrs({}), "attention_metadata must be int32 [2]"),
      paged(with(base, 14, x(F32, {1})), attrs({}), "quantized KV cache is unsupported"),
      // The latent layout.
      paged(latent(), latent_attrs({{"v_head_size", 8}}, {{"scale", 0.25f}}), std::nullopt),
      paged(latent(), latent_attrs({{"v_head_size", 8}}),
            "LATENT layout with asymmetric value heads requires an explicit scale"),
      paged(latent(), latent_attrs({{"v_head_size", 32}}, {{"scale", 0.25f}}),
            "LATENT v_head_size must not exceed head_size"),
      paged(latent_kv2,
            [](fake_graph::Node& n) {
              // Written out by hand because latent_attrs fixes kv_num_heads at 1.
              n.attr_int("num_heads", 4).attr_int("kv_num_heads", 2).attr_string("kv_cache_layout",
                                                                                 "LATENT");
            },
            "LATENT layout requires kv_num_heads=1"),
      paged(with(latent(), 2, x(F16, {5, 16})), latent_attrs({}),
            "LATENT layout aliases value to key and requires absent value/value_cache"),
      paged(value_out_latent, latent_attrs({{"v_head_size", 8}}, {{"scale", 0.25f}}),
            "LATENT layout has no separate value cache output"),
  };
  claim_table::check_table(cases);
}

TEST(PagedAttentionClaim, RowComesFirstAndIsShapeSpecialised) {
  std::vector<RegisteredOp> rows;
  attention::register_attention(rows);
  // An ASSERT, since rows[0] below must not be read from an empty vector.
  ASSERT_FALSE(rows.empty());
  EXPECT_STREQ(rows[0].op_type, "PagedAttention");
  EXPECT_STREQ(rows[0].domain, "com.microsoft");
  EXPECT_EQ(rows[0].shape_safety.fixed.kind, ShapeSafety::Kind::ShapeSpecialisedOnly);
  // The reason is compared as a whole string, version included, so changing its text in the
  // registry means changing it here.
  EXPECT_STREQ(rows[0].shape_safety.fixed.reason,
               "emits MLX Slice and Scatter, which lack Primitive::output_shapes in MLX 0.32.2");
}

}  // namespace
}  // namespace korvane_ep

// Claims of the linear-attention and state-space operators: accepted forms and
// the exact decline texts, including the default-domain forms this ONNX
// Runtime cannot load.
#include "ops/ssm/ssm.h"

#include <gtest/gtest.h>

#include "claim_cases.h"
#include "claim_table.h"

using namespace korvane_ep;

namespace {

using namespace claim_cases;
using namespace claim_table;

// Rows ending in kMs test the operator in this domain. Rows that omit the field use the default
// domain, where the same shapes can get a different verdict.
const char* const kMs = "com.microsoft";

// The setter owns a copy of v but keeps only the pointer name, so name must outlive it. Callers
// here pass string literals.
auto string_attr(const char* name, std::string v) {
  return [name, v](fake_graph::Node& n) { n.attr_string(name, v); };
}
// Packs several attribute setters into one, since a case has a single field for them. The setters
// are captured by copy, so temporaries such as heads(2, 2) may be passed, and the comma fold runs
// them from left to right.
template <typename... F>
auto all(F... f) {
  return [=](fake_graph::Node& n) { (f(n), ...); };
}
auto heads(int64_t q, int64_t kv) {
  return all(int_attr("q_num_heads", q), int_attr("kv_num_heads", kv));
}
// The result is always rank 1: i64({5}) has shape [1], not a scalar. The values are fixed in the
// tensor, so wrapping it in constant() lets a claim judge the index itself.
fake_graph::TensorData i64(std::vector<int64_t> v) {
  auto n = static_cast<int64_t>(v.size());
  return fake_graph::TensorData::of(I64, {n}, v);
}

// query [2, 3, hq * 4], key [2, 3, hk * 4], value [2, 3, hkv * 4], decay and beta per head.
std::vector<In> qkv(int hq, int hk, int hkv, bool past = false, bool gates = true) {
  // Batch 2, length 3 and head size 4 are fixed, so a head count alone sets each width: hq = 8
  // gives a query 32 wide.
  std::vector<In> v{x(F32, {2, 3, hq * 4}), x(F32, {2, 3, hk * 4}), x(F32, {2, 3, hkv * 4})};
  // Ends the list after three inputs, which tests optional inputs that are left off entirely
  // rather than marked absent.
  if (!gates && !past) return v;
  // Inputs are matched by position. Without the absent() placeholder, decay would move into the
  // past_state slot and beta into the decay slot.
  v.push_back(past ? x(F32, {2, hkv, 4, 4}) : absent());
  if (gates) {
    // Decay has one value per kv head, while beta below uses its single-value form.
    v.push_back(x(F32, {2, 3, hkv}));
    v.push_back(x(F32, {2, 3, 1}));
  }
  return v;
}

// Where both domains see the same inputs they can differ: q=4 with kv=8 passes in com.microsoft,
// where either count may divide the other, but the default domain needs q divisible by kv. Key
// heads follow from the width: at head size 32 / 8 = 4, a key 8 wide holds 2 heads, which divides
// 8, while one 12 wide holds 3 and is declined. With no update_rule the gated_delta rule applies
// and needs decay; "linear" accepts the same three inputs.
TEST(SsmClaims, LinearAttention) {
  // Output width and state follow the kv heads, not the query heads: kv=8 gives 8 * 4 = 32 and a
  // [2, 8, 4, 4] state, even when the query has only 4 heads.
  std::vector<Io> out{{F32, {2, 3, 8 * 4}}, {F32, {2, 8, 4, 4}}};
  std::vector<Io> out2{{F32, {2, 3, 2 * 4}}, {F32, {2, 2, 4, 4}}};
  check_table({
      {"LinearAttention", 1, qkv(4, 8, 8), out, heads(4, 8), std::nullopt, kMs},
      {"LinearAttention", 27, qkv(4, 8, 8), out, heads(4, 8),
       "ai.onnx LinearAttention requires q_num_heads divisible by kv_num_heads"},
      {"LinearAttention", 1, qkv(8, 2, 8), out, heads(8, 8), std::nullopt, kMs},
      {"LinearAttention", 27, qkv(8, 2, 8), out, heads(8, 8),
       "ai.onnx LinearAttention key must use kv_num_heads heads"},
      {"LinearAttention", 1, qkv(8, 3, 8), out, heads(8, 8),
       "key heads inferred from key hidden size must divide kv_num_heads", kMs},
      {"LinearAttention", 1, qkv(2, 2, 2), out2, all(heads(2, 2), int_attr("state_window", 9)),
       "state_window must be in [0,8], got 9", kMs},
      {"LinearAttention", 1, qkv(2, 2, 2), out2, all(heads(2, 2), int_attr("state_window", -1)),
       "state_window must be in [0,8], got -1", kMs},
      {"LinearAttention", 1, qkv(2, 2, 2), out2,
       all(heads(2, 2), string_attr("update_rule", "Gated")), R"(unsupported update_rule "Gated")",
       kMs},
      {"LinearAttention", 1, qkv(2, 2, 2, false, false), out2,
       all(heads(2, 2), string_attr("update_rule", "linear")), std::nullopt, kMs},
      {"LinearAttention", 1, qkv(2, 2, 2, false, false), out2, heads(2, 2),
       R"(update_rule "gated_delta" requires the decay input)", kMs},
      {"LinearAttention", 1, qkv(2, 2, 2), out2, heads(3, 2),
       "q_num_heads and kv_num_heads must be positive and one must divide the other, got q=3, "
       "kv=2",
       kMs},
      {"LinearAttention",
       1,
       {x(F32, {-1, 3, 8}), x(F32, {-1, 3, 8}), x(F32, {-1, 3, 8}), x(F32, {2, 2, 4, 4})},
       {{F32, {-1, 3, 8}}},
       all(heads(2, 2), string_attr("update_rule", "linear")),
       "past_state shape [2, 2, 4, 4] must be [-1, 2, 4, 4]",
       kMs},
      {"LinearAttention",
       1,
       {x(F32, {2, 3, 8}), x(F32, {2, 3, 8}), x(F32, {2, 3, 6}), absent(), x(F32, {2, 3, 4}),
        x(F32, {2, 3, 1})},
       out2,
       heads(2, 4),
       "value hidden size must be a positive multiple of kv_num_heads",
       kMs},
      {"LinearAttention",
       1,
       {x(F32, {2, 3, 16}), x(F32, {2, 3, 16}), x(F32, {2, 3, 16}), absent(), x(F32, {2, 3, 4}),
        x(F32, {2, 3, 2})},
       {{F32, {2, 3, 16}}},
       heads(4, 4),
       "beta must have shape [B,T,1] or [B,T,kv_num_heads]",
       kMs},
      {"LinearAttention", 1, qkv(2, 2, 2, true), out2, heads(2, 2), std::nullopt, kMs},
  });
}

// The state holds the last kernel - 1 steps: a weight of [3, 1, 4] needs 4 - 1 = 3, so a
// past_state of length 2 is declined. A state_window of 4 adds a leading dimension of 4 to both
// past and present state. past_state may be left out even though the present state is an output.
TEST(SsmClaims, CausalConvWithState) {
  std::vector<Io> outs{{F32, {2, 3, 5}}, {F32, {2, 3, 3}}};
  check_table({
      // The decode form with an absent bias before past_state.
      {"CausalConvWithState",
       1,
       {x(F32, {2, 3, 5}), x(F32, {3, 1, 4}), absent(), x(F32, {2, 3, 3})},
       outs,
       {},
       std::nullopt,
       kMs},
      {"CausalConvWithState",
       1,
       {x(F32, {2, 3, 5}), x(F32, {3, 1, 4}), x(F32, {3})},
       outs,
       {},
       std::nullopt,
       kMs},
      {"CausalConvWithState",
       27,
       {x(F32, {2, 3, 5}), x(F32, {3, 1, 4}), x(F32, {3}), x(F32, {2, 3, 2})},
       outs,
       {},
       "past_state must have dtype fp32 and shape [2, 3, 3], got fp32 [2, 3, 2]"},
      {"CausalConvWithState",
       1,
       {x(F32, {2, 3, 5}), x(F32, {3, 1, 4}), x(F32, {3}), x(F32, {4, 2, 3, 3})},
       {{F32, {2, 3, 5}}, {F32, {4, 2, 3, 3}}},
       int_attr("state_window", 4),
       std::nullopt,
       kMs},
      {"CausalConvWithState",
       1,
       {x(F32, {2, 3, 5}), x(F16, {3, 1, 4})},
       outs,
       {},
       "input/weight must share one float dtype, got fp32 / fp16",
       kMs},
      {"CausalConvWithState",
       1,
       {x(F32, {2, 3, 5}), x(F32, {3, 1, 4})},
       outs,
       string_attr("activation", "relu"),
       R"(activation must be "none", "silu", or "swish", got "relu")",
       kMs},
      {"CausalConvWithState",
       1,
       {x(F32, {2, 3, 5}), x(F32, {3, 1, 4})},
       outs,
       int_attr("dilation", 2),
       "only dilation=1 is supported",
       kMs},
      {"CausalConvWithState",
       1,
       {x(F32, {2, 5, 3}), x(F32, {3, 1, 4})},
       outs,
       int_attr("channels_last", 1),
       "only channels_last=0 is supported",
       kMs},
  });
}

// Without a mode attribute the write is linear and must fit: index 5 plus length 4 is 9, past the
// 8 slots, while 4 + 4 = 8 just fits. A linear index known only at run time is still claimed; a
// circular one is not. Axis -3 lies inside the printed range but resolves to 0 in rank 3, the
// batch dimension, so it is declined like axis 0.
TEST(SsmClaims, TensorScatter) {
  // With no axis attribute the update runs along dimension 1, so 8 is the capacity that write
  // indices are checked against.
  Shape cache{1, 8, 4};
  check_table({
      {"TensorScatter", 24, {x(F32, cache), x(F32, {1, 3, 4})}, {{F32, cache}}, {}, std::nullopt},
      {"TensorScatter",
       24,
       {x(F32, cache), x(F32, {1, 3, 4}), x(I64, {1})},
       {{F32, cache}},
       {},
       std::nullopt},
      {"TensorScatter",
       24,
       {x(F32, cache), x(F32, {1, 4, 4}), constant(i64({5}))},
       {{F32, cache}},
       {},
       "linear TensorScatter write index plus update length must fit in the "
       "cache"},
      {"TensorScatter",
       24,
       {x(F32, cache), x(F32, {1, 4, 4}), constant(i64({4}))},
       {{F32, cache}},
       {},
       std::nullopt},
      {"TensorScatter",
       24,
       {x(F32, cache), x(F32, {1, 3, 4}), constant(i64({8}))},
       {{F32, cache}},
       string_attr("mode", "circular"),
       "circular TensorScatter write index must be in [0, 8)"},
      {"TensorScatter",
       24,
       {x(F32, cache), x(F32, {1, 3, 4}), x(I64, {1})},
       {{F32, cache}},
       string_attr("mode", "circular"),
       "circular TensorScatter requires constant write_indices because MLX cannot split an "
       "update at a dynamic wrap point"},
      {"TensorScatter",
       24,
       {x(F32, {2, 8, 4}), x(F32, {2, 3, 4}), constant(i64({1, 2}))},
       {{F32, {2, 8, 4}}},
       {},
       "dynamic TensorScatter requires past_cache batch size 1, got shape [2, 8, 4]"},
      {"TensorScatter",
       24,
       {x(F32, cache), x(F32, {1, 3, 4})},
       {{F32, cache}},
       int_attr("axis", 0),
       "axis must name a non-batch dimension in [-3, 2], got 0"},
      {"TensorScatter",
       24,
       {x(F32, cache), x(F32, {1, 3, 4})},
       {{F32, cache}},
       int_attr("axis", -3),
       "axis must name a non-batch dimension in [-3, 2], got -3"},
      {"TensorScatter",
       24,
       {x(F32, cache), x(F32, {1, 3, 4})},
       {{F32, cache}},
       int_attr("axis", 3),
       "axis must name a non-batch dimension in [-3, 2], got 3"},
      {"TensorScatter",
       24,
       {x(F32, cache), x(F32, {1, 3, 5})},
       {{F32, cache}},
       {},
       "update dimension 2 must equal past_cache (5 != 4)"},
  });
}

// Declined rows differ from a claimed one in a single respect, so the text can be tied to its
// cause. A full-width gate is declined although it would broadcast. LinearAttentionGate accepts
// fp32 parameters beside an fp16 X, and needs b only once a second output is requested. For
// GatedRMSNorm, 12 is a multiple of a scale of 4 but not of 5.
TEST(SsmClaims, GateHelpers) {
  check_table({
      {"GatedAdd",
       1,
       {x(F32, {2, 3, 8}), x(F32, {2, 3, 8}), x(F32, {2, 3, 1})},
       {{F32, {2, 3, 8}}},
       {},
       std::nullopt,
       kMs},
      {"GatedAdd",
       1,
       {x(F32, {2, 3, 8}), x(F32, {2, 3, 8}), x(F32, {2, 3, 8})},
       {{F32, {2, 3, 8}}},
       {},
       "gate shape must equal X shape with the last dimension replaced by 1",
       kMs},
      {"LinearAttentionGate",
       1,
       {x(F16, {2, 3, 4}), x(F32, {4}), x(F32, {4}), absent()},
       {{F16, {2, 3, 4}}},
       {},
       std::nullopt,
       kMs},
      {"LinearAttentionGate",
       1,
       {x(F16, {2, 3, 4}), x(F32, {4}), x(F32, {4}), absent()},
       {{F16, {2, 3, 4}}, {F16, {2, 3, 4}}},
       {},
       "b is required when beta output is requested",
       kMs},
      {"GatedRMSNorm",
       1,
       {x(F32, {2, 12}), x(F32, {4}), x(F32, {2, 12})},
       {{F32, {2, 12}}},
       {},
       std::nullopt,
       kMs},
      {"GatedRMSNorm",
       1,
       {x(F32, {2, 12}), x(F32, {5}), x(F32, {2, 12})},
       {{F32, {2, 12}}},
       {},
       "scale must be [C] and X's last dimension must be a multiple of C",
       kMs},
      {"GatedRMSNorm",
       1,
       {x(F32, {2, 12}), x(F32, {4}), x(F32, {2, 12})},
       {{F32, {2, 12}}},
       string_attr("activation", "relu"),
       "activation must be silu, swish or sigmoid, got relu",
       kMs},
  });
}

}  // namespace

// Attention claims and the lowering forms ONNX Runtime cannot reach (the
// window attributes of later since-versions).
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "claim_table.h"
#include "engine/context.h"
#include "fake_graph.h"
#include "fake_ort.h"
#include "ops/attention/attention.h"
#include "ops/attention/rotary.h"
#include "ops/attention/sdpa.h"
#include "ops/attention/step_trace.h"

namespace korvane_ep {
namespace {

using namespace claim_cases;

// An absent optional slot.
const Io kAbsent{0, {}};

// The outcome of both queries made on one node, so a test can check the claim and the shape safety
// together.
struct Verdict {
  std::string decline;  // empty when claimed
  ShapeSafety::Kind safety = ShapeSafety::Kind::Safe;
};

// Builds a graph with a single node from the type and shape lists, then asks for its claim and its
// compile safety.
Verdict run(const char* op, const char* domain, int since, const std::vector<Io>& in,
            const std::vector<Io>& out, const std::function<void(fake_graph::Node&)>& attrs = {}) {
  // The view below keeps using this api pointer, so the owner has to stay in scope until both
  // queries are done.
  auto api = fake_graph::make_api();
  fake_graph::Graph g;
  std::vector<std::string> ins, outs;
  for (size_t i = 0; i < in.size(); ++i) {
    // A type-0 slot becomes an empty name, which is how ONNX marks an omitted optional. It still
    // takes its place in the list: {q, absent, k} gives "in0", "", "in2".
    std::string name = in[i].type == 0 ? "" : "in" + std::to_string(i);
    if (!name.empty()) g.input(name, in[i].type, in[i].shape);
    ins.push_back(name);
  }
  for (size_t i = 0; i < out.size(); ++i) {
    std::string name = out[i].type == 0 ? "" : "out" + std::to_string(i);
    if (!name.empty()) g.tensor(name, out[i].type, out[i].shape);
    outs.push_back(name);
  }
  auto& n = g.add(op, ins, outs);
  n.since_version = since;
  n.domain = domain;
  // Calling an empty std::function throws, and rows without attributes pass {}.
  if (attrs) attrs(n);
  NodeView view(api.get(), fake_graph::handle(&n));
  ClaimDecision d = claim_decision(view);
  // Safety is computed even when the claim is declined; the sliding-window bias check at the end
  // of GqaClaim relies on getting both from one call.
  Verdict r{d.claimed() ? std::string() : d.reason(), compile_shape_safety(view).value().kind};
  // Checked after both queries, so a status left unreleased by either one fails the test that
  // called run.
  EXPECT_EQ(fake_graph::state().live_statuses, 0);
  return r;
}

// A claim-table row from this file's form: a type-0 slot is absent, an empty
// decline means claimed.
claim_table::Case row(const char* op, const char* domain, int since, const std::vector<Io>& in,
                      const std::vector<Io>& out, std::function<void(fake_graph::Node&)> attrs,
                      const std::string& decline) {
  claim_table::Case c{op, since, {}, {}, std::move(attrs), std::nullopt, domain};
  // Absent inputs and unnamed outputs have their own markers in the claim table, so the type-0
  // form must be translated here and not passed through.
  for (const Io& i : in) c.ins.push_back(i.type == 0 ? claim_table::absent() : claim_table::In{i});
  for (const Io& o : out) c.outs.push_back(o.type == 0 ? claim_table::unnamed() : o);
  // Decline stays nullopt for an empty string, so a row cannot expect a decline with an empty
  // reason.
  if (!decline.empty()) c.decline = decline;
  return c;
}

// ---- ONNX Attention claim -----------------------------------------------------------------

struct AttnCase {
  const char* name;
  int since;
  std::vector<Io> in;
  std::vector<Io> out;
  std::function<void(fake_graph::Node&)> attrs;
  std::string decline;
};

// Needed for rank-3 inputs, whose shapes have no head axis. With heads(8, 2), Q of width 512 and K
// of width 128 both give heads of 64; K of width 64 gives 32 and is declined.
auto heads(int64_t q, int64_t kv) {
  return [=](fake_graph::Node& n) { n.attr_int("q_num_heads", q).attr_int("kv_num_heads", kv); };
}

// The rank-4 layout is [batch, heads, sequence, head size]: 4 query heads over 2 key/value heads,
// 4 query positions against 8 keys. A full mask therefore ends in [4, 8].
const Io kQ4{F32, {1, 4, 4, 8}}, kK4{F32, {1, 2, 8, 8}}, kY4{F32, {1, 4, 4, 8}};

// Shared by the rows where a mask is too short, has the wrong batch or has too many dimensions.
const std::string kMaskShape =
    "attention mask must be broadcastable to [batch,q_heads,q_sequence,total_kv_sequence] "
    "(short final dimensions are not representable without MLX Pad)";
// Used both for a missing partner and for a past tensor of the wrong type.
const std::string kPairing =
    "past/present K/V must be paired and use their respective T1/T2 dtypes";

TEST(AttentionClaim, Table) {
  // Several rows come in pairs that differ only in since-version: head attributes on rank-4 inputs
  // are accepted at 24 and declined at 25, and a mask 6 wide against 8 keys is declined at 24 and
  // accepted at 25. With a past of length 3 the mask must cover 3 + 8 = 11 columns, which is why
  // that row has [4, 11].
  const std::vector<AttnCase> cases = {
      {"gqa-3d",
       23,
       {{F32, {1, 7, 512}}, {F32, {1, 7, 128}}, {F32, {1, 7, 128}}},
       {{F32, {1, 7, 512}}},
       heads(8, 2),
       ""},
      {"batch-0",
       23,
       {{F32, {0, 7, 512}}, {F32, {0, 7, 128}}, {F32, {0, 7, 128}}},
       {{F32, {0, 7, 512}}},
       heads(8, 2),
       "Q hidden dimension must be static and positive (batch/seq may be dynamic), got shape "
       "[0, 7, 512]"},
      {"3d-no-heads",
       23,
       {{F32, {1, 7, 512}}, {F32, {1, 7, 128}}, {F32, {1, 7, 128}}},
       {{F32, {1, 7, 512}}},
       {},
       "q_num_heads and kv_num_heads must be positive, got 0 and 0"},
      {"3d-head-sizes",
       23,
       {{F32, {1, 7, 512}}, {F32, {1, 7, 64}}, {F32, {1, 7, 64}}},
       {{F32, {1, 7, 512}}},
       heads(8, 2),
       "Q and K head sizes must match"},
      {"4d-heads-attr-24", 24, {kQ4, kK4, kK4}, {kY4}, heads(4, 2), ""},
      {"4d-heads-attr-25",
       25,
       {kQ4, kK4, kK4},
       {kY4},
       heads(4, 2),
       "q_num_heads and kv_num_heads must be absent for rank-4 inputs"},
      {"head-multiple",
       23,
       {{F32, {1, 3, 4, 8}}, kK4, kK4},
       {{F32, {1, 3, 4, 8}}},
       {},
       "Q head count 3 must be a multiple of KV head count 2"},
      {"rank-2",
       23,
       {{F32, {4, 8}}, {F32, {4, 8}}, {F32, {4, 8}}},
       {{F32, {4, 8}}},
       {},
       "Q must have rank 3 or 4, got rank 2"},
      {"v-other-float", 23, {kQ4, kK4, {F16, {1, 2, 8, 8}}}, {kY4}, {}, ""},
      {"k-other-float",
       23,
       {kQ4, {F16, {1, 2, 8, 8}}, kK4},
       {kY4},
       {},
       "Q/K/output must use one MLX float T1 and V must use an MLX float T2"},
      {"short-mask-24", 24, {kQ4, kK4, kK4, {F32, {1, 1, 4, 6}}}, {kY4}, {}, kMaskShape},
      {"short-mask-25", 25, {kQ4, kK4, kK4, {F32, {1, 1, 4, 6}}}, {kY4}, {}, ""},
      {"mask-batch-25", 25, {kQ4, kK4, kK4, {F32, {2, 1, 4, 8}}}, {kY4}, {}, kMaskShape},
      {"mask-rank-5", 23, {kQ4, kK4, kK4, {BOOL, {1, 1, 1, 4, 8}}}, {kY4}, {}, kMaskShape},
      {"mask-int64",
       23,
       {kQ4, kK4, kK4, {I64, {4, 8}}},
       {kY4},
       {},
       "attention mask must be bool or an MLX float dtype"},
      {"mask-past-total",
       23,
       {kQ4, kK4, kK4, {BOOL, {4, 11}}, {F32, {1, 2, 3, 8}}, {F32, {1, 2, 3, 8}}},
       {kY4},
       {},
       ""},
      {"past-unpaired",
       23,
       {kQ4, kK4, kK4, kAbsent, {F32, {1, 2, 3, 8}}, kAbsent},
       {kY4},
       {},
       kPairing},
      {"past-type",
       23,
       {kQ4, kK4, kK4, kAbsent, {F16, {1, 2, 3, 8}}, {F32, {1, 2, 3, 8}}},
       {kY4},
       {},
       kPairing},
      {"nonpad-with-present",
       24,
       {kQ4, kK4, kK4, kAbsent, kAbsent, kAbsent, {I64, {1}}},
       {kY4, {F32, {1, 2, 8, 8}}, {F32, {1, 2, 8, 8}}},
       {},
       "nonpad_kv_seqlen cannot be combined with past or present cache tensors"},
      {"nonpad-int32",
       24,
       {kQ4, kK4, kK4, kAbsent, kAbsent, kAbsent, {I32, {1}}},
       {kY4},
       {},
       "nonpad_kv_seqlen must be int64 [batch]"},
      {"softmax-double",
       23,
       {kQ4, kK4, kK4},
       {kY4},
       [](fake_graph::Node& n) { n.attr_int("softmax_precision", 11); },
       "softmax_precision must be an MLX GPU float type (FLOAT=1, FLOAT16=10, or BFLOAT16=16); "
       "DOUBLE=11 is unsupported"},
      {"left-window",
       25,
       {kQ4, kK4, kK4},
       {kY4},
       [](fake_graph::Node& n) { n.attr_int("left_window_size", -2); },
       "left_window_size must be -1 or nonnegative"},
      {"qk-shape",
       23,
       {kQ4, kK4, kK4},
       {kY4, kAbsent, kAbsent, {F32, {1, 4, 4, 7}}},
       {},
       "qk_matmul_output must be T1 [batch,q_heads,q_sequence,total_kv_sequence]"},
  };
  std::vector<claim_table::Case> rows;
  for (const auto& c : cases) {
    // The empty domain is the ONNX default one. The contrib Attention below shares the op name and
    // differs by its domain, so the two tables must not be mixed.
    rows.push_back(row("Attention", "", c.since, c.in, c.out, c.attrs, c.decline));
  }
  claim_table::check_table(rows);
}

TEST(AttentionClaim, OnlyTheFusedFormsAreCompilable) {
  using K = ShapeSafety::Kind;
  auto softcap = [](fake_graph::Node& n) { n.attr_float("softcap", 30.0f); };
  // The baseline. The three checks after it each change one thing and must lose compilability,
  // although none of them is about whether the node is claimed.
  EXPECT_EQ(run("Attention", "", 23, {kQ4, kK4, kK4}, {kY4}).safety, K::Safe);
  EXPECT_EQ(run("Attention", "", 23, {kQ4, kK4, kK4}, {kY4}, softcap).safety, K::NotCompilable);
  // Only the since-version differs from the baseline, with no window attribute set, so the version
  // alone decides.
  EXPECT_EQ(run("Attention", "", 25, {kQ4, kK4, kK4}, {kY4}).safety, K::NotCompilable);
  // Slots 1 and 2 are left absent so that output 3, the QK product, is the only extra output. Its
  // shape is [batch, q heads, q sequence, kv sequence].
  EXPECT_EQ(run("Attention", "", 23, {kQ4, kK4, kK4}, {kY4, kAbsent, kAbsent, {F32, {1, 4, 4, 8}}})
                .safety,
            K::NotCompilable);
}

// ---- contrib claims -----------------------------------------------------------------------

struct ContribCase {
  // Unlike AttnCase, a row names its op, since one table covers three; domain and version are the
  // same for the whole table and are set when the rows are built.
  const char* op;
  std::vector<Io> in;
  std::vector<Io> out;
  std::function<void(fake_graph::Node&)> attrs;
  std::string decline;
};

auto num_heads(int64_t n) {
  return [=](fake_graph::Node& x) { x.attr_int("num_heads", n); };
}

TEST(ContribAttentionClaim, Table) {
  // The weight projects 96 inputs to Q, K and V at once, so it is 3 x 96 = 288 wide and the bias
  // has 288 entries.
  const Io x{F32, {2, 7, 96}}, w{F32, {96, 288}}, b{F32, {288}}, y{F32, {2, 7, 96}};
  // 256 is 4 heads of 64, matching the head axes of the past tensor. A projection bias for this op
  // must have 3 x 256 = 768 entries.
  const Io q{F32, {1, 4, 256}}, kp{F32, {1, 4, 7, 64}};
  // Optional slots are tried absent as well as filled, because a trailing absent slot must count
  // as not given. In the row with an unpaired present output, 11 is the past length 7 plus 4 new
  // tokens, so its shape is right and only the missing partner is at issue.
  const std::vector<ContribCase>
      cases =
          {
              {"Attention", {x, w, b}, {y}, num_heads(12), ""},
              {"Attention", {x, w}, {y}, num_heads(12), ""},
              {"Attention", {x, w, kAbsent}, {y}, num_heads(12), ""},
              {"Attention",
               {x, {F32, {288, 96}}, b},
               {y},
               num_heads(12),
               "QKV weight/bias must have shapes [96,288] and [288], got [288, 96] and [288]"},
              {"Attention",
               {x, w, b, {I32, {2, 7}}},
               {y},
               num_heads(12),
               "optional input 3 is unsupported"},
              {"Attention",
               {x, w, b, kAbsent},
               {y, {F32, {2, 2, 12, 7, 8}}},
               num_heads(12),
               "optional output 1 is unsupported"},
              {"Attention",
               {x, w, b},
               {y},
               [](fake_graph::Node& n) {
    n.attr_int("num_heads", 12).attr_int("unidirectional", 1);
               },
               "unidirectional attention is unsupported"},
              {"Attention",
               {x, w, b},
               {y},
               [](fake_graph::Node& n) {
    // Sizes equal to the hidden dimension say nothing new and are accepted; the next row gives
    // unequal ones and is declined.
    n.attr_int("num_heads", 12).attr_ints("qkv_hidden_sizes", {96, 96, 96});
               },
               ""},
      {"Attention",
       {x, w, b},
       {y},
       [](fake_graph::Node& n) {
    n.attr_int("num_heads", 12).attr_ints("qkv_hidden_sizes", {128, 128, 32});
       },
       "qkv_hidden_sizes must be absent or all equal to the hidden dimension 96, got "
       "[128, 128, 32]"},
      {"Attention",
       {{F32, {2, 7, -1}}, w, b},
       {y},
       num_heads(12),
       "input must be rank 3 with a static positive hidden dimension, got [2, 7, -1]"},
      {"MultiHeadAttention", {q, q, q}, {q}, num_heads(4), ""},
      {"MultiHeadAttention",
       {q, q, {F16, {1, 4, 256}}},
       {q},
       num_heads(4),
       "Q, K, V, and output 0 must be present and share one MLX float dtype"},
      {"MultiHeadAttention",
       {q, {F32, {1, 6, 256}}, {F32, {1, 6, 256}}},
       {q},
       [](fake_graph::Node& n) { n.attr_int("num_heads", 4).attr_int("unidirectional", 1); },
       "unidirectional MHA without past requires equal static Q/K/V sequence lengths"},
      {"MultiHeadAttention",
       {q, {F32, {1, 4, 10, 64}}, {F32, {1, 4, 10, 64}}, {F32, {768}}},
       {q},
       num_heads(4),
       ""},
      {"MultiHeadAttention",
       {q, q, q, {F32, {700}}},
       {q},
       num_heads(4),
       "projection bias must be a 1D fp32 tensor of length 768, got fp32 shape [700]"},
      {"MultiHeadAttention",
       {q, q, q, kAbsent, {I32, {1, 4}}},
       {q},
       num_heads(4),
       "optional input 4 is unsupported"},
      {"MultiHeadAttention",
       {q, q, q, kAbsent, kAbsent, kAbsent, kp, kAbsent},
       {q},
       num_heads(4),
       "past key/value must be paired"},
      {"MultiHeadAttention",
       {q, q, q, kAbsent, kAbsent, kAbsent, kp, kp},
       {q, {F32, {1, 4, 11, 64}}},
       num_heads(4),
       "present key/value outputs must be paired"},
      {"MultiHeadAttention",
       {q, {F32, {1, 3, 10, 64}}, {F32, {1, 3, 10, 64}}},
       {q},
       num_heads(4),
       "rank-4 K must be [B,num_heads,L,head_size], got [1, 3, 10, 64]"},
      {"PackedMultiHeadAttention",
       {{F32, {7, 64}}, {F32, {7, 64}}, {F32, {7, 64}}, kAbsent, {I32, {1, 7}}, {I32, {2}}},
       {{F32, {7, 64}}},
       num_heads(4),
       ""},
      {"PackedMultiHeadAttention",
       {{F32, {7, 64}}, {F32, {7, 32}}, {F32, {7, 64}}, kAbsent, {I32, {1, 7}}, {I32, {2}}},
       {{F32, {7, 64}}},
       num_heads(4),
       "separate Q/K/V must be token-major rank-2 tensors"},
      {"PackedMultiHeadAttention",
       {{F32, {7, 64}}, {F32, {7, 64}}, {F32, {7, 64}}, {F32, {192}}, {I32, {1, 7}}, {I32, {2}}},
       {{F32, {7, 64}}},
       num_heads(4),
       "QKV projection bias is not supported"},
      {"PackedMultiHeadAttention",
       {{F32, {7, 64}}, {F32, {7, 64}}, {F32, {7, 64}}, kAbsent, {I32, {1, 7}}, {I64, {2}}},
       {{F32, {7, 64}}},
       num_heads(4),
       "cumulative_sequence_length must be rank-1 int32"},
      };
  std::vector<claim_table::Case> rows;
  for (const auto& c : cases) {
    rows.push_back(row(c.op, "com.microsoft", 1, c.in, c.out, c.attrs, c.decline));
  }
  claim_table::check_table(rows);
}

// ---- Lowering -----------------------------------------------------------------------------

struct AttentionLowering : ::testing::Test {
  // The contexts returned by make() point at these members, so they belong to the fixture and live
  // as long as the test body.
  std::unique_ptr<OrtApi> api = fake_ort::make_kernel_api();
  fake_ort::KernelContext kc;
  // One plan serves every context a test makes, so what a lowering stores in the plan is still
  // there for the next context.
  Plan plan{{}};

  TranslationContext make() {
    // Runs on the CPU stream, so these tests do not need a GPU.
    return TranslationContext(plan, api.get(), kc.handle(), mx::default_stream(mx::Device::cpu));
  }
  TensorRef input(const std::string& name, std::vector<int64_t> dims, int32_t type,
                  const std::vector<float>& values) {
    TensorRef t;
    t.name = name;
    t.kind = TensorKind::GraphInput;
    // Must be read before the push_back below: the current size is the index the new tensor will
    // get.
    t.ort_index = kc.inputs.size();
    if (type == F32) {
      kc.inputs.push_back(fake_ort::Tensor::of<float>(std::move(dims), type, values));
    } else {
      // Values arrive as floats and are stored as int64, so a type other than F32 has to be I64 to
      // match the stored elements. Small whole numbers, as used here, convert exactly.
      std::vector<int64_t> ints(values.begin(), values.end());
      kc.inputs.push_back(fake_ort::Tensor::of<int64_t>(std::move(dims), type, ints));
    }
    return t;
  }
};

std::vector<float> floats_of(const mx::array& a) {
  // Lets callers compare results of other dtypes as floats too.
  mx::array c = mx::astype(a, mx::float32);
  // MLX arrays are lazy; data() may only be read after evaluation. The values are then copied out
  // because c ends with this function.
  mx::eval(c);
  return std::vector<float>(c.data<float>(), c.data<float>() + c.size());
}

// Q [1, 1, S, 2] against S keys: row r may see column c under the windows,
// the causal flag and the valid key count.
std::vector<float> reference(const std::vector<float>& q, const std::vector<float>& k,
                             const std::vector<float>& v, int s, int left, int right, bool causal,
                             int valid) {
  // Rows start at zero and are only added to, so a row that sees no key needs no further work.
  std::vector<float> out(q.size(), 0.0f);
  // One over the square root of the head size, which is 2 here.
  float scale = 1.0f / std::sqrt(2.0f);
  for (int r = 0; r < s; ++r) {
    // Query rows are lined up with the end of the valid keys. With s = 5 and valid = 3, row 0 sits
    // at position -2 and row 4 at 2, so under the causal flag rows 0 and 1 see nothing.
    int pos = r + (valid - s);
    std::vector<double> w(s, 0.0);
    double best = -1e300, sum = 0;
    for (int c = 0; c < s; ++c) {
      // A negative window means no limit on that side. For s = 5, left = 1 and valid = 4, row 4 is
      // at position 3 and sees columns 2 and 3.
      bool ok = (!causal || c <= pos) && (left < 0 || c >= pos - left) &&
                (right < 0 || c <= pos + right) && c < valid;
      // -1e300 marks a hidden column. It is assigned and never computed with, so the exact
      // comparisons below are reliable.
      w[c] = ok ? (q[2 * r] * k[2 * c] + q[2 * r + 1] * k[2 * c + 1]) * scale : -1e300;
      if (ok) best = std::max(best, w[c]);
    }
    // Without this the sum would be 0 and the division below would give NaN instead of the zeros
    // expected from the lowering.
    if (best == -1e300) continue;  // no visible key: zeros
    // Subtracting the best score makes the largest exponent 0, so exp cannot overflow and the sum
    // is at least 1.
    for (int c = 0; c < s; ++c) sum += w[c] == -1e300 ? 0 : std::exp(w[c] - best);
    for (int c = 0; c < s; ++c) {
      double p = w[c] == -1e300 ? 0 : std::exp(w[c] - best) / sum;
      out[2 * r] += p * v[2 * c];
      out[2 * r + 1] += p * v[2 * c + 1];
    }
  }
  return out;
}

// Runs the lowering directly on small inputs and compares it with the plain loops in reference(),
// so the two share no code for masks.
TEST_F(AttentionLowering, WindowsCausalAndValidLengthsOnTheComposedPath) {
  struct Case {
    int left, right;
    bool causal;
    int valid;  // -1: no nonpad input
  };
  const int s = 5;
  std::vector<float> q = {0.3f, -1.0f, 1.2f, 0.5f, -0.7f, 0.9f, 2.0f, 0.1f, -0.4f, -1.5f};
  std::vector<float> k = {1.0f, 0.2f, -0.3f, 0.8f, 0.6f, -1.1f, 0.05f, 0.4f, -0.9f, 1.3f};
  std::vector<float> v = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  // The corner cases are {0, 0}, where a row sees only its own column and so returns its own
  // value, and valid 0, where no key is visible and the whole output is zero. {1, 0, true} sets a
  // right limit and the causal flag together, which must agree.
  for (Case c : std::vector<Case>{{2, -1, false, -1},
                                  {-1, 1, false, -1},
                                  {1, 0, true, -1},
                                  {0, 0, false, -1},
                                  {-1, -1, true, 3},
                                  {1, -1, false, 4},
                                  {-1, -1, false, 0}}) {
    // Input indices come from the size of this list, so it has to be emptied for the new node to
    // start at index 0 again.
    kc.inputs.clear();
    NodeDesc node("Attention", "", 25, ShapeSafety::safe());
    node.inputs = {input("q", {1, 1, s, 2}, F32, q), input("k", {1, 1, s, 2}, F32, k),
                   input("v", {1, 1, s, 2}, F32, v)};
    if (c.valid >= 0) {
      // Slots 3 to 5 (mask and past tensors) become default, absent references, which puts the
      // valid key count in slot 6.
      node.inputs.resize(6);
      node.inputs.push_back(input("n", {1}, I64, {static_cast<float>(c.valid)}));
    }
    node.outputs = {OutRef{"y", 0, F32}};
    node.int_attrs = {{"left_window_size", c.left},
                      {"right_window_size", c.right},
                      {"is_causal", c.causal ? 1 : 0}};
    // A new context for each case, so that the "y" looked up below was bound by this run.
    auto ctx = make();
    Status st = attention::attention_op(ctx, node);
    ASSERT_TRUE(st.ok()) << st.error();
    ASSERT_NE(ctx.lookup("y"), nullptr);
    auto got = floats_of(*ctx.lookup("y"));
    // Without a valid count all s keys are valid, and a row's position is then simply its index.
    auto want = reference(q, k, v, s, c.left, c.right, c.causal, c.valid < 0 ? s : c.valid);
    // An ASSERT because the loop below indexes both vectors by the length of the first.
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_NEAR(got[i], want[i], 1e-5) << "left " << c.left << " right " << c.right << " causal "
                                         << c.causal << " valid " << c.valid << " at " << i;
    }
  }
}

TEST_F(AttentionLowering, CausalMaskRowOffset) {
  auto ctx = make();
  // Two rows, four columns, row offset 1: row r sees columns up to r + 1. Row 0 keeps two columns
  // and row 1 keeps three; the rest are -inf, to be added to the scores.
  auto m = attention::causal_mask_topleft(ctx, 2, 4, 1, mx::float32);
  ASSERT_TRUE(m.ok()) << m.error();
  const float inf = std::numeric_limits<float>::infinity();
  EXPECT_EQ(floats_of(*m), (std::vector<float>{0, 0, -inf, -inf, 0, 0, 0, -inf}));
}

TEST_F(AttentionLowering, ComputedBoundariesAreNotReadInAShapelessTrace) {
  // A shapeless trace replays for other values: the sequence boundaries,
  // computed inside the graph, must not be read while tracing it.
  for (bool specialised : {false, true}) {
    // Restarts the input indices for the second pass, as above.
    kc.inputs.clear();
    NodeDesc node("PackedMultiHeadAttention", "com.microsoft", 1, ShapeSafety::safe());
    std::vector<float> x(2 * 8, 0.5f);
    node.inputs = {input("q", {2, 8}, F32, x), input("k", {2, 8}, F32, x),
                   input("v", {2, 8}, F32, x)};
    // Leaves slots 3 and 4 absent so that the boundaries land in slot 5, where the claim table
    // also has them.
    node.inputs.resize(5);
    TensorRef cum;
    cum.name = "cum";
    // Intermediate marks a value produced inside the graph. It has no entry in the kernel inputs
    // and is found only through the bind below.
    cum.kind = TensorKind::Intermediate;
    node.inputs.push_back(cum);
    node.outputs = {OutRef{"y", 0, F32}};
    node.int_attrs = {{"num_heads", 2}};
    auto ctx = make();
    // The second field is what changes between the passes. A trace specialised to its shapes may
    // read the boundaries; a shapeless one has to return an error.
    ctx.set_trace_mode({true, specialised, false});
    // Boundaries 0 and 2 describe one sequence holding both tokens. This must be bound before the
    // op runs.
    ctx.bind("cum", mx::array({0, 2}));
    Status st = attention::packed_multihead_attention_op(ctx, node);
    if (specialised) {
      EXPECT_TRUE(st.ok()) << st.error();
    } else {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error(),
                "MLX: shape-derived value cannot be read in a shapeless compiled trace");
    }
  }
}

// Inside a language-model trace a present output is recorded once for the
// compiled path; outside one it becomes a delta write over the past buffer.
TEST_F(AttentionLowering, PresentOutputsAreRecordedInAStepTraceElseDeltaWritten) {
  // The first input, so its index is 0. It has room for 4 positions, and the write below goes to
  // the last one.
  TensorRef past = input("past", {1, 1, 4, 2}, F32, std::vector<float>(8, 0.0f));
  {
    auto ctx = make();
    attention::record_kv_present(ctx, "present", 3, 1, past.ort_index);
    ASSERT_EQ(ctx.delta_writes().count("present"), 1u);
    const DeltaWrite& d = ctx.delta_writes().at("present");
    // The write refers to the past tensor's own memory and not to a copy, found through the input
    // index.
    EXPECT_EQ(d.past, kc.inputs[0]->data());
    EXPECT_EQ(std::make_pair(d.start, d.count), std::make_pair(int64_t{3}, int64_t{1}));
  }
  auto ctx = make();
  StepTrace step;
  // The context keeps a pointer, so step has to outlive the calls below.
  ctx.set_step_trace(&step);
  attention::record_kv_present(ctx, "present", 3, 1, past.ort_index);
  // A second call with the same name, at another start, must not add another entry. What is kept
  // is the name and the past input's index, without the position.
  attention::record_kv_present(ctx, "present", 4, 1, past.ort_index);
  EXPECT_TRUE(ctx.delta_writes().empty());
  EXPECT_EQ(step.presents, (std::vector<std::pair<std::string, size_t>>{{"present", 0}}));
}

TEST_F(AttentionLowering, RotateHalfIsCachedPerDimensionAndHalfAndRowsNeedTheirPlaceholder) {
  auto ctx = make();
  mx::array r = attention::rotate_half_matrix(ctx, 4, 2);
  // Multiplying a row vector by this matrix maps [a, b, c, d] to [-c, -d, a, b].
  EXPECT_EQ(floats_of(r), (std::vector<float>{0, 0, 1, 0, 0, 0, 0, 1, -1, 0, 0, 0, 0, -1, 0, 0}));
  // Same dimension with half 1: only the first two columns rotate, giving [-b, a, 0, 0]. The cache
  // key therefore needs the half as well as the dimension, or this call would get the matrix
  // above.
  EXPECT_EQ(floats_of(attention::rotate_half_matrix(ctx, 4, 1)),
            (std::vector<float>{0, 1, 0, 0, -1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  auto later = make();
  // Equal ids mean the same array and not just equal values, although it is asked for through
  // another context.
  EXPECT_EQ(attention::rotate_half_matrix(later, 4, 2).id(), r.id()) << "kept by the plan";

  // The placeholder is not bound yet, and the call must report that by name. The same call
  // succeeds once it is bound under the prefixed name.
  auto missing = attention::rope_row_full(ctx, "cos_cache", 1, 2);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "MLX: missing RoPE row placeholder for cos_cache");
  ctx.bind(std::string(attention::kRopeRowPrefix) + "cos_cache",
           mx::array({1.0f, 2.0f, 3.0f, 4.0f}));
  auto row = attention::rope_row_full(ctx, "cos_cache", 1, 2);
  ASSERT_TRUE(row.ok()) << row.error();
  // The four bound values come back as one row with three leading axes of 1, ready to broadcast
  // over batch, heads and sequence.
  EXPECT_EQ(row->shape(), (mx::Shape{1, 1, 1, 4}));
}

TEST_F(AttentionLowering, HeadCountsFromAttributesAreCheckedBeforeDividing) {
  // Nodes inside control-flow bodies reach the lowering unclaimed.
  NodeDesc node("Attention", "", 23, ShapeSafety::safe());
  // Rank-3 inputs take their head counts from the attributes, so the zero below would become a
  // divisor.
  node.inputs = {input("q", {1, 2, 4}, F32, std::vector<float>(8, 1.0f)),
                 input("k", {1, 2, 4}, F32, std::vector<float>(8, 1.0f)),
                 input("v", {1, 2, 4}, F32, std::vector<float>(8, 1.0f))};
  node.outputs = {OutRef{"y", 0, F32}};
  node.int_attrs = {{"q_num_heads", 2}, {"kv_num_heads", 0}};
  auto ctx = make();
  Status st = attention::attention_op(ctx, node);
  ASSERT_FALSE(st.ok());
  // Q's count of 2 is valid, so the message has to name the KV attribute.
  EXPECT_EQ(st.error(), "Attention: kv_num_heads must be positive, got 0");
}

TEST(RopeRows, CutOnlyRowsThatExist) {
  std::vector<float> v(8 * 2);
  // Values equal their flat index, so row r begins with 2 * r and a wrong start row shows up in
  // the first element.
  for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<float>(i);
  mx::array cache(v.data(), {8, 2}, mx::float32);
  auto s = mx::default_stream(mx::Device::cpu);
  auto ok = attention::rope_rows(cache, 2, 3, s);
  // There are two layers: the outer result reports an error, the inner optional says whether the
  // rows could be cut.
  ASSERT_TRUE(ok.ok() && ok->has_value());
  mx::array row = **ok;
  mx::eval(row);
  // Rows 2 to 4, doubled from 2 to 4 columns. The first is [4, 5, 4, 5], so element 2 is 4 again;
  // repeating element by element would put 5 there.
  EXPECT_EQ(row.shape(), (mx::Shape{3, 4}));
  EXPECT_EQ(row.data<float>()[0], 4.0f);
  EXPECT_EQ(row.data<float>()[2], 4.0f) << "each row repeated along the last axis";
  struct Case {
    int64_t offset;
    int32_t seq;
  };
  // Before the first row, running past the end (6 + 3 = 9 of 8), and starting right at the end. A
  // partly available range is not shortened.
  for (Case c : {Case{-1, 1}, Case{6, 3}, Case{8, 1}}) {
    auto r = attention::rope_rows(cache, c.offset, c.seq, s);
    // Rows that do not exist are an ok result with an empty optional, so callers must test both
    // layers before using the value.
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(r->has_value()) << c.offset << "+" << c.seq;
  }
  // A rank-1 array has no rows to cut and also gives the empty optional.
  auto flat = attention::rope_rows(mx::array({1.0f, 2.0f}), 0, 1, s);
  EXPECT_FALSE(flat->has_value());
}

}  // namespace
}  // namespace korvane_ep

namespace korvane_ep {
namespace {

using namespace claim_cases;

// ---- Rotary claims ---------------------------------------------------------------------------

TEST(RotaryClaim, Table) {
  struct Case {
    const char* domain;
    std::vector<Io> in;
    std::function<void(fake_graph::Node&)> attrs;
    std::string decline;
  };
  // The cache holds half a head, so 32 columns imply heads of 64, and 256 / 64 gives 4 heads even
  // though num_heads is not set.
  const Io x{F32, {1, 4, 256}}, cache{F32, {64, 32}}, y{F32, {1, 4, 256}};
  const Io pos1{I64, {1}}, pos2{I64, {1, 4}};
  // Input order depends on the domain: positions come last for the default domain and in slot 1
  // for com.microsoft. A single position [1] is accepted only for the latter. In the 48-column row
  // the inferred head is 96, which does not divide 256.
  const std::vector<Case> cases = {
      {"", {x, cache, cache, pos2}, {}, ""},
      {"", {x, {F32, {1, 4, 32}}, {F32, {1, 4, 32}}}, {}, ""},
      {"", {x, cache, cache}, {}, "absent-position cos cache must have rank 3, got shape [64, 32]"},
      {"",
       {x, cache, cache, pos1},
       {},
       "position_ids must be [B,S] or, for com.microsoft, [1], got shape [1]"},
      {"com.microsoft", {x, pos1, cache, cache}, {}, ""},
      {"com.microsoft",
       {x, kAbsent, cache, cache},
       {},
       "com.microsoft RotaryEmbedding requires position_ids"},
      {"com.microsoft",
       {x, {F32, {1, 4}}, cache, cache},
       {},
       "position_ids must have int32 or int64 dtype, got fp32"},
      {"com.microsoft",
       {x, pos1, {F16, {64, 32}}, cache},
       {},
       "input, cos cache, sin cache, and output must share one MLX float dtype, got fp32, fp16, "
       "fp32, fp32"},
      {"",
       {x, {F32, {64, 48}}, {F32, {64, 48}}, pos2},
       {},
       "rank-3 input hidden dimension 256 must divide evenly by the inferred head size 96 (2 × "
       "cos-cache last dim); num_heads=0"},
      {"",
       {x, cache, cache, pos2},
       [](fake_graph::Node& n) { n.attr_int("rotary_embedding_dim", 32); },
       "rank-3 RotaryEmbedding with num_heads=0 needs rotary_embedding_dim=0 (full-head rotary) "
       "to infer the head size; got rotary_embedding_dim=32"},
      {"",
       {x, cache, cache, pos2},
       [](fake_graph::Node& n) { n.attr_int("num_heads", 3); },
       "rank-3 input hidden dimension 256 must divide evenly by positive num_heads 3"},
  };
  std::vector<claim_table::Case> rows;
  for (const auto& c : cases) {
    // The output is y in all rows, so a dtype mismatch has to come from the inputs.
    rows.push_back(row("RotaryEmbedding", c.domain, 23, c.in, {y}, c.attrs, c.decline));
  }
  claim_table::check_table(rows);
}

TEST(RotaryClaim, MRotaryTable) {
  // With 2 heads, 64 gives heads of 32 and a cache width of 16. Positions carry a leading axis of
  // 3, matched by the three section sizes.
  const Io x{F32, {2, 5, 64}}, pos{I64, {3, 2, 5}}, cache{F32, {32, 16}}, y{F32, {2, 5, 64}};
  auto attrs = [](std::vector<int64_t> section, int64_t layout) {
    // The inner function copies section and layout, since the outer call has returned by the time
    // it runs.
    return [=](fake_graph::Node& n) {
      n.attr_int("num_heads", 2)
          .attr_ints("mrope_section", section)
          .attr_int("mrope_layout", layout);
    };
  };
  struct Case {
    std::vector<Io> in;
    std::function<void(fake_graph::Node&)> attrs;
    std::string decline;
  };
  // Sections must add up to the cache width: 4 + 6 + 6 = 16 passes and 4 + 6 + 5 = 15 does not.
  // The 8-column row uses 4 + 2 + 2 = 8, so its sections add up and the mismatch with heads of 32
  // is what declines it.
  const std::vector<Case> cases = {
      {{x, pos, cache, cache}, attrs({4, 6, 6}, 1), ""},
      {{x, pos, cache, cache}, attrs({4, 6, 6}, -1), "mrope_layout must be 0 or 1"},
      {{x, pos, cache, cache},
       attrs({4, 6, 5}, 0),
       "mrope_section must contain 3 non-negative values summing to rotary_dim/2"},
      {{x, {I64, {3, 2, 4}}, cache, cache},
       attrs({4, 6, 6}, 0),
       "position_ids must be int64 [3,B,S]"},
      {{x, pos, {F32, {32, 8}}, {F32, {32, 8}}},
       attrs({4, 2, 2}, 0),
       "rotary dimension and cache width are inconsistent with head_size"},
      {{{F32, {2, -1, 64}}, pos, cache, cache},
       attrs({4, 6, 6}, 0),
       "input/output must have equal static positive rank-3/rank-4 shapes"},
  };
  std::vector<claim_table::Case> rows;
  for (const auto& c : cases) {
    rows.push_back(row("MRotaryEmbedding", "com.microsoft", 1, c.in, {y}, c.attrs, c.decline));
  }
  claim_table::check_table(rows);
}

// ---- Fused rotary eligibility -----------------------------------------------------------------

TensorRef cache_ref(const std::string& name, const std::vector<float>& v, int64_t rows,
                    int64_t half, TensorKind kind = TensorKind::Initializer) {
  TensorRef t;
  t.name = name;
  t.kind = kind;
  // Copies the values into shared bytes, so the reference does not depend on the caller's vector.
  auto bytes = std::make_shared<const std::vector<uint8_t>>(
      reinterpret_cast<const uint8_t*>(v.data()),
      reinterpret_cast<const uint8_t*>(v.data() + v.size()));
  // The raw pointer points into the shared buffer, which is passed along with it as the owner. The
  // size given is the number of floats, not of bytes. The data is filled in for any kind,
  // including GraphInput.
  t.init = InitData{{rows, half}, bytes->data(), v.size(), bytes, F32};
  return t;
}

TEST(FusedRope, OnlyPureRotationConstantsQualify) {
  const int rows = 16, half = 4;
  // Makes a cos and a sin table of 16 x 4. factor scales both, and sin_of_cos fills the second
  // table with cosines instead.
  auto build = [&](double factor, bool sin_of_cos) {
    std::vector<float> c(rows * half), s(rows * half);
    for (int p = 0; p < rows; ++p) {
      for (int i = 0; i < half; ++i) {
        // The usual rotary angle: position p times 10000^(-i/half), so column 0 turns by one
        // radian per position and later columns turn more slowly.
        double a = p * std::pow(10000.0, -static_cast<double>(i) / half);
        c[p * half + i] = static_cast<float>(std::cos(a) * factor);
        s[p * half + i] = static_cast<float>((sin_of_cos ? std::cos(a) : std::sin(a)) * factor);
      }
    }
    return std::make_pair(c, s);
  };
  auto api = fake_ort::make_kernel_api();
  fake_ort::KernelContext kc;
  Plan plan{{}};
  TranslationContext ctx(plan, api.get(), kc.handle(), mx::default_stream(mx::Device::cpu));
  // Squares of matching entries add up to 1 here. In the scaled pair they add up to 1.44, and in
  // the wrong pair to twice the squared cosine, so neither is a plain rotation.
  auto pure = build(1.0, false);
  auto scaled = build(1.2, false);  // an attention factor baked in
  auto wrong = build(1.0, true);
  // Each pair gets its own names because the checks share one context and one plan.
  EXPECT_TRUE(attention::caches_fit_fused_rope(ctx, cache_ref("c", pure.first, rows, half),
                                               cache_ref("s", pure.second, rows, half)));
  EXPECT_FALSE(attention::caches_fit_fused_rope(ctx, cache_ref("c2", scaled.first, rows, half),
                                                cache_ref("s2", scaled.second, rows, half)));
  EXPECT_FALSE(attention::caches_fit_fused_rope(ctx, cache_ref("c3", wrong.first, rows, half),
                                                cache_ref("s3", wrong.second, rows, half)));
  // The values are those of the accepted pair; only the kind and the names differ. Graph inputs
  // can change between runs, so what they hold now proves nothing for later ones.
  EXPECT_FALSE(attention::caches_fit_fused_rope(
      ctx, cache_ref("c4", pure.first, rows, half, TensorKind::GraphInput),
      cache_ref("s4", pure.second, rows, half, TensorKind::GraphInput)));
}

}  // namespace
}  // namespace korvane_ep

namespace korvane_ep {
namespace {

using namespace claim_cases;

// ---- GroupQueryAttention claim --------------------------------------------------------------

TEST(GqaClaim, Table) {
  // 4 query heads and 2 key/value heads of 32 give widths 128 and 64; the past holds 16 positions.
  const Io q{F32, {1, 1, 128}}, kv{F32, {1, 1, 64}}, past{F32, {1, 2, 16, 32}};
  // The total length is a scalar, hence the empty shape, and the rotary cache is half a head wide,
  // 32 / 2 = 16.
  const Io sl{I32, {1}}, tot{I32, {}}, cache{F32, {64, 16}}, y{F32, {1, 1, 128}};
  const std::vector<Io> base = {q, kv, kv, past, past, sl, tot};
  // Extra inputs follow the seven base ones, so the first lands in slot 7. Seven absent entries
  // therefore put a norm weight in slot 14, as the norm-shape row does.
  auto with = [&](std::vector<Io> extra) {
    std::vector<Io> in = base;
    in.insert(in.end(), extra.begin(), extra.end());
    return in;
  };
  auto attrs = [](std::vector<std::pair<const char*, int64_t>> ints) {
    return [=](fake_graph::Node& n) {
      // Set without a map, so a row that needs other head counts writes its own function, as the
      // heads row does.
      n.attr_int("num_heads", 4).attr_int("kv_num_heads", 2);
      for (auto [k, v] : ints) n.attr_int(k, v);
    };
  };
  struct Case {
    const char* name;
    std::vector<Io> in;
    std::vector<Io> out;
    std::function<void(fake_graph::Node&)> attrs;
    std::string decline;
  };
  // Packed rows leave key and value absent and carry all three in the query: 4 + 2 x 2 = 8 heads
  // in total, so 256 gives heads of 32 while 250 does not divide. With rotary on, one cache is not
  // enough: the eight-input row fails on the missing slot 8.
  const std::vector<Case> cases = {
      {"rotary-default-off", base, {y, past, past}, attrs({}), ""},
      {"7-inputs-rotary",
       base,
       {y, past, past},
       attrs({{"do_rotary", 1}}),
       "7-input GroupQueryAttention requires do_rotary=0 because cos/sin caches are absent"},
      {"8-inputs-rotary",
       with({cache}),
       {y, past, past},
       attrs({{"do_rotary", 1}}),
       "input 8 lacks tensor type/shape info"},
      {"rotary", with({cache, cache}), {y, past, past}, attrs({{"do_rotary", 1}}), ""},
      {"bidirectional",
       base,
       {y, past, past},
       attrs({{"causal", 0}}),
       "causal=0 (bidirectional) GroupQueryAttention is unsupported"},
      {"smooth-softmax-2", base, {y, past, past}, attrs({{"smooth_softmax", 2}}), ""},
      {"smooth-softmax-1",
       base,
       {y, past, past},
       attrs({{"smooth_softmax", 1}}),
       "smooth_softmax=1 is unsupported"},
      {"no-past",
       {q, kv, kv, kAbsent, kAbsent, sl, tot},
       {y},
       attrs({}),
       "input 3 lacks tensor type/shape info"},
      {"heads",
       base,
       {y, past, past},
       [](fake_graph::Node& n) { n.attr_int("num_heads", 3).attr_int("kv_num_heads", 2); },
       "num_heads (3) must be a positive multiple of kv_num_heads (2)"},
      {"seqlens-int64",
       {q, kv, kv, past, past, {I64, {1}}, tot},
       {y, past, past},
       attrs({}),
       "input 5 must have int32 dtype, got int64"},
      {"sliding-dynamic",
       {q, kv, kv, {F32, {1, 2, -1, 32}}, past, sl, tot},
       {y, past, past},
       attrs({{"sliding_window_cache", 1}, {"local_window_size", 4}}),
       "sliding-window key cache capacity must be at least local_window_size"},
      {"sliding-no-window",
       base,
       {y, past, past},
       attrs({{"sliding_window_cache", 1}}),
       "sliding_window_cache=1 requires local_window_size > 0"},
      {"norm-shape",
       with({kAbsent,
             kAbsent,
             kAbsent,
             kAbsent,
             kAbsent,
             kAbsent,
             kAbsent,
             {F32, {1, 32}},
             {F32, {1, 32}}}),
       {y, past, past},
       attrs({}),
       "Q/K norm weight 14 must have shape [head_size=32]"},
      {"packed",
       {{F32, {1, 1, 256}}, kAbsent, kAbsent, past, past, sl, tot},
       {y, past, past},
       attrs({}),
       ""},
      {"packed-hidden",
       {{F32, {1, 1, 250}}, kAbsent, kAbsent, past, past, sl, tot},
       {y, past, past},
       attrs({}),
       "packed QKV hidden size (250) must be divisible by total heads (8)"},
  };
  std::vector<claim_table::Case> rows;
  for (const auto& c : cases) {
    rows.push_back(row("GroupQueryAttention", "com.microsoft", 1, c.in, c.out, c.attrs, c.decline));
  }
  claim_table::check_table(rows);
  // Goes through run and not the table because the shape safety is checked as well. The bias sits
  // in slot 10, after three absent slots.
  auto sliding_bias = run("GroupQueryAttention", "com.microsoft", 1,
                          with({kAbsent, kAbsent, kAbsent, {F32, {1, 1, 1, 17}}}), {y, past, past},
                          attrs({{"sliding_window_cache", 1}, {"local_window_size", 4}}));
  EXPECT_EQ(sliding_bias.decline, "sliding_window_cache is incompatible with attention_bias");
  // The node is declined, yet it must still be reported as not compilable.
  EXPECT_EQ(sliding_bias.safety, ShapeSafety::Kind::NotCompilable);
}

}  // namespace
}  // namespace korvane_ep

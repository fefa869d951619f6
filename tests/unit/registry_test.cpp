/*
 * Checks how a node is matched to a registry row, and the small type, shape and text helpers that
 * go with it. The lookup rules are tried on a hand-written OpRegistry, while the content rules are
 * checked on the shared one from registry(). The RegistryLookup fixture builds nodes in a fake
 * graph and wraps them in a NodeView, so that claim_decision and compile_shape_safety run against
 * the real rows. The helpers are then driven from tables of inputs and expected answers.
 */
#include <gtest/gtest.h>

#include <set>

#include "bindings/element_types.h"
#include "fake_graph.h"
#include "registry/node_view.h"
#include "registry/registry.h"

using namespace korvane_ep;

namespace {

constexpr int32_t kFloat = ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT;

// Fills the claim column of the hand-written rows. find is given no node, so it has nothing to
// call a claim with, and the translate column can stay null.
ClaimDecision always_claim(const NodeView&) { return ClaimDecision::claim(); }

TEST(OpRegistry, FindHonoursDomainOpTypeAndSinceBounds) {
  // The two Tile rows overlap on purpose: the first ends at 12 and the second is open at both
  // ends, which is what -1 stands for.
  OpRegistry reg({
      {CompileShapeSafety::safe(), "", "Upsample", nullptr, always_claim, 9, 9},
      {CompileShapeSafety::safe(), "", "Scatter", nullptr, always_claim, 9, 10},
      {CompileShapeSafety::safe(), "", "Tile", nullptr, always_claim, -1, 12},
      {CompileShapeSafety::not_compilable("second"), "", "Tile", nullptr, always_claim, -1, -1},
      {CompileShapeSafety::safe(), "com.microsoft", "Gelu", nullptr, always_claim, -1, -1},
  });
  EXPECT_NE(reg.find("", "Upsample", 9), nullptr);
  EXPECT_EQ(reg.find("", "Upsample", 10), nullptr);
  EXPECT_EQ(reg.find("", "Upsample", 8), nullptr);
  EXPECT_NE(reg.find("", "Scatter", 10), nullptr);
  EXPECT_EQ(reg.find("", "Scatter", 11), nullptr);
  // First match in list order.
  EXPECT_EQ(reg.find("", "Tile", 6), &reg.rows()[2]);
  // Version 13 is past the first Tile row's maximum of 12, so the search goes on to the open row.
  // Comparing addresses also shows that find returns the stored row itself, not a copy.
  EXPECT_EQ(reg.find("", "Tile", 13), &reg.rows()[3]);
  EXPECT_EQ(reg.find("", "Gelu", 1), nullptr);
  // find compares domains literally: "ai.onnx" is not taken as the empty default domain. Operator
  // names are just as strict, down to letter case.
  EXPECT_EQ(reg.find("ai.onnx", "Tile", 6), nullptr);
  EXPECT_EQ(reg.find("", "tile", 6), nullptr);
}

// The uniqueness rule is stricter than find needs. Its key leaves out the since bounds, so the
// built registry may not split an operator into several version ranges as the Tile rows above do.
TEST(OpRegistry, BuiltRegistryStartsWithTheElementwiseTableAndHasUniqueKeys) {
  const auto& rows = registry().rows();
  const std::vector<std::string> elementwise = {
      "Add", "Mul", "Sub", "Sigmoid", "Softmax", "Cast", "CastLike", "BitCast", "LogSoftmax",
      "com.microsoft.Sigmoid", "Max", "Min", "Sum", "Mean", "Equal", "Greater", "Less",
      "GreaterOrEqual", "LessOrEqual", "And", "Or", "Xor", "Not", "BitwiseAnd", "BitwiseOr",
      "BitwiseXor", "BitwiseNot", "IsInf", "IsNaN", "Mod", "BitShift"};
  ASSERT_GE(rows.size(), elementwise.size());
  for (size_t i = 0; i < elementwise.size(); ++i) {
    // The domain prefix keeps the two Sigmoid rows apart: the default one gives "Sigmoid", the
    // other "com.microsoft.Sigmoid".
    std::string key = std::string(rows[i].domain).empty()
                          ? std::string(rows[i].op_type)
                          : std::string(rows[i].domain) + "." + rows[i].op_type;
    EXPECT_EQ(key, elementwise[i]) << "row " << i;
  }
  std::set<std::pair<std::string, std::string>> keys;
  for (const auto& r : rows) {
    EXPECT_TRUE(keys.emplace(r.domain, r.op_type).second) << r.domain << "::" << r.op_type;
    EXPECT_NE(r.translate, nullptr);
    EXPECT_NE(r.claim, nullptr);
    // A row needs a classifier, a safe verdict or a reason that is not empty. The order matters,
    // as the reason is read only once the first two have failed.
    EXPECT_TRUE(r.shape_safety.classifier != nullptr || r.shape_safety.fixed.is_safe() ||
                r.shape_safety.fixed.reason[0] != '\0');
  }
  EXPECT_EQ(&registry(), &registry());
}

class RegistryLookup : public ::testing::Test {
 protected:
  void SetUp() override { api = fake_graph::make_api(); }
  // Runs after each test of the fixture, so a status left unreleased is charged to the test that
  // left it.
  void TearDown() override { EXPECT_EQ(fake_graph::state().live_statuses, 0); }
  NodeView view(const fake_graph::Node& n) { return NodeView(api.get(), fake_graph::handle(&n)); }
  // Adds a well-formed Add of two float vectors of length 2, so that only the domain and version
  // passed in can change the outcome.
  fake_graph::Node& add_node(const std::string& domain, int since) {
    g.input("a", kFloat, {2});
    g.input("b", kFloat, {2});
    g.tensor("y", kFloat, {2});
    auto& n = g.add("Add", {"a", "b"}, {"y"});
    n.domain = domain;
    n.since_version = since;
    return n;
  }
  std::unique_ptr<OrtApi> api;
  fake_graph::Graph g;
};

// The two lookups treat "ai.onnx" differently. claim_decision finds no row and declines, whereas
// compile_shape_safety still reports the safe verdict of the default-domain Add row instead of the
// fallback for unknown operators.
TEST_F(RegistryLookup, AiOnnxDomainMatchesNoClaimRowButFindsItsShapeSafety) {
  NodeView v = view(add_node("ai.onnx", 14));
  ClaimDecision d = claim_decision(v);
  ASSERT_TRUE(d.declined());
  EXPECT_EQ(d.reason(),
            "no MLX handler for Add (domain ai.onnx) at opset 14 — add a claim+handler in src/ops "
            "and register it");
  EXPECT_TRUE(compile_shape_safety(v).value().is_safe());
}

TEST_F(RegistryLookup, DefaultDomainRunsTheRowClaim) {
  EXPECT_TRUE(claim_decision(view(add_node("", 14))).claimed());
}

// An operator without a row is declined, and its shape safety falls back to ShapeSpecialisedOnly
// with a reason, not to an error.
TEST_F(RegistryLookup, UnknownOperator) {
  auto& n = g.add("Frobnicate", {}, {});
  n.since_version = 5;
  NodeView v = view(n);
  EXPECT_EQ(claim_decision(v).reason(),
            "no MLX handler for Frobnicate at opset 5 — add a claim+handler in src/ops and "
            "register it");
  ShapeSafety s = compile_shape_safety(v).value();
  EXPECT_EQ(s.kind, ShapeSafety::Kind::ShapeSpecialisedOnly);
  EXPECT_STREQ(s.reason, "no matching registered lowering; shapeless compile denied conservatively");
}

TEST_F(RegistryLookup, QualifiedOpName) {
  struct Case {
    const char* domain;
    const char* expected;
  } cases[] = {{"", "Gelu"}, {"ai.onnx", "Gelu"}, {"com.microsoft", "com.microsoft.Gelu"}};
  for (const auto& c : cases) {
    auto& n = g.add("Gelu", {}, {});
    n.domain = c.domain;
    EXPECT_EQ(qualified_op_name(view(n)), c.expected);
  }
}

TEST_F(RegistryLookup, NodeUsesFloat64) {
  g.input("d", ONNX_TENSOR_ELEMENT_DATA_TYPE_DOUBLE, {2});
  g.value("s")->type = fake_graph::TypeInfo::sequence_of(
      fake_graph::TypeInfo::tensor_of(ONNX_TENSOR_ELEMENT_DATA_TYPE_DOUBLE, {}));
  g.tensor("f", kFloat, {2});
  g.tensor("o", ONNX_TENSOR_ELEMENT_DATA_TYPE_DOUBLE, {2});
  EXPECT_TRUE(node_uses_float64(view(g.add("Cast", {"f"}, {"o"}))));
  // The empty name stands for an omitted optional input. The check has to step over it and still
  // see the DOUBLE input behind it; the case before has DOUBLE only on the output.
  EXPECT_TRUE(node_uses_float64(view(g.add("Neg", {"", "d"}, {"f"}))));
  // Sequences of DOUBLE tensors are not tensors.
  EXPECT_FALSE(node_uses_float64(view(g.add("SequenceAt", {"s"}, {"f"}))));
}

// Dimensions pair up from the right, and a pair passes when the two are equal, one is 1, or one is
// the unknown -1. {4, 1, 3} with {5, 3} pairs 3 with 3 and 1 with 5 and passes; {2, 3} with {2}
// pairs 3 with 2 and fails. A 0 gets no special treatment.
TEST(RegistryUtilities, ScalarOrSuffixBroadcast) {
  using S = std::vector<int64_t>;
  struct Case {
    S a, b;
    bool ok;
  } cases[] = {
      {{}, {3, 4}, true},     {{-1, 3}, {5, 3}, true}, {{3}, {2, 3}, true},
      {{2, 3}, {4, 3}, false}, {{2, 3}, {2}, false},   {{4, 1, 3}, {5, 3}, true},
      {{2, 3}, {2, 1}, true},  {{0}, {1}, true},       {{0}, {2}, false},
      {{7, 2}, {9, 2}, false}, {{7, 2}, {}, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(scalar_or_suffix_broadcast(c.a, c.b), c.ok)
        << format_shape(c.a) << " vs " << format_shape(c.b);
  }
}

TEST(RegistryUtilities, ElementTypeNamesAndSets) {
  struct Case {
    int32_t code;
    const char* name;
    bool index, signed_int;
  } cases[] = {
      {0, "other", false, false},   {1, "fp32", false, false},   {2, "uint8", false, false},
      {3, "int8", false, true},     {4, "other", false, false},  {5, "int16", false, true},
      {6, "int32", true, true},     {7, "int64", true, true},    {8, "other", false, false},
      {9, "bool", false, false},    {10, "fp16", false, false},  {11, "fp64", false, false},
      {12, "other", false, false},  {13, "other", false, false}, {16, "bf16", false, false},
      {17, "other", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_STREQ(ort_dtype_name(c.code), c.name) << c.code;
    EXPECT_EQ(is_int_index(c.code), c.index) << c.code;
    EXPECT_EQ(is_signed_integer(c.code), c.signed_int) << c.code;
  }
  EXPECT_EQ(format_shape({2, -1, 3}), "[2, -1, 3]");
  EXPECT_EQ(format_shape({}), "[]");
}

// The sets are not nested. Code 11, double, is movable and numeric but not MLX-supported, while
// code 9, bool, is movable and supported but not numeric.
TEST(RegistryUtilities, ClaimTypeSets) {
  struct Case {
    int32_t code;
    bool mlx_float, float_or_double, movable, mlx_supported, numeric, integer;
  } cases[] = {
      {0, false, false, false, false, false, false},  {1, true, true, true, true, true, false},
      {2, false, false, true, true, true, true},      {3, false, false, true, true, true, true},
      {4, false, false, true, true, true, true},      {5, false, false, true, true, true, true},
      {6, false, false, true, true, true, true},      {7, false, false, true, true, true, true},
      {8, false, false, false, false, false, false},  {9, false, false, true, true, false, false},
      {10, true, true, true, true, true, false},      {11, false, true, true, false, true, false},
      {12, false, false, true, true, true, true},     {13, false, false, true, true, true, true},
      {14, false, false, false, false, false, false}, {16, true, true, true, true, true, false},
      {17, false, false, false, false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_mlx_float(c.code), c.mlx_float) << c.code;
    EXPECT_EQ(is_mlx_float_or_double(c.code), c.float_or_double) << c.code;
    EXPECT_EQ(is_movable(c.code), c.movable) << c.code;
    EXPECT_EQ(is_mlx_supported(c.code), c.mlx_supported) << c.code;
    EXPECT_EQ(is_numeric(c.code), c.numeric) << c.code;
    EXPECT_EQ(is_integer(c.code), c.integer) << c.code;
  }
}

TEST(RegistryUtilities, QuotedText) {
  // The length of 8 covers the characters up to \x7f. The NUL added next is the only one whose
  // output depends on NulEscape.
  std::string odd("q\"\\\n\r\t\x01\x7f", 8);
  odd.push_back('\0');
  EXPECT_EQ(quoted_text(odd, NulEscape::Zero), "\"q\\\"\\\\\\n\\r\\t\\u{1}\\u{7f}\\0\"");
  EXPECT_EQ(quoted_text(odd, NulEscape::CodePoint),
            "\"q\\\"\\\\\\n\\r\\t\\u{1}\\u{7f}\\u{0}\"");
  EXPECT_EQ(quoted_text("héllo", NulEscape::Zero), "\"héllo\"");
}

}  // namespace

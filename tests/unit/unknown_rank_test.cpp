// Claims over values whose rank is unknown (no shape information): a claim
// that needs the rank declines with the unknown-rank text, never by reading
// the value as a scalar; a claim that does not need it still claims.
#include <gtest/gtest.h>

#include "claim_cases.h"
#include "claim_table.h"

using namespace korvane_ep;

namespace {

using namespace claim_cases;
using namespace claim_table;

const Shape kNone = {fake_graph::kNoShape};
const std::string kIn = "input rank is unknown (no shape information)";
const std::string kOut = "output rank is unknown (no shape information)";

In none(int32_t t) { return x(t, kNone); }
In ints(std::vector<int64_t> v) {
  return constant(fake_graph::TensorData::of<int64_t>(I64, {static_cast<int64_t>(v.size())}, v));
}

TEST(UnknownRankClaims, Elementwise) {
  check_table({
      {"Add", 14, {none(F32), none(F32)}, {{F32, kNone}}, {}, std::nullopt},
      {"Add", 14, {none(F32), x(F32, {3})}, {{F32, kNone}}, {}, std::nullopt},
      {"Relu", 14, {none(F32)}, {{F32, kNone}}, {}, std::nullopt},
      {"Where", 16, {none(BOOL), none(F32), none(F32)}, {{F32, kNone}}, {}, std::nullopt},
      {"Cast", 19, {none(F32)}, {{F16, kNone}}, int_attr("to", F16), std::nullopt},
      {"Softmax", 13, {none(F32)}, {{F32, kNone}}, {}, kIn},
      {"Erf", 13, {none(F32)}, {{F32, kNone}}, {}, std::nullopt},
      {"Clip", 13, {none(F32)}, {{F32, kNone}}, {}, std::nullopt},
  });
}

TEST(UnknownRankClaims, MatmulAndConv) {
  check_table({
      {"MatMul", 13, {none(F32), x(F32, {3, 4})}, {{F32, kNone}}, {}, kIn},
      {"MatMul", 13, {x(F32, {2, 3}), x(F32, {3, 4})}, {{F32, kNone}}, {}, std::nullopt},
      {"Gemm", 13, {none(F32), x(F32, {3, 4})}, {{F32, kNone}}, {}, kIn},
      {"Conv", 11, {none(F32), x(F32, {4, 3, 3, 3})}, {{F32, kNone}}, {}, kIn},
      {"MaxPool", 12, {none(F32)}, {{F32, kNone}}, ints_attr("kernel_shape", {2, 2}), kIn},
      {"GlobalAveragePool", 1, {none(F32)}, {{F32, kNone}}, {}, kIn},
  });
}

TEST(UnknownRankClaims, Normalization) {
  check_table({
      {"BatchNormalization",
       15,
       {none(F32), x(F32, {3}), x(F32, {3}), x(F32, {3}), x(F32, {3})},
       {{F32, kNone}},
       {},
       kIn},
      {"LayerNormalization", 17, {none(F32), x(F32, {4})}, {{F32, kNone}}, {}, kIn},
      // Declined at every rank alike: the reason holds whatever the rank is.
      {"InstanceNormalization",
       6,
       {none(F32), x(F32, {3}), x(F32, {3})},
       {{F32, kNone}},
       {},
       "input must have a static positive [N,C,spatial...] shape"},
  });
}

TEST(UnknownRankClaims, Reduction) {
  check_table({
      {"ReduceMean", 18, {none(F32)}, {{F32, kNone}}, {}, kIn},
      {"ReduceSum", 13, {none(F32), ints({1})}, {{F32, kNone}}, {}, kIn},
      {"ArgMax", 13, {none(F32)}, {{I64, kNone}}, {}, kIn},
      {"CumSum", 14, {none(F32), constant(fake_graph::TensorData::of<int64_t>(I64, {}, {0}))},
       {{F32, kNone}}, {}, kIn},
      {"TopK", 11, {none(F32), ints({2})}, {{F32, kNone}, {I64, kNone}}, {}, kIn},
  });
}

// The layout and index claims read no rank: their lowerings take it from
// the array in hand. Shape and Range do need it.
TEST(UnknownRankClaims, ShapeAndIndex) {
  check_table({
      {"Reshape", 14, {none(F32), ints({2, -1})}, {{F32, kNone}}, {}, std::nullopt},
      {"Transpose", 13, {none(F32)}, {{F32, kNone}}, ints_attr("perm", {1, 0}), std::nullopt},
      {"Concat", 13, {none(F32), none(F32)}, {{F32, kNone}}, int_attr("axis", 0), std::nullopt},
      {"Flatten", 13, {none(F32)}, {{F32, kNone}}, {}, std::nullopt},
      {"Unsqueeze", 13, {none(F32), ints({0})}, {{F32, kNone}}, {}, std::nullopt},
      {"Squeeze", 13, {none(F32), ints({0})}, {{F32, kNone}}, {}, std::nullopt},
      {"Gather", 13, {none(F32), none(I64)}, {{F32, kNone}}, {}, std::nullopt},
      {"Slice", 13, {none(F32), ints({0}), ints({1})}, {{F32, kNone}}, {}, std::nullopt},
      {"Expand", 13, {none(F32), ints({2, 3})}, {{F32, kNone}}, {}, std::nullopt},
      {"Identity", 19, {none(F32)}, {{F32, kNone}}, {}, std::nullopt},
      {"Shape", 15, {none(F32)}, {{I64, kNone}}, {}, kIn},
      {"Shape", 15, {none(F32)}, {{I64, {2}}}, {}, kIn},
      {"Range", 11, {none(F32), none(F32), none(F32)}, {{F32, kNone}}, {}, kIn},
  });
}

// Only an output lacks shape information.
TEST(UnknownRankClaims, OutputOnly) {
  check_table({
      {"Shape", 15, {x(F32, {2, 3})}, {{I64, kNone}}, {}, kOut},
      {"Relu", 14, {x(F32, {2, 3})}, {{F32, kNone}}, {}, std::nullopt},
  });
}

// A shapeless data or index value is not a static one: the gathers whose
// clamp a shapeless trace would freeze stay shape-specialised.
TEST(UnknownRankClaims, StaticIndexGathersNeedKnownShapes) {
  struct Row {
    const char* op;
    Shape data, indices;
    ShapeSafety::Kind want;
  };
  const std::vector<Row> rows = {
      {"GatherElements", {2, 3}, {2, 3}, ShapeSafety::Kind::Safe},
      {"GatherElements", kNone, {2, 3}, ShapeSafety::Kind::ShapeSpecialisedOnly},
      {"GatherND", {2, 3}, kNone, ShapeSafety::Kind::ShapeSpecialisedOnly},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.op);
    auto api = fake_graph::make_api();
    fake_graph::Graph g;
    g.input("data", F32, r.data);
    g.input("idx", I64, r.indices);
    g.tensor("y", F32, kNone);
    auto& n = g.add(r.op, {"data", "idx"}, {"y"});
    n.since_version = 13;
    EXPECT_EQ(compile_shape_safety(NodeView(api.get(), fake_graph::handle(&n))).value().kind, r.want);
  }
}

}  // namespace

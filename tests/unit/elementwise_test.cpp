/*
 * Checks which arithmetic nodes are claimed and the exact reason given when one is declined. The
 * main table hands each row to claim_table::check_table, with nullopt as the reason for a claimed
 * node. The last test builds its graph by hand, because it needs a value without type information,
 * and asks claim_decision directly.
 */
#include <gtest/gtest.h>

#include <optional>

#include "claim_table.h"
#include "ops/elementwise/elementwise.h"
#include "registry/node_view.h"
#include "registry/registry.h"

using namespace korvane_ep;

namespace {

using namespace claim_cases;
using claim_table::Case;

TEST(ElementwiseClaims, BinaryAndVariadicTable) {
  // The admitted integers depend on the operator: int32 passes for Add but int8 does not, while
  // Sub takes int8 and refuses uint8. A uint32 is printed as other.
  const std::string bad_dtype =
      " not supported here (float fp32/fp16/bf16/fp64 or the admitted integer types only)";
  // Size-one dimensions stretch on either side, so [4, 1, 3] with [5, 3] gives [4, 5, 3], and a
  // dimension of -1 is no obstacle against 7. Sum, Mean, Max and Min accept a single input or
  // several, and each input is held against the output rather than against its neighbours; the
  // message gives the index of the one that fails.
  claim_table::check_table({
      {"Add", 17, {{I32, {2}}, {I32, {2}}}, {{I32, {2}}}, {}, std::nullopt},
      {"Add", 17, {{I8, {2}}, {I8, {2}}}, {{I8, {2}}}, {}, "dtype int8" + bad_dtype},
      {"Sub", 17, {{I8, {2}}, {I8, {2}}}, {{I8, {2}}}, {}, std::nullopt},
      {"Add", 17, {{U32, {2}}, {U32, {2}}}, {{U32, {2}}}, {}, "dtype other" + bad_dtype},
      {"Mul", 17, {{BOOL, {2}}, {BOOL, {2}}}, {{BOOL, {2}}}, {}, "dtype bool" + bad_dtype},
      {"Sub", 17, {{U8, {2}}, {U8, {2}}}, {{U8, {2}}}, {}, "dtype uint8" + bad_dtype},
      {"Mul", 17, {{F64, {2}}, {F64, {2}}}, {{F64, {2}}}, {}, std::nullopt},
      {"Mul", 17, {{BF16, {2}}, {BF16, {2}}}, {{BF16, {2}}}, {}, std::nullopt},
      {"Add", 17, {{F32, {2, 3}}, {F32, {3}}}, {{F32, {2, 3}}}, {}, std::nullopt},
      {"Add", 17, {{F32, {2, 3}}, {F32, {2, 1}}}, {{F32, {2, 3}}}, {}, std::nullopt},
      {"Add", 17, {{F32, {4, 1, 3}}, {F32, {5, 3}}}, {{F32, {4, 5, 3}}}, {}, std::nullopt},
      {"Add", 17, {{F32, {-1, 3}}, {F32, {7, 3}}}, {{F32, {7, 3}}}, {}, std::nullopt},
      {"Sub", 17, {{F32, {}}, {F32, {9, 2, 4}}}, {{F32, {9, 2, 4}}}, {}, std::nullopt},
      {"Add", 17, {{F32, {2, 3}}, {F32, {2}}}, {{F32, {2, 3}}}, {},
       "only scalar or trailing-suffix broadcast is supported (shapes [2, 3] vs [2])"},
      {"Add", 17, {{F32, {2}}, {F16, {2}}}, {{F32, {2}}}, {},
       "inputs/output must share one dtype (got fp32, fp16 -> fp32)"},
      // The dtype test comes before the shape test.
      {"Add", 17, {{F32, {2, 3}}, {F16, {2}}}, {{F32, {2, 3}}}, {},
       "inputs/output must share one dtype (got fp32, fp16 -> fp32)"},
      {"Add", 17, {{F32, {2}}, {F32, {2}}, {F32, {2}}}, {{F32, {2}}}, {},
       "expects 2 inputs and 1 output, got 3in/1out"},
      {"Sum", 17, {{I32, {2}}, {I32, {2}}}, {{I32, {2}}}, {},
       "output dtype int32 not supported (float only — this op divides, so integers stay on CPU)"},
      {"Max", 17, {{I32, {2}}, {I32, {2}}}, {{I32, {2}}}, {}, std::nullopt},
      {"Min", 17, {{U32, {2}}}, {{U32, {2}}}, {}, std::nullopt},
      {"Max", 17, {{BOOL, {2}}}, {{BOOL, {2}}}, {},
       "output dtype bool not supported (float or integer)"},
      {"Sum", 17, {{F32, {3}}, {F32, {2, 3}}, {F32, {}}}, {{F32, {2, 3}}}, {}, std::nullopt},
      {"Mean", 17, {{F16, {3}}, {F16, {3}}}, {{F16, {3}}}, {}, std::nullopt},
      {"Sum", 17, {{F32, {3}}, {F16, {3}}}, {{F32, {3}}}, {},
       "input[1] (dtype fp16, shape [3]) must match the output dtype fp32 and "
       "scalar/trailing-suffix broadcast to shape [3]"},
      {"Mean", 17, {{F32, {2, 3}}, {F32, {2}}}, {{F32, {2, 3}}}, {},
       "input[1] (dtype fp32, shape [2]) must match the output dtype fp32 and "
       "scalar/trailing-suffix broadcast to shape [2, 3]"},
      {"Max", 17, {}, {{F32, {2}}}, {}, "expects 1+ inputs and 1 output, got 0in/1out"},
  });
}

// The untyped value b serves as an input twice and then as an output. Add uses one text for either
// side, whereas the variadic operators name the input's index or the output.
TEST(ElementwiseClaims, MissingTypeInformation) {
  auto api = fake_graph::make_api();
  fake_graph::Graph g;
  g.input("a", F32, {2});
  g.value("b");  // no type information
  g.tensor("y", F32, {2});
  auto& add = g.add("Add", {"a", "b"}, {"y"});
  EXPECT_EQ(claim_decision(NodeView(api.get(), fake_graph::handle(&add))).reason(),
            "missing tensor type/shape info on an input or the output");
  auto& sum = g.add("Sum", {"a", "b"}, {"y"});
  EXPECT_EQ(claim_decision(NodeView(api.get(), fake_graph::handle(&sum))).reason(),
            "input[1] has no tensor type/shape info");
  // Here the input is typed, so only the output can be the cause.
  auto& max = g.add("Max", {"a"}, {"b"});
  EXPECT_EQ(claim_decision(NodeView(api.get(), fake_graph::handle(&max))).reason(),
            "missing output tensor type/shape info");
}

}  // namespace

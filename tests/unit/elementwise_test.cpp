#include <gtest/gtest.h>

#include <optional>

#include "fake_graph.h"
#include "ops/elementwise/elementwise.h"
#include "registry/node_view.h"
#include "registry/registry.h"

using namespace korvane_ep;

namespace {

constexpr int32_t F32 = ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT;
constexpr int32_t F16 = ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16;
constexpr int32_t F64 = ONNX_TENSOR_ELEMENT_DATA_TYPE_DOUBLE;
constexpr int32_t BF16 = ONNX_TENSOR_ELEMENT_DATA_TYPE_BFLOAT16;
constexpr int32_t I8 = ONNX_TENSOR_ELEMENT_DATA_TYPE_INT8;
constexpr int32_t I32 = ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32;
constexpr int32_t I64 = ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64;
constexpr int32_t U8 = ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT8;
constexpr int32_t U32 = ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT32;
constexpr int32_t BOOL = ONNX_TENSOR_ELEMENT_DATA_TYPE_BOOL;

using Shape = std::vector<int64_t>;

struct Io {
  int32_t type;
  Shape shape;
};

struct Case {
  const char* op;
  std::vector<Io> ins;
  std::vector<Io> outs;
  std::optional<std::string> decline;  // none: claimed
};

std::string run_claim(const Case& c) {
  auto api = fake_graph::make_api();
  fake_graph::Graph g;
  std::vector<std::string> ins, outs;
  for (size_t i = 0; i < c.ins.size(); ++i) {
    std::string name = "in" + std::to_string(i);
    g.input(name, c.ins[i].type, c.ins[i].shape);
    ins.push_back(name);
  }
  for (size_t i = 0; i < c.outs.size(); ++i) {
    std::string name = "out" + std::to_string(i);
    g.tensor(name, c.outs[i].type, c.outs[i].shape);
    outs.push_back(name);
  }
  auto& n = g.add(c.op, ins, outs);
  ClaimDecision d = claim_decision(NodeView(api.get(), fake_graph::handle(&n)));
  EXPECT_EQ(fake_graph::state().live_statuses, 0);
  return d.claimed() ? std::string() : d.reason();
}

TEST(ElementwiseClaims, BinaryAndVariadicTable) {
  const std::string bad_dtype =
      " not supported here (float fp32/fp16/bf16/fp64 or the admitted integer types only)";
  const Case cases[] = {
      {"Add", {{I32, {2}}, {I32, {2}}}, {{I32, {2}}}, std::nullopt},
      {"Add", {{I8, {2}}, {I8, {2}}}, {{I8, {2}}}, "dtype int8" + bad_dtype},
      {"Sub", {{I8, {2}}, {I8, {2}}}, {{I8, {2}}}, std::nullopt},
      {"Add", {{U32, {2}}, {U32, {2}}}, {{U32, {2}}}, "dtype other" + bad_dtype},
      {"Mul", {{BOOL, {2}}, {BOOL, {2}}}, {{BOOL, {2}}}, "dtype bool" + bad_dtype},
      {"Sub", {{U8, {2}}, {U8, {2}}}, {{U8, {2}}}, "dtype uint8" + bad_dtype},
      {"Mul", {{F64, {2}}, {F64, {2}}}, {{F64, {2}}}, std::nullopt},
      {"Mul", {{BF16, {2}}, {BF16, {2}}}, {{BF16, {2}}}, std::nullopt},
      {"Add", {{F32, {2, 3}}, {F32, {3}}}, {{F32, {2, 3}}}, std::nullopt},
      {"Add", {{F32, {2, 3}}, {F32, {2, 1}}}, {{F32, {2, 3}}}, std::nullopt},
      {"Add", {{F32, {4, 1, 3}}, {F32, {5, 3}}}, {{F32, {4, 5, 3}}}, std::nullopt},
      {"Add", {{F32, {-1, 3}}, {F32, {7, 3}}}, {{F32, {7, 3}}}, std::nullopt},
      {"Sub", {{F32, {}}, {F32, {9, 2, 4}}}, {{F32, {9, 2, 4}}}, std::nullopt},
      {"Add", {{F32, {2, 3}}, {F32, {2}}}, {{F32, {2, 3}}},
       "only scalar or trailing-suffix broadcast is supported (shapes [2, 3] vs [2])"},
      {"Add", {{F32, {2}}, {F16, {2}}}, {{F32, {2}}},
       "inputs/output must share one dtype (got fp32, fp16 -> fp32)"},
      // The dtype test comes before the shape test.
      {"Add", {{F32, {2, 3}}, {F16, {2}}}, {{F32, {2, 3}}},
       "inputs/output must share one dtype (got fp32, fp16 -> fp32)"},
      {"Add", {{F32, {2}}, {F32, {2}}, {F32, {2}}}, {{F32, {2}}},
       "expects 2 inputs and 1 output, got 3in/1out"},
      {"Sum", {{I32, {2}}, {I32, {2}}}, {{I32, {2}}},
       "output dtype int32 not supported (float only — this op divides, so integers stay on CPU)"},
      {"Max", {{I32, {2}}, {I32, {2}}}, {{I32, {2}}}, std::nullopt},
      {"Min", {{U32, {2}}}, {{U32, {2}}}, std::nullopt},
      {"Max", {{BOOL, {2}}}, {{BOOL, {2}}}, "output dtype bool not supported (float or integer)"},
      {"Sum", {{F32, {3}}, {F32, {2, 3}}, {F32, {}}}, {{F32, {2, 3}}}, std::nullopt},
      {"Mean", {{F16, {3}}, {F16, {3}}}, {{F16, {3}}}, std::nullopt},
      {"Sum", {{F32, {3}}, {F16, {3}}}, {{F32, {3}}},
       "input[1] (dtype fp16, shape [3]) must match the output dtype fp32 and "
       "scalar/trailing-suffix broadcast to shape [3]"},
      {"Mean", {{F32, {2, 3}}, {F32, {2}}}, {{F32, {2, 3}}},
       "input[1] (dtype fp32, shape [2]) must match the output dtype fp32 and "
       "scalar/trailing-suffix broadcast to shape [2, 3]"},
      {"Max", {}, {{F32, {2}}}, "expects 1+ inputs and 1 output, got 0in/1out"},
  };
  for (const Case& c : cases) {
    std::string got = run_claim(c);
    EXPECT_EQ(got, c.decline.value_or("")) << c.op << " case " << (&c - cases);
  }
}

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
  auto& max = g.add("Max", {"a"}, {"b"});
  EXPECT_EQ(claim_decision(NodeView(api.get(), fake_graph::handle(&max))).reason(),
            "missing output tensor type/shape info");
}

}  // namespace

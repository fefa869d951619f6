// Claim tables over a one-node fake graph: element-type shorthands and a
// runner that returns the decline text (empty when the node is claimed).
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "fake_graph.h"
#include "registry/node_view.h"
#include "registry/registry.h"

namespace claim_cases {

constexpr int32_t F32 = ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT;
constexpr int32_t F16 = ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16;
constexpr int32_t F64 = ONNX_TENSOR_ELEMENT_DATA_TYPE_DOUBLE;
constexpr int32_t BF16 = ONNX_TENSOR_ELEMENT_DATA_TYPE_BFLOAT16;
constexpr int32_t I8 = ONNX_TENSOR_ELEMENT_DATA_TYPE_INT8;
constexpr int32_t I32 = ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32;
constexpr int32_t I64 = ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64;
constexpr int32_t U8 = ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT8;
constexpr int32_t U16 = ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT16;
constexpr int32_t U32 = ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT32;
constexpr int32_t U64 = ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT64;
constexpr int32_t BOOL = ONNX_TENSOR_ELEMENT_DATA_TYPE_BOOL;

using Shape = std::vector<int64_t>;

struct Io {
  int32_t type;
  Shape shape;
};

// The claim decision for one node whose inputs are graph inputs; attrs, when
// given, edits the node before the claim runs.
inline std::string claim_text(const char* op, int since, const char* domain,
                              const std::vector<Io>& in, const std::vector<Io>& out,
                              const std::function<void(fake_graph::Node&)>& attrs = {}) {
  auto api = fake_graph::make_api();
  fake_graph::Graph g;
  std::vector<std::string> ins, outs;
  for (size_t i = 0; i < in.size(); ++i) {
    std::string name = "in" + std::to_string(i);
    g.input(name, in[i].type, in[i].shape);
    ins.push_back(name);
  }
  for (size_t i = 0; i < out.size(); ++i) {
    std::string name = "out" + std::to_string(i);
    g.tensor(name, out[i].type, out[i].shape);
    outs.push_back(name);
  }
  auto& n = g.add(op, ins, outs);
  n.since_version = since;
  n.domain = domain;
  if (attrs) attrs(n);
  korvane_ep::ClaimDecision d =
      korvane_ep::claim_decision(korvane_ep::NodeView(api.get(), fake_graph::handle(&n)));
  EXPECT_EQ(fake_graph::state().live_statuses, 0);
  return d.claimed() ? std::string() : d.reason();
}

}  // namespace claim_cases

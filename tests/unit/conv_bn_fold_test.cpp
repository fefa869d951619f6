// Which Conv + BatchNormalization pairs of a plan fold: the normalization
// alone reads the conv's output, and every parameter is a float32 initializer
// of the right size.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "ops/conv/conv.h"
#include "plan_builders.h"

using namespace korvane_ep;
using korvane_ep::test::node;
using korvane_ep::test::ref;

namespace {

// The element count is the product of the dims, so {4, 3, 3, 3} gives 108 and an empty list would
// give 1, a scalar. The type is an ONNX element code: 1 is float32, and one case passes 10 for
// float16.
TensorRef init(const std::string& name, std::vector<int64_t> dims, int32_t type = 1) {
  TensorRef t = ref(name, TensorKind::Initializer);
  InitData d;
  d.dims = dims;
  d.element_count = 1;
  for (int64_t v : dims) d.element_count *= static_cast<uint64_t>(v);
  d.elem_type = type;
  t.init = d;
  return t;
}

OutRef out(const std::string& name, bool graph_output = false) {
  OutRef o;
  o.name = name;
  o.elem_type = 1;
  o.is_graph_output = graph_output;
  return o;
}

// x -> Conv(W [4, 3, 3, 3], B [4]) -> a -> BatchNormalization -> y.
std::vector<NodeDesc> pair() {
  std::vector<NodeDesc> nodes;
  // Every size agrees on 4 channels: W's first dim, the bias and the four BatchNormalization
  // parameters. A case can therefore break one condition at a time and leave the rest valid.
  nodes.push_back(node("Conv", {ref("x", TensorKind::GraphInput), init("w", {4, 3, 3, 3}),
                                init("b", {4})},
                       {out("a")}));
  nodes.push_back(node("BatchNormalization",
                       {ref("a", TensorKind::Intermediate), init("s", {4}), init("bb", {4}),
                        init("m", {4}), init("v", {4})},
                       {out("y", true)}));
  return nodes;
}

TEST(ConvBatchNormFold, FoldsOnlyAConstantPairWhoseConvOutputTheNormAloneReads) {
  struct Case {
    const char* name;
    // Edits a fresh copy of the pair. Node 0 must stay the Conv and node 1 the norm, because the
    // checks below use those positions; extra nodes go at the end.
    std::function<void(std::vector<NodeDesc>&)> change;
    bool folds;
  };
  const std::vector<Case> cases = {
      {"the plain pair", [](auto&) {}, true},
      {"conv without bias", [](auto& n) { n[0].inputs.pop_back(); }, true},
      {"conv output is a graph output", [](auto& n) { n[0].outputs[0].is_graph_output = true; },
       false},
      {"a second reader",
       [](auto& n) {
         n.push_back(node("Relu", {ref("a", TensorKind::Intermediate)}, {out("r", true)}));
       },
       false},
      {"a control-flow body reads it",
       [](auto& n) {
         // The If node does not list "a" among its own inputs; the value is read only through the
         // body's output refs. A reader count that looked at node inputs alone would miss it.
         NodeDesc f = node("If", {ref("c", TensorKind::GraphInput)}, {out("o", true)});
         SubgraphDesc body;
         body.output_refs.push_back(ref("a", TensorKind::Intermediate));
         f.subgraphs.push_back(body);
         n.push_back(f);
       },
       false},
      {"mean computed in the graph",
       [](auto& n) { n[1].inputs[3] = ref("mm", TensorKind::Intermediate); }, false},
      {"variance of the wrong size", [](auto& n) { n[1].inputs[4] = init("v", {5}); }, false},
      {"float16 scale", [](auto& n) { n[1].inputs[1] = init("s", {4}, 10); }, false},
      {"weight fed at run time", [](auto& n) { n[0].inputs[1] = ref("w", TensorKind::GraphInput); },
       false},
      {"training mode", [](auto& n) { n[1].int_attrs["training_mode"] = 1; }, false},
      {"the norm reads another value",
       [](auto& n) { n[1].inputs[0] = ref("x", TensorKind::GraphInput); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<NodeDesc> nodes = pair();
    c.change(nodes);
    // Counted after the change, which may drop the bias, and before the move, which leaves the
    // vector unusable for this.
    const size_t conv_inputs = nodes[0].inputs.size();
    Plan plan(std::move(nodes));  // runs the Conv row's plan hook
    EXPECT_EQ(plan.nodes[1].absorbed, c.folds);
    EXPECT_EQ(conv::has_folded_batch_norm(plan.nodes[0]), c.folds);
    if (c.folds) {
      // The fold appends the norm's four parameters to the Conv: x, w, b, s, bb, m, v. ASSERT
      // stops here on a shorter list, since the lines below index up to 6.
      ASSERT_EQ(plan.nodes[0].inputs.size(), 7u);
      EXPECT_EQ(plan.nodes[0].inputs[3].name, "s");
      EXPECT_EQ(plan.nodes[0].inputs[6].name, "v");
      // A Conv without bias gets an absent placeholder in slot 2, so the scale still sits at 3 and
      // the variance at 6.
      EXPECT_EQ(plan.nodes[0].inputs[2].absent(), conv_inputs == 2);
    } else {
      // A refused fold must leave the Conv's input list at its old length.
      EXPECT_EQ(plan.nodes[0].inputs.size(), conv_inputs);
    }
  }
}

}  // namespace

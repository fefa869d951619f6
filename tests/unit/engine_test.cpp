#include <gtest/gtest.h>

#include <cstring>

#include "engine/context.h"
#include "ep/compile.h"
#include "fake_ort.h"
#include "registry/translate.h"

namespace korvane_ep {
namespace {

using fake_ort::Tensor;

TensorRef ref(std::string name, TensorKind kind, size_t index = 0) {
  TensorRef t;
  t.name = std::move(name);
  t.kind = kind;
  t.ort_index = index;
  return t;
}

NodeDesc node(std::string op, std::vector<TensorRef> ins, std::vector<OutRef> outs,
              std::string domain = "") {
  NodeDesc n(std::move(op), std::move(domain), 14, ShapeSafety::safe());
  n.inputs = std::move(ins);
  n.outputs = std::move(outs);
  return n;
}

std::vector<float> floats(const Tensor& t) {
  std::vector<float> v(t.bytes.size() / 4);
  std::memcpy(v.data(), t.bytes.data(), t.bytes.size());
  return v;
}

struct Eager : ::testing::Test {
  std::unique_ptr<OrtApi> api = fake_ort::make_kernel_api();
  fake_ort::KernelContext kc;

  void SetUp() override {
    kc.inputs = {Tensor::of<float>({2, 2}, 1, {1, 2, 3, 4})};
    kc.output_types = {1, 1};
    kc.output_widths = {4, 4};
  }
  Status run(Plan& plan) {
    TranslationContext ctx(plan, api.get(), kc.handle(), mx::default_stream(mx::Device::cpu));
    return ctx.execute();
  }
};

// x + w -> s (a graph output), s * s -> y (a graph output); w an initializer.
Plan two_node_plan() {
  std::vector<float> w = {10, 20};
  auto bytes = std::make_shared<const std::vector<uint8_t>>(
      reinterpret_cast<const uint8_t*>(w.data()), reinterpret_cast<const uint8_t*>(w.data() + 2));
  TensorRef wr = ref("w", TensorKind::Initializer);
  wr.init = InitData{{2}, bytes->data(), 2, bytes, 1};
  std::vector<NodeDesc> nodes;
  nodes.push_back(node("Add", {ref("x", TensorKind::GraphInput, 0), wr}, {{"s", 1, 1, true}}));
  nodes.push_back(node("Mul", {ref("s", TensorKind::Intermediate), ref("s", TensorKind::Intermediate)},
                       {{"y", 0, 1, true}}));
  return Plan(std::move(nodes));
}

TEST_F(Eager, TranslatesEvaluatesAndCopiesEveryBoundOutput) {
  Plan plan = two_node_plan();
  ASSERT_TRUE(run(plan).ok());
  EXPECT_EQ(plan.nodes.size(), 2u) << "the node list is put back";
  EXPECT_EQ(floats(*kc.outputs[1]), (std::vector<float>{11, 22, 13, 24}));
  EXPECT_EQ(floats(*kc.outputs[0]), (std::vector<float>{121, 484, 169, 576}));
  EXPECT_EQ(plan.const_cache.size(), 1u);
}

TEST_F(Eager, AFailingNodeWritesNoOutput) {
  Plan plan = two_node_plan();
  plan.nodes[1].op_type = "NoSuchOp";
  Status st = run(plan);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "MLX: no translation for op ai.onnx::NoSuchOp");
  EXPECT_EQ(kc.get_output_calls, 0);
  EXPECT_EQ(plan.nodes.size(), 2u);
}

TEST(Translate, NoTranslationNamesTheDomainAsStored) {
  auto api = fake_ort::make_kernel_api();
  Plan plan({});
  TranslationContext ctx(plan, api.get(), nullptr, mx::default_stream(mx::Device::cpu));
  auto custom = node("Frobnicate", {}, {}, "com.example");
  EXPECT_EQ(translate(ctx, custom).error(), "MLX: no translation for op com.example::Frobnicate");
  auto spelled = node("Add", {}, {}, "ai.onnx");
  EXPECT_EQ(translate(ctx, spelled).error(), "MLX: no translation for op ai.onnx::Add")
      << "\"ai.onnx\" is looked up as stored and matches no default-domain row";
}

TEST(Compile, TopoOrderRunsTheHighestReadyNodeFirst) {
  // 0: A -> x; 1: B -> y; 2: C(x, y)
  std::unordered_map<std::string, size_t> producer = {{"x", 0}, {"y", 1}};
  EXPECT_EQ(ep::topo_order({{}, {}, {"x", "y"}}, producer), (std::vector<size_t>{1, 0, 2}));
  // A chain keeps its order; a repeated input counts once; self-loops add no edge.
  producer = {{"a", 0}, {"b", 1}, {"c", 2}};
  EXPECT_EQ(ep::topo_order({{"c"}, {"a", "a"}, {"b", "c"}}, producer), (std::vector<size_t>{0, 1, 2}))
      << "cycle 0 <- 2 <- 1 <- 0 falls back to graph order";
  EXPECT_EQ(ep::topo_order({{}, {"a", "a"}, {"b"}}, producer), (std::vector<size_t>{0, 1, 2}));
}

TEST(Compile, OwnInitDataCopiesPlainBytesAndNeverKeepsForeignPointers) {
  std::vector<float> f = {1, 2, 3, 4, 5, 6};
  InitData src{{2, 3}, f.data(), 6, nullptr, 1};
  InitData owned = ep::own_init_data(src);
  ASSERT_TRUE(owned.owned_bytes);
  EXPECT_EQ(owned.owned_bytes->size(), 24u);
  EXPECT_NE(owned.data, src.data);
  EXPECT_EQ(0, std::memcmp(owned.data, f.data(), 24));
  EXPECT_EQ(ep::own_init_data(owned).data, owned.data) << "already owned: shared";

  std::vector<float> c = {1, 2, 3, 4};
  InitData complex{{2}, c.data(), 2, nullptr, 14};
  InitData cown = ep::own_init_data(complex);
  ASSERT_TRUE(cown.owned_bytes);
  EXPECT_EQ(cown.owned_bytes->size(), 16u);

  std::string strings[2] = {"a", "b"};
  InitData str{{2}, strings, 2, nullptr, 8};
  InitData sown = ep::own_init_data(str);
  EXPECT_EQ(sown.data, nullptr) << "a STRING initializer keeps no pointer into host memory";
  EXPECT_EQ(sown.dims, (std::vector<int64_t>{2}));
  EXPECT_EQ(sown.element_count, 2u);
}

}  // namespace
}  // namespace korvane_ep

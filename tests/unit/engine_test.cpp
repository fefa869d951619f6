/*
 * Checks the path from a node plan to copied-out results, and the compile step that builds such a
 * plan from an ONNX Runtime graph. The Eager tests build a plan by hand, run it through a
 * TranslationContext against a fake kernel context, and compare the tensors written or the error
 * text. The Compile tests call ordering, initializer copying and attribute reading directly, or
 * run compile_impl on two fake graphs: one holds the nodes, the other the fused node that stands
 * for them. The two graphs own separate values, so the fused node's inputs and outputs are tied to
 * the inner graph by name.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "engine/context.h"
#include "ep/compile.h"
#include "ep/compute.h"
#include "ep/ep.h"
#include "fake_graph.h"
#include "fake_ort.h"
#include "plan_builders.h"
#include "registry/translate.h"

namespace korvane_ep {
namespace {

using test::floats;
using test::node;
using test::ref;

using fake_ort::Tensor;

// Input 0 is the float matrix [[1, 2], [3, 4]]. Both outputs are declared with element type 1 and
// width 4, so a plan may write to index 0 and index 1.
struct Eager : ::testing::Test {
  std::unique_ptr<OrtApi> api = fake_ort::make_kernel_api();
  fake_ort::KernelContext kc;

  void SetUp() override {
    kc.inputs = {Tensor::of<float>({2, 2}, 1, {1, 2, 3, 4})};
    kc.output_types = {1, 1};
    kc.output_widths = {4, 4};
  }
  // Each run gets a fresh context, so bindings do not carry over from one run to the next. The
  // plan is the caller's own object, which lets a test check what execute leaves in it, such as
  // the node list and const_cache.
  Status run(Plan& plan) {
    TranslationContext ctx(plan, api.get(), kc.handle(), mx::default_stream(mx::Device::cpu));
    return ctx.execute();
  }
};

// x + w -> s (a graph output), s * s -> y (a graph output); w an initializer.
Plan two_node_plan() {
  // w dies when this function returns, so its 8 bytes are copied into a shared vector. InitData
  // holds the raw pointer and the shared owner together, which keeps the pointer valid as long as
  // the plan lives.
  std::vector<float> w = {10, 20};
  auto bytes = std::make_shared<const std::vector<uint8_t>>(
      reinterpret_cast<const uint8_t*>(w.data()), reinterpret_cast<const uint8_t*>(w.data() + 2));
  TensorRef wr = ref("w", TensorKind::Initializer);
  wr.init = InitData{{2}, bytes->data(), 2, bytes, 1};
  std::vector<NodeDesc> nodes;
  // An output gives its name, kernel output index, element type and whether it is a graph output.
  // s goes to index 1 and y to index 0, the reverse of the order they are computed in, so copying
  // by node position would be noticed.
  nodes.push_back(node("Add", {ref("x", TensorKind::GraphInput, 0), wr}, {{"s", 1, 1, true}}));
  nodes.push_back(node("Mul", {ref("s", TensorKind::Intermediate), ref("s", TensorKind::Intermediate)},
                       {{"y", 0, 1, true}}));
  return Plan(std::move(nodes));
}

TEST_F(Eager, TranslatesEvaluatesAndCopiesEveryBoundOutput) {
  Plan plan = two_node_plan();
  ASSERT_TRUE(run(plan).ok());
  EXPECT_EQ(plan.nodes.size(), 2u) << "the node list is put back";
  // w is broadcast over the rows: 1 + 10, 2 + 20, then 3 + 10, 4 + 20. y squares these, so 11
  // gives 121 and 24 gives 576.
  EXPECT_EQ(floats(*kc.outputs[1]), (std::vector<float>{11, 22, 13, 24}));
  EXPECT_EQ(floats(*kc.outputs[0]), (std::vector<float>{121, 484, 169, 576}));
  // w is the plan's one initializer, so one constant is cached.
  EXPECT_EQ(plan.const_cache.size(), 1u);
}

TEST_F(Eager, AFailingNodeWritesNoOutput) {
  Plan plan = two_node_plan();
  plan.nodes[1].op_type = "NoSuchOp";
  plan.nodes[1].name = "second";
  Status st = run(plan);
  ASSERT_FALSE(st.ok());
  // The translation's text stays first; the node and its inputs follow.
  EXPECT_EQ(st.error(),
            "MLX: no translation for op ai.onnx::NoSuchOp \u2014 node \"second\" (NoSuchOp, domain "
            "ai.onnx), inputs: s float32 [2, 2], s float32 [2, 2]");
  // The first node translates and its s is a graph output, yet no output is requested. Outputs are
  // fetched once the whole node list has been translated, so a late failure leaves none half
  // written.
  EXPECT_EQ(kc.get_output_calls, 0);
  // The failure path puts the node list back too; a later run of the same plan would otherwise
  // find nodes missing.
  EXPECT_EQ(plan.nodes.size(), 2u);
}

// An output whose element type could not be read is refused, not cast to
// float32 and written.
TEST_F(Eager, AnUnreadableOutputTypeIsRefused) {
  Plan plan = two_node_plan();
  plan.nodes[1].outputs[0].elem_type = 0;
  Status st = run(plan);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "MLX: output y has element type 0, which cannot be copied out");
  // s has a valid type and could have been written. The zero count shows that output types are
  // checked before the first output is fetched.
  EXPECT_EQ(kc.get_output_calls, 0);
}

TEST_F(Eager, BodyRunShadowsAndRestoresOuterNames) {
  Plan plan({});
  TranslationContext ctx(plan, api.get(), kc.handle(), mx::default_stream(mx::Device::cpu));
  mx::array outer = mx::array({1.0f, 2.0f});
  // The outer x has the same name as the body's input, so the run has to hide it and then bring it
  // back.
  ctx.bind("x", outer);
  ctx.bind("k", mx::array({10.0f, 10.0f}));
  SubgraphDesc body;
  body.attr_name = "body";
  body.input_names = {"x"};
  body.output_names = {"o", "x"};
  // o = x + k: x is the body's own input, k read from the enclosing scope.
  body.nodes.push_back(node("Add", {ref("x", TensorKind::Intermediate), ref("k", TensorKind::Intermediate)},
                            {{"o", 0, 1, false}}));
  auto out = ctx.run_subgraph(body, {mx::array({5.0f, 6.0f})});
  ASSERT_TRUE(out.ok()) << out.error();
  ASSERT_EQ(out->size(), 2u);
  // MLX evaluates lazily, so o must be evaluated before its buffer is read. The element checked is
  // 6 + 10 = 16; the outer x would have given 2 + 10 = 12.
  mx::eval((*out)[0]);
  EXPECT_EQ((*out)[0].data<float>()[1], 16.0f);
  EXPECT_EQ((*out)[1].data<float>()[0], 5.0f) << "a body output that is a body input";
  // Ids are compared instead of values, which shows that the same array is bound again and not an
  // equal one.
  EXPECT_EQ(ctx.lookup("x")->id(), outer.id()) << "outer binding restored";
  // Names made inside the body must not leak into the enclosing scope.
  EXPECT_EQ(ctx.lookup("o"), nullptr);

  auto arity = ctx.run_subgraph(body, {});
  ASSERT_FALSE(arity.ok());
  EXPECT_EQ(arity.error(), "MLX RunSubgraph: input arity mismatch for body 'body'");
  // This call passes the right number of inputs, so it gets past the arity check and fails on the
  // output name that neither a node nor an input of the body provides.
  body.output_names = {"never"};
  auto missing = ctx.run_subgraph(body, {outer});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "MLX RunSubgraph: body 'body' did not produce output never");
}

TEST(Translate, NoTranslationNamesTheDomainAsStored) {
  auto api = fake_ort::make_kernel_api();
  Plan plan({});
  TranslationContext ctx(plan, api.get(), nullptr, mx::default_stream(mx::Device::cpu));
  auto custom = node("Frobnicate", {}, {}, "com.example");
  EXPECT_EQ(translate(ctx, custom).error(), "MLX: no translation for op com.example::Frobnicate");
  auto spelled = node("Add", {}, {}, "ai.onnx");
  // Add does have a default-domain translation, as two_node_plan relies on. A default-domain op is
  // also printed as ai.onnx, so the same text can come from two different stored domains.
  EXPECT_EQ(translate(ctx, spelled).error(), "MLX: no translation for op ai.onnx::Add")
      << "\"ai.onnx\" is looked up as stored and matches no default-domain row";
}

TEST(Compile, TopoOrderRunsTheHighestReadyNodeFirst) {
  // 0: A -> x; 1: B -> y; 2: C(x, y)
  std::unordered_map<std::string, size_t> producer = {{"x", 0}, {"y", 1}};
  // Nodes 0 and 1 wait for nothing and are both ready, so index 1 goes first; node 2 has to wait
  // for x and y.
  EXPECT_EQ(ep::topo_order({{}, {}, {"x", "y"}}, producer), (std::vector<size_t>{1, 0, 2}));
  // A chain keeps its order; a repeated input counts once; self-loops add no edge.
  producer = {{"a", 0}, {"b", 1}, {"c", 2}};
  // Node 0 waits for c from node 2, node 1 for a from node 0, and node 2 for b from node 1, so no
  // node is ready at the start. Node 2 also reads the c it makes, which is the self-loop.
  EXPECT_EQ(ep::topo_order({{"c"}, {"a", "a"}, {"b", "c"}}, producer), (std::vector<size_t>{0, 1, 2}))
      << "cycle 0 <- 2 <- 1 <- 0 falls back to graph order";
  EXPECT_EQ(ep::topo_order({{}, {"a", "a"}, {"b"}}, producer), (std::vector<size_t>{0, 1, 2}));
}

TEST(Compile, OwnInitDataHoldsOneCopyAndNeverKeepsForeignPointers) {
  // A fixed-width initializer becomes one MLX-owned array; host reads see its
  // buffer, so no second byte copy is kept.
  std::vector<float> f = {1, 2, 3, 4, 5, 6};
  // The fields are dims, data pointer, element count, byte owner and element type. A null owner
  // means the bytes are borrowed from the caller.
  InitData src{{2, 3}, f.data(), 6, nullptr, 1};
  InitData owned = ep::own_init_data(src);
  ASSERT_TRUE(owned.array);
  EXPECT_FALSE(owned.owned_bytes);
  EXPECT_EQ(owned.array->shape(), (mx::Shape{2, 3}));
  EXPECT_EQ(owned.array->dtype(), mx::float32);
  EXPECT_EQ(owned.data, owned.array->data<uint8_t>());
  EXPECT_NE(owned.data, src.data);
  f.assign(6, 0.0f);  // the source may go away
  std::vector<float> want = {1, 2, 3, 4, 5, 6};
  // The comparison needs its own literal values because the source was just zeroed. Six floats of
  // 4 bytes make the 24 bytes.
  EXPECT_EQ(0, std::memcmp(owned.data, want.data(), 24));
  EXPECT_EQ(ep::own_init_data(owned).data, owned.data) << "already owned: shared";
  // BOOL bytes other than 0 and 1 read as true.
  std::vector<uint8_t> flags = {0, 1, 7};
  InitData b = ep::own_init_data(InitData{{3}, flags.data(), 3, nullptr, 9});
  ASSERT_TRUE(b.array);
  // 7 comes out as 1, so BOOL data is normalised and not copied byte for byte.
  EXPECT_EQ(std::vector<uint8_t>(b.array->data<uint8_t>(), b.array->data<uint8_t>() + 3),
            (std::vector<uint8_t>{0, 1, 1}));
  // Dims that do not hold the element count keep bytes and no array.
  InitData odd = ep::own_init_data(InitData{{4}, want.data(), 6, nullptr, 1});
  EXPECT_FALSE(odd.array);
  ASSERT_TRUE(odd.owned_bytes);
  EXPECT_EQ(odd.owned_bytes->size(), 24u);

  std::vector<float> c = {1, 2, 3, 4};
  InitData complex{{2}, c.data(), 2, nullptr, 14};
  // Each element of type 14 takes two of the floats here, so 2 elements need 16 bytes, and they
  // are kept as bytes.
  InitData cown = ep::own_init_data(complex);
  ASSERT_TRUE(cown.owned_bytes);
  EXPECT_EQ(cown.owned_bytes->size(), 16u);

  std::string strings[2] = {"a", "b"};
  InitData str{{2}, strings, 2, nullptr, 8};
  // own_init_data gets no API table and so cannot read the strings through it. It keeps the dims
  // and the count; the strings themselves are filled in during compile, as
  // PreparesNodesAndOwnsInitializerBytes checks.
  InitData sown = ep::own_init_data(str);
  EXPECT_EQ(sown.data, nullptr) << "a STRING initializer keeps no pointer into host memory";
  EXPECT_EQ(sown.dims, (std::vector<int64_t>{2}));
  EXPECT_EQ(sown.element_count, 2u);
}


// ---- Compile over a fake graph ------------------------------------------------

namespace fg = fake_graph;

// A fake STRING tensor holds its elements back to back, all of one length.
OrtStatus* string_length(const OrtValue* v, size_t* len) {
  *len = fg::data_of(v)->bytes.size();
  return nullptr;
}
OrtStatus* string_content(const OrtValue* v, void* s, size_t s_len, size_t* offsets, size_t n) {
  const auto& b = fg::data_of(v)->bytes;
  std::memcpy(s, b.data(), std::min(s_len, b.size()));
  // With the four bytes abcd and n = 2 the offsets are 0 and 2, which reads as ab and cd. For n =
  // 0 the loop body, and with it the division, does not run.
  for (size_t i = 0; i < n; ++i) offsets[i] = i * (b.size() / n);
  return nullptr;
}

struct CompileFixture : ::testing::Test {
  std::unique_ptr<OrtApi> api;
  KorvaneEp* ep = nullptr;
  fg::Graph graph;
  fg::Graph fused;  // holds the fused node standing for `graph`

  void SetUp() override {
    fg::reset();
    api = fg::make_api();
    api->GetStringTensorDataLength = string_length;
    api->GetStringTensorContent = string_content;
    ep = KorvaneEp::create(api.get(), nullptr, "KorvaneExecutionProvider");
  }
  // gtest calls TearDown after a failed ASSERT as well, so ep is freed on that path too.
  void TearDown() override { delete ep; }

  // Compiles one graph with one fused node. A test must add a node to fused first, since front()
  // on an empty deque is undefined.
  fake_ort::StatusHolder compile(OrtNodeComputeInfo** out) {
    const OrtGraph* g = fg::handle(&graph);
    const OrtNode* n = fg::handle(&fused.nodes.front());
    return fake_ort::StatusHolder(ep::compile_impl(ep, &g, &n, 1, out, nullptr));
  }
};

TEST_F(CompileFixture, CollectsAttributesByKind) {
  auto& n = graph.add("Foo", {}, {"y"});
  n.attr_int("i", 7).attr_float("f", 0.5f).attr_string("s", "mode").attr_string("empty", "");
  n.attr_ints("none", {}).attr_ints("axes", {1, -1}).attr_strings("names", {"a", "", "b"});
  n.attr_raw("bad", ORT_OP_ATTR_STRING, std::string("\xff\xfe", 2));
  n.attr_tensor("t", fg::TensorData::of<float>(1, {2, 3}, {1, 2, 3, 4, 5, 6}));
  n.attr_tensor("st", fg::TensorData::of<uint64_t>(8, {1}, {0}));
  NodeDesc d("Foo", "", 1, ShapeSafety::safe());
  ep::collect_attributes(api.get(), fg::handle(&n), d);
  EXPECT_EQ(d.int_attr("i", 0), 7);
  EXPECT_EQ(d.float_attr("f", 0), 0.5f);
  EXPECT_EQ(d.string_attr("s", ""), "mode") << "no terminating NUL in the value";
  EXPECT_EQ(d.string_attrs.count("empty"), 0u);
  EXPECT_EQ(d.string_attrs.count("bad"), 0u) << "invalid UTF-8 is left out";
  // An empty INTS list is stored as an empty list, unlike the empty string above, which is
  // dropped.
  ASSERT_NE(d.ints_attr("none"), nullptr);
  EXPECT_TRUE(d.ints_attr("none")->empty());
  EXPECT_EQ(*d.ints_attr("axes"), (std::vector<int64_t>{1, -1}));
  // A STRINGS attribute lands in neither of the two maps.
  EXPECT_EQ(d.string_attrs.count("names") + d.ints_attrs.count("names"), 0u);
  const ConstTensor* t = d.tensor_attr("t");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->bytes.size(), 24u);
  EXPECT_EQ(t->dims, (std::vector<int64_t>{2, 3}));
  EXPECT_EQ(t->element_count, 6u);
  EXPECT_EQ(t->elem_type, 1);
  EXPECT_EQ(d.tensor_attr("st"), nullptr) << "a STRING tensor has no byte width";
  // Both counts can easily go wrong: asking read_attr for a size is answered with an error status,
  // and each tensor attribute is read through a heap copy, including the STRING one that is then
  // refused.
  EXPECT_EQ(fg::state().live_statuses, 0);
  EXPECT_EQ(fg::state().live_values, 0);
}

TEST_F(CompileFixture, PreparesNodesAndOwnsInitializerBytes) {
  graph.input("a", 1, {2, 3});
  graph.initializer("w", fg::TensorData::of<float>(1, {2, 3}, {1, 2, 3, 4, 5, 6}));
  graph.initializer("names", fg::TensorData::of<char>(8, {2}, {'a', 'b', 'c', 'd'}));
  graph.tensor("t", 1, {2, 3});
  graph.tensor("y", 1, {2, 3});
  // Listed consumer-first: the order comes from the edges.
  graph.add("Mul", {"t", "a"}, {"y"}, "mul0");
  graph.add("Add", {"a", "w", "", "names"}, {"t"}, "add0");
  // w is both an initializer and a fused-node input: the plan's copy wins.
  fused.add("Fused", {"a", "w"}, {"y"});

  OrtNodeComputeInfo* out = nullptr;
  auto st = compile(&out);
  ASSERT_TRUE(st.ok()) << st.message();
  ASSERT_NE(out, nullptr);
  auto* rec = SubgraphComputeInfo::from(out);
  // The plan belongs to the compute info, so it must be read before release_node_compute_info at
  // the end.
  const Plan& plan = *rec->plan;
  ASSERT_EQ(plan.nodes.size(), 2u);
  const NodeDesc& add = plan.nodes[0];
  EXPECT_EQ(add.op_type, "Add");
  EXPECT_EQ(add.name, "add0") << "a failing node's text names it";
  ASSERT_EQ(add.inputs.size(), 4u);
  EXPECT_EQ(add.inputs[0].kind, TensorKind::GraphInput);
  EXPECT_EQ(add.inputs[0].ort_index, 0u);
  EXPECT_EQ(add.inputs[1].kind, TensorKind::Initializer);
  ASSERT_TRUE(add.inputs[1].init && add.inputs[1].init->array);
  EXPECT_EQ(add.inputs[1].init->array->nbytes(), 24u);
  EXPECT_NE(add.inputs[1].init->data, graph.value("w")->init->bytes.data());
  // The empty name keeps its slot, so names stays at position 3. Operand positions carry meaning
  // in ONNX and must not shift.
  EXPECT_EQ(add.inputs[2].kind, TensorKind::Absent);
  // STRING initializers are copied too: nothing points into host memory that
  // ONNX Runtime frees once constant initializers are dropped.
  const auto& names = *add.inputs[3].init;
  ASSERT_TRUE(names.owned_strings);
  EXPECT_EQ(*names.owned_strings, (std::vector<std::string>{"ab", "cd"}));
  EXPECT_EQ(names.data, names.owned_strings->data());
  // t is not among the fused node's outputs, while y is. graph.outputs stays empty in this test,
  // so the fused node decides what counts as a graph output.
  EXPECT_FALSE(add.outputs[0].is_graph_output);
  const NodeDesc& mul = plan.nodes[1];
  EXPECT_EQ(mul.inputs[0].kind, TensorKind::Intermediate);
  EXPECT_TRUE(mul.outputs[0].is_graph_output);
  EXPECT_EQ(mul.outputs[0].elem_type, 1);
  EXPECT_FALSE(plan.uses_float64);
  ep::release_node_compute_info(out);
}

TEST_F(CompileFixture, UnresolvableInputFailsWithEpFail) {
  graph.input("a", 1, {2});
  // Naming ghost here creates a value, but one that is no graph input, has no data and is made by
  // no node.
  graph.add("Add", {"a", "ghost"}, {"y"});
  fused.add("Fused", {"a"}, {"y"});
  OrtNodeComputeInfo* out = nullptr;
  auto st = compile(&out);
  EXPECT_EQ(st.code(), ORT_EP_FAIL);
  EXPECT_EQ(st.message(), "MLX could not resolve subgraph input ghost");
  EXPECT_EQ(out, nullptr);

  // Zero graphs is a success, and the null arrays must not be read.
  auto none = ep::compile_impl(ep, nullptr, nullptr, 0, nullptr, nullptr);
  EXPECT_EQ(none, nullptr);
}


TEST_F(CompileFixture, CompiledPathPermissions) {
  graph.input("a", 1, {2});
  graph.tensor("y", 1, {2});
  graph.add("Add", {"a", "a"}, {"y"});
  fused.add("Fused", {"a"}, {"y"});
  OrtNodeComputeInfo* out = nullptr;
  ASSERT_TRUE(compile(&out).ok());
  const Plan& plan = *SubgraphComputeInfo::from(out)->plan;
  EXPECT_TRUE(plan.decode.enabled);
  EXPECT_FALSE(plan.prefill.enabled) << "prefill needs GroupQueryAttention";
  EXPECT_TRUE(plan.general.enabled);
  ep::release_node_compute_info(out);

  // A DOUBLE graph input anywhere turns every compiled path off.
  graph.input("d", 11, {2});
  graph.tensor("z", 11, {2});
  graph.add("Add", {"d", "d"}, {"z"});
  // These values come from graph and so carry their DOUBLE type. Values that fused.add makes by
  // name have no type.
  fused.nodes.front().inputs.push_back(graph.value("d"));
  fused.nodes.front().outputs.push_back(graph.value("z"));
  // graph still holds the first, float Add, and that part loses its compiled paths too:
  // uses_float64 is one flag for the whole plan.
  ASSERT_TRUE(compile(&out).ok());
  const Plan& p64 = *SubgraphComputeInfo::from(out)->plan;
  EXPECT_TRUE(p64.uses_float64);
  EXPECT_FALSE(p64.decode.enabled || p64.prefill.enabled || p64.general.enabled);
  ep::release_node_compute_info(out);
}

}  // namespace
}  // namespace korvane_ep

// Control-flow bodies prepared at Compile, shape-constant marking and the
// compiled-path enabling rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "compiled/detect.h"
#include "compiled/enable.h"
#include "ep/build_plan.h"
#include "ep/subgraphs.h"
#include "fake_graph.h"
#include "plan_builders.h"

namespace korvane_ep {
namespace {

using test::ref;

namespace fg = fake_graph;

// ---- Body preparation ---------------------------------------------------------

struct Bodies : ::testing::Test {
  std::unique_ptr<OrtApi> api = fg::make_api();
  // Graph nodes refer to their bodies by raw pointer, so the body graphs live in the fixture and
  // outlast every build call in a test.
  fg::Graph top, then_b, else_b, inner;
  // Maps a fused input's name to its index: a body that reads `a` directly must end up with
  // ort_index 1.
  ep::NameMap fused_inputs{{"cond", 0}, {"a", 1}};
  // Names computed by top-level nodes. `y` is here as well so that a body output with the same
  // name can be checked for confusion with it.
  std::unordered_set<std::string> produced{"p", "y"};
  ep::InitMap inits;

  void SetUp() override {
    std::vector<float> w = {1, 2};
    // The local vector dies when SetUp returns, so its 8 bytes are copied into a shared buffer
    // that the initializer can keep.
    auto bytes = std::make_shared<const std::vector<uint8_t>>(
        reinterpret_cast<const uint8_t*>(w.data()), reinterpret_cast<const uint8_t*>(w.data() + 2));
    // The data pointer aims into the buffer and the stored shared_ptr keeps that buffer alive. A
    // test later compares this very pointer to prove that bodies do not copy it.
    inits["w"] = InitData{{2}, bytes->data(), 2, bytes, 1};
  }
  Result<std::vector<SubgraphDesc>> build(fg::Node& n) {
    return ep::build_subgraphs(api.get(), fg::handle(&n), fused_inputs, produced, inits);
  }
};

// Names are looked up from the innermost scope outwards: body values and initializers first, then
// top-level results, initializers and fused inputs. The first build must succeed; the else body is
// then extended with an unresolvable name and the same If is built again.
TEST_F(Bodies, ResolveEveryScopeAtEveryDepth) {
  // then: t = Add(p, w) with p from the top level and w the top-level initializer;
  //       a nested If whose branch reads the fused input `a` directly.
  then_b.add("Add", {"p", "w"}, {"t"});
  fg::Node& nested = then_b.add("If", {"cond"}, {"n"});
  inner.add("Identity", {"a"}, {"y"});
  inner.outputs.push_back(inner.value("y"));
  nested.subgraphs.push_back({"then_branch", &inner});
  then_b.outputs.push_back(then_b.value("t"));
  // else: its own w (shadowing) and a STRING initializer that is not entered.
  else_b.initializer("w", fg::TensorData::of<float>(1, {2}, {7, 8}));
  else_b.initializer("s", fg::TensorData::of<char>(8, {1}, {'x'}));
  else_b.add("Mul", {"a", "w"}, {"e"});
  else_b.outputs.push_back(else_b.value("e"));
  fg::Node& iff = top.add("If", {"cond"}, {"y"});
  iff.subgraphs = {{"then_branch", &then_b}, {"else_branch", &else_b}};

  auto r = build(iff);
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_EQ(r->size(), 2u);
  // Descriptions come back in the order the branches were attached, so index 0 is the then branch
  // and index 1 the else branch.
  const SubgraphDesc& tb = (*r)[0];
  EXPECT_EQ(tb.attr_name, "then_branch");
  EXPECT_TRUE(tb.input_names.empty());
  EXPECT_EQ(tb.output_names, (std::vector<std::string>{"t"}));
  ASSERT_EQ(tb.nodes.size(), 2u);
  // The Add is found by its op type because the test does not fix the order of the two nodes in
  // the description.
  const NodeDesc& add = tb.nodes[0].op_type == "Add" ? tb.nodes[0] : tb.nodes[1];
  EXPECT_EQ(add.inputs[0].kind, TensorKind::Intermediate) << "produced by the top level";
  EXPECT_EQ(add.inputs[1].kind, TensorKind::Initializer);
  EXPECT_EQ(add.inputs[1].init->data, inits["w"].data) << "outer bytes are shared, not copied";
  // `t` is an output of the body, but the flag concerns outputs of the fused graph, so it stays
  // false.
  EXPECT_FALSE(add.outputs[0].is_graph_output);
  const NodeDesc& nif = tb.nodes[0].op_type == "If" ? tb.nodes[0] : tb.nodes[1];
  ASSERT_EQ(nif.subgraphs.size(), 1u);
  // This is the Identity two levels down. Its `a` skips both enclosing bodies and resolves to the
  // fused input.
  const TensorRef& deep = nif.subgraphs[0].nodes[0].inputs[0];
  EXPECT_EQ(deep.kind, TensorKind::GraphInput);
  EXPECT_EQ(deep.ort_index, 1u);
  const OutRef& yo = nif.subgraphs[0].nodes[0].outputs[0];
  EXPECT_FALSE(yo.is_graph_output) << "a body output named like a fused output";
  EXPECT_EQ(yo.ort_index, 0u);

  const NodeDesc& mul = (*r)[1].nodes[0];
  ASSERT_TRUE(mul.inputs[1].init);
  EXPECT_EQ(static_cast<const float*>(mul.inputs[1].init->data)[0], 7.0f) << "the body's own w wins";
  // The body's own initializer must carry an owner for its bytes, since no entry in the outer map
  // holds them.
  ASSERT_TRUE(mul.inputs[1].init->owned_bytes);

  // A body input name is an intermediate; a STRING body initializer and a
  // name found nowhere do not resolve.
  else_b.inputs.push_back(else_b.value("iter"));
  // The error below names `s` and not `iter`, which shows that listing `iter` as a body input was
  // enough to resolve it.
  else_b.add("Add", {"iter", "s"}, {"z"});
  auto bad = build(iff);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "MLX could not resolve control-flow body input s");
  // Status objects made by the fake API during the lookups must all have been released, on the
  // failing build as well.
  EXPECT_EQ(fg::state().live_statuses, 0);
}

// The body's `i` has no producer node and is still an intermediate because it is a body input,
// whereas `a` is not declared in the body and falls through to the fused inputs.
TEST_F(Bodies, LoopBodyInputIsIntermediate) {
  fg::Graph body;
  body.inputs = {body.value("i"), body.value("c")};
  body.add("Add", {"i", "a"}, {"o"});
  body.outputs = {body.value("c"), body.value("o")};
  fg::Node& loop = top.add("Loop", {"m", "cond"}, {"y"});
  loop.subgraphs = {{"body", &body}};
  auto r = build(loop);
  ASSERT_TRUE(r.ok()) << r.error();
  const SubgraphDesc& b = (*r)[0];
  EXPECT_EQ(b.input_names, (std::vector<std::string>{"i", "c"}));
  EXPECT_EQ(b.nodes[0].inputs[0].kind, TensorKind::Intermediate);
  EXPECT_EQ(b.nodes[0].inputs[1].kind, TensorKind::GraphInput);
  // No bodies is a success with an empty list, not an error, so callers can run this on any node.
  EXPECT_TRUE(build(top.add("Add", {"a", "a"}, {"q"}))->empty()) << "a node without bodies";
}

// ---- Shape-constant marking ------------------------------------------------------

TensorRef in(std::string name) { return ref(std::move(name), TensorKind::GraphInput); }
TensorRef mid(std::string name) { return ref(std::move(name), TensorKind::Intermediate); }
TensorRef init(std::string name) { return ref(std::move(name), TensorKind::Initializer); }

// Builds a description in the default domain at version 17 with compile-safe shapes. Tests that
// need another domain or version construct NodeDesc themselves.
NodeDesc node(std::string op, std::vector<TensorRef> ins, std::vector<std::string> outs) {
  NodeDesc n(std::move(op), "", 17, ShapeSafety::safe());
  n.inputs = std::move(ins);
  for (auto& o : outs) n.outputs.push_back(OutRef{std::move(o), 0, 7, false});
  return n;
}

// Marking spreads forward from Shape outputs and initializer names: Shape gives `s`, Gather of `s`
// and `idx` gives `g`, Concat of `g` and `tail` gives `shape`, so the first Reshape reads a marked
// value. The chain through Cast starts at a graph input and never becomes marked, which leaves
// `ca` unmarked too.
TEST(ShapeConstants, FollowShapesAndInitializers) {
  std::vector<NodeDesc> nodes;
  nodes.push_back(node("Shape", {in("x")}, {"s"}));
  nodes.push_back(node("Gather", {mid("s"), init("idx")}, {"g"}));
  nodes.push_back(node("Cast", {in("x")}, {"c"}));
  nodes.push_back(node("Add", {mid("c"), init("one")}, {"ca"}));
  nodes.push_back(node("RandomUniformLike", {mid("g")}, {"r"}));
  // The absent third input must not stop the output from being added; otherwise `shape` would stay
  // unmarked.
  nodes.push_back(node("Concat", {mid("g"), init("tail"), ref("", TensorKind::Absent)}, {"shape"}));
  nodes.push_back(node("Reshape", {in("x"), mid("shape")}, {"y"}));
  nodes.push_back(node("Reshape", {in("x"), mid("ca")}, {"y2"}));
  nodes.push_back(node("Reshape", {in("x"), mid("r")}, {"y3"}));
  nodes.push_back(node("Constant", {}, {"k"}));
  nodes.push_back(node("Expand", {in("x"), mid("k")}, {"e"}));
  // Only the names are passed for the initializers. Nodes are listed with producers ahead of
  // consumers, so each value is settled before it is read.
  build_plan::mark_shape_constants(nodes, {"idx", "one", "tail"});

  EXPECT_FALSE(nodes[0].inputs[0].host_derivable) << "a graph input is never marked";
  EXPECT_TRUE(nodes[1].inputs[0].host_derivable && nodes[1].inputs[1].host_derivable);
  EXPECT_FALSE(nodes[3].inputs[0].host_derivable) << "Cast of a graph input adds nothing";
  EXPECT_TRUE(nodes[4].inputs[0].host_derivable);
  // `g`, the input of RandomUniformLike, is marked, yet its output `r` is not: known inputs do not
  // make a random result repeatable.
  EXPECT_FALSE(nodes[8].inputs[1].host_derivable) << "random outputs are never added";
  EXPECT_TRUE(nodes[6].inputs[1].host_derivable);
  EXPECT_TRUE(nodes[10].inputs[1].host_derivable) << "a node without inputs adds its outputs";

  EXPECT_FALSE(compiled::reads_data_dependent_parameter(nodes[6]));
  // The two Reshape nodes differ only in where the shape comes from: `shape` traces back to a
  // Shape node, `ca` to the data of a graph input.
  EXPECT_TRUE(compiled::reads_data_dependent_parameter(nodes[7]));
  EXPECT_TRUE(compiled::reads_data_dependent_parameter(node("Reshape", {in("x"), in("sh")}, {"q"})));
}

TEST(ShapeConstants, BodiesSeeOuterValuesUnlessShadowed) {
  std::vector<NodeDesc> nodes;
  nodes.push_back(node("Shape", {in("x")}, {"s"}));
  NodeDesc loop = node("Loop", {init("m"), init("c"), mid("s")}, {"out"});
  SubgraphDesc body;
  body.attr_name = "body";
  // `s2` receives the marked `s` on entry, but a Loop body input may change between iterations, so
  // the mark must not pass through it.
  body.input_names = {"i", "cond", "s2"};
  body.nodes.push_back(node("Reshape", {in("x"), mid("s")}, {"r"}));
  body.nodes.push_back(node("Add", {mid("i"), mid("s2")}, {"t"}));
  loop.subgraphs.push_back(body);
  nodes.push_back(std::move(loop));
  nodes.push_back(node("Identity", {mid("out")}, {"o"}));
  SubgraphDesc shadow = body;
  // The copied body is unchanged except that `s` is now its own input, which hides the outer Shape
  // output of that name.
  shadow.input_names = {"s"};
  NodeDesc loop2 = node("Loop", {init("m"), init("c")}, {"out2"});
  loop2.subgraphs.push_back(shadow);
  nodes.push_back(std::move(loop2));
  build_plan::mark_shape_constants(nodes, {"m", "c"});

  const auto& b = nodes[1].subgraphs[0].nodes;
  EXPECT_TRUE(b[0].inputs[1].host_derivable) << "outer Shape output read by name";
  EXPECT_FALSE(b[1].inputs[0].host_derivable) << "a body input";
  // `out` stays unmarked although all three Loop inputs are known, since its value depends on what
  // the body does.
  EXPECT_FALSE(nodes[2].inputs[0].host_derivable) << "a Loop's outputs are never added";
  EXPECT_FALSE(nodes[3].subgraphs[0].nodes[0].inputs[1].host_derivable) << "shadowed by a body input";
}

// ---- Enabling rules ----------------------------------------------------------------

struct EnvGuard {
  std::vector<std::string> names;
  void set(const char* n, const char* v) {
    // The last argument lets the new value replace one already in the environment, so the case
    // under test takes effect.
    setenv(n, v, 1);
    names.push_back(n);
  }
  // Runs at the end of the scope, also when an assertion returns early, so a switch does not leak
  // into later cases. The variables end up unset whatever they held before.
  ~EnvGuard() {
    for (const auto& n : names) unsetenv(n.c_str());
  }
};

TEST(Enabling, SwitchesAndRules) {
  struct Case {
    const char* value;
    bool set;
  };
  // The value is judged as text: only an empty string and exactly "0" leave the switch off, so
  // "00" turns it on.
  for (Case c : {Case{"0", false}, Case{"", false}, Case{"1", true}, Case{"yes", true},
                 Case{"00", true}}) {
    EnvGuard env;
    env.set("KORVANE_EP_NO_COMPILE", c.value);
    EXPECT_EQ(compiled::env_switch_set("KORVANE_EP_NO_COMPILE"), c.set) << c.value;
  }

  // Returns the flags in the order decode, prefill, general, which is how each expected triple
  // below reads. The nodes are taken by value, so a list passed without std::move can be used
  // again.
  auto plan_of = [](std::vector<NodeDesc> nodes) {
    Plan p(std::move(nodes));
    compiled::decide_paths(p);
    return std::array<bool, 3>{p.decode.enabled, p.prefill.enabled, p.general.enabled};
  };
  using E = std::array<bool, 3>;
  std::vector<NodeDesc> add;
  add.push_back(node("Add", {in("x"), in("x")}, {"y"}));
  EXPECT_EQ(plan_of(add), (E{true, false, true})) << "prefill needs GroupQueryAttention";

  std::vector<NodeDesc> iff;
  NodeDesc n = node("If", {in("c")}, {"y"});
  n.subgraphs.push_back(SubgraphDesc{"then_branch", {}, {"y"}, {}});
  iff.push_back(std::move(n));
  EXPECT_EQ(plan_of(std::move(iff)), (E{false, false, true})) << "control flow: general only";

  std::vector<NodeDesc> packed;
  NodeDesc pmha("PackedMultiHeadAttention", "com.microsoft", 1, ShapeSafety::safe());
  pmha.inputs = {in("x")};
  pmha.outputs.push_back(OutRef{"y", 0, 7, false});
  packed.push_back(std::move(pmha));
  // This operator rules out all three paths, even though its shape safety is stated as safe.
  EXPECT_EQ(plan_of(std::move(packed)), (E{false, false, false}));

  // A runtime Reshape shape blocks every path, decode included; reduction
  // axes and ConstantOfShape shapes count as parameters too.
  for (const char* op : {"Reshape", "ReduceSum", "ReduceMax"}) {
    std::vector<NodeDesc> r;
    r.push_back(node(op, {in("x"), in("shape")}, {"y"}));
    EXPECT_EQ(plan_of(std::move(r)), (E{false, false, false})) << op;
  }
  std::vector<NodeDesc> cos;
  cos.push_back(node("ConstantOfShape", {in("shape")}, {"y"}));
  EXPECT_EQ(plan_of(std::move(cos)), (E{false, false, false}));

  std::vector<NodeDesc> gqa;
  NodeDesc attn("GroupQueryAttention", "com.microsoft", 1, ShapeSafety::safe());
  attn.inputs = {in("q")};
  attn.outputs.push_back(OutRef{"y", 0, 7, false});
  gqa.push_back(std::move(attn));
  // GroupQueryAttention turns the usual result round: it makes prefill available and keeps the
  // general path away.
  EXPECT_EQ(plan_of(gqa), (E{true, true, false}));
  {
    EnvGuard env;
    env.set("KORVANE_EP_NO_PREFILL_COMPILE", "1");
    // Each switch removes just its own path: prefill goes and decode stays, compared with the same
    // plan two lines of checks earlier.
    EXPECT_EQ(plan_of(gqa), (E{true, false, false}));
  }
  {
    EnvGuard env;
    env.set("KORVANE_EP_NO_GENERAL_COMPILE", "1");
    EXPECT_EQ(plan_of(add), (E{true, false, false}));
  }
  std::vector<NodeDesc> special = add;
  special[0].shape_safety = ShapeSafety::shape_specialised_only("emits Slice");
  // A node that compiles only for fixed shapes leaves the general path alone, as decode is dropped
  // here while the plain Add kept it.
  EXPECT_EQ(plan_of(special), (E{false, false, true}));
  special[0].shape_safety = ShapeSafety::not_compilable("host computed");
  EXPECT_EQ(plan_of(special), (E{false, false, false}));
}

// The facts each operator's row states reach the rules: which inputs count
// as parameters and which operators keep the general path away.
TEST(Enabling, RowFactsReachTheRules) {
  struct Case {
    const char* op;
    int32_t since;
    // Input positions whose value, not just its shape, must be known before compiling. An empty
    // list means every input may be runtime data.
    std::vector<size_t> parameters;
    // Expected answer of is_general_compile_unsafe, which must be the same wherever the runtime
    // input sits.
    bool host_computed;
  };
  const std::vector<size_t> axes = {1};
  std::vector<Case> cases = {
      {"Slice", 13, {1, 2, 3, 4}, false},
      {"Range", 11, {0, 1, 2}, false},
      {"Reshape", 14, axes, false},
      {"Expand", 13, axes, false},
      {"CumSum", 14, axes, false},
      {"CumProd", 26, axes, false},
      {"ConstantOfShape", 9, {0}, false},
      {"Det", 11, {}, true},
      {"Unique", 11, {}, true},
      {"NonZero", 13, {}, true},
      {"ImageDecoder", 20, {}, true},
      {"TfIdfVectorizer", 9, {}, true},
      {"NonMaxSuppression", 11, {}, true},
      {"Gather", 13, {}, false},
      {"Concat", 13, {}, false},
  };
  for (const char* op : {"ReduceSum", "ReduceMean", "ReduceMax", "ReduceMin", "ReduceProd",
                         "ReduceL1", "ReduceL2", "ReduceLogSum", "ReduceLogSumExp",
                         "ReduceSumSquare"}) {
    cases.push_back({op, 18, axes, false});
  }
  for (const Case& c : cases) {
    // One slot at a time holds a runtime value and the other four hold initializers, so a true
    // answer can come only from that slot. For Slice, slot 0 gives false and slots 1 to 4 give
    // true.
    for (size_t slot = 0; slot < 5; ++slot) {
      NodeDesc n(c.op, "", c.since, ShapeSafety::safe());
      for (size_t i = 0; i < 5; ++i) n.inputs.push_back(i == slot ? mid("x") : init("k"));
      bool parameter = std::count(c.parameters.begin(), c.parameters.end(), slot) != 0;
      EXPECT_EQ(compiled::reads_data_dependent_parameter(n), parameter)
          << c.op << " input " << slot;
      EXPECT_EQ(compiled::is_general_compile_unsafe(n), c.host_computed) << c.op;
    }
  }
}

// ---- Control-flow specialisation key -------------------------------------------

TensorRef int_init(std::string name, std::vector<int64_t>& v) {
  TensorRef t = init(std::move(name));
  // The description points straight into the caller's vector and has no owner, so the vector must
  // outlive it. Taking a non-const reference keeps temporaries out. An empty vector gives a count
  // of zero, which the null-data case below uses.
  t.init = InitData{{}, v.data(), v.size(), nullptr, 7};
  return t;
}

TEST(ControlFlowKey, FollowsTakenPathsAndNumbersEntries) {
  auto api = fake_ort::make_kernel_api();
  fake_ort::KernelContext kc;
  // The condition values used below, by ort_index: 0 is true, 1 is false and 2 is a bool tensor
  // with no elements.
  kc.inputs = {fake_ort::Tensor::of<uint8_t>({}, 9, {1}), fake_ort::Tensor::of<uint8_t>({}, 9, {0}),
               fake_ort::Tensor::of<uint8_t>({0}, 9, {})};
  std::vector<int64_t> three = {3};
  // Each call starts a fresh key and counter, so numbering begins at 0 every time. A failure in
  // the walk is returned as the error instead of a partial key.
  auto key_of = [&](const std::vector<NodeDesc>& nodes) -> Result<std::string> {
    std::string key;
    int counter = 0;
    KORVANE_TRY(compiled::control_flow_specialization_key(nodes, api.get(), kc.handle(), key, counter));
    return key;
  };

  // If (true) whose then branch holds an If (false), then a Loop of 3 steps.
  NodeDesc iff = node("If", {ref("t", TensorKind::GraphInput)}, {"y"});
  NodeDesc nested = node("If", {ref("f", TensorKind::GraphInput)}, {"n"});
  nested.inputs[0].ort_index = 1;
  // The else branch is listed first and its condition cannot be read on the host. The key can
  // succeed only if the branch is picked by name and the one not taken is left unvisited.
  iff.subgraphs.push_back(SubgraphDesc{"else_branch", {}, {}, {node("If", {mid("never")}, {"z"})}});
  iff.subgraphs.push_back(SubgraphDesc{"then_branch", {}, {}, {nested}});
  std::vector<NodeDesc> nodes = {iff, node("Loop", {int_init("m", three), in("t")}, {"o"})};
  auto key = key_of(nodes);
  ASSERT_TRUE(key.ok()) << key.error();
  // The outer If is entry 0 and true, the nested If is entry 1 and false, and the Loop is entry 2
  // with 3 trips and a true condition. The counter runs on through nested bodies, so the Loop
  // follows the nested If.
  EXPECT_EQ(*key, "I0=1;I1=0;L2=3,1;");

  // Four equal If nodes still get separate entries, because the number comes from the walk and not
  // from the node's name.
  std::vector<NodeDesc> five(4, node("If", {in("t")}, {"y"}));
  five.push_back(node("Loop", {int_init("m", three), in("t")}, {"o"}));
  EXPECT_EQ(*key_of(five), "I0=1;I1=1;I2=1;I3=1;L4=3,1;");

  // A Scan adds no entry but its body is walked; a Loop that does not run
  // (false condition, no trips) keeps its body out of the key.
  std::vector<int64_t> zero = {0};
  NodeDesc f = node("If", {in("t")}, {"y"});
  // Only this false condition reference is used further on, as the condition of the stopped Loop.
  f.inputs[0].ort_index = 1;
  auto with_body = [](NodeDesc n, NodeDesc inner) {
    n.subgraphs.push_back(SubgraphDesc{"body", {}, {}, {std::move(inner)}});
    return n;
  };
  NodeDesc probe = node("If", {in("t")}, {"p"});
  NodeDesc scan = with_body(node("Scan", {mid("s")}, {"o"}), probe);
  NodeDesc stopped = with_body(node("Loop", {int_init("m", three), f.inputs[0]}, {"o"}), probe);
  NodeDesc no_trips = with_body(node("Loop", {int_init("m", zero), in("t")}, {"o"}), probe);
  // The I0=1 comes from the marker inside the Scan. L1=3,0 has trips but a false condition, and
  // L2=0,1 a true condition but no trips; neither is followed by a marker entry, so their bodies
  // were skipped.
  EXPECT_EQ(*key_of({scan, stopped, no_trips}), "I0=1;L1=3,0;L2=0,1;");

  struct Bad {
    NodeDesc n;
    const char* text;
  };
  TensorRef empty = in("e");
  // Selects the bool tensor with no elements, which is present in the context but has no value to
  // read.
  empty.ort_index = 2;
  std::vector<int64_t> none;
  // The rows cover a missing input, one that exists only as an intermediate, one without data and
  // one of the wrong type. A Loop with a single input has its trip count but lacks the condition,
  // hence the third message.
  for (const Bad& b : {Bad{node("If", {}, {"y"}), "control-flow If has no condition input"},
                       Bad{node("Loop", {}, {"y"}), "control-flow Loop has no trip-count input"},
                       Bad{node("Loop", {in("t")}, {"y"}), "control-flow Loop has no condition input"},
                       Bad{node("If", {mid("c")}, {"y"}), "control-flow input c is not host-readable"},
                       Bad{node("If", {empty}, {"y"}), "control-flow input e has null data"},
                       Bad{node("Loop", {int_init("m", none), in("t")}, {"y"}),
                           "control-flow input m has null data"},
                       Bad{node("Loop", {in("t"), in("t")}, {"y"}),
                           "MLX: control-flow input t is not an int64 tensor"}}) {
    auto r = key_of({b.n});
    ASSERT_FALSE(r.ok()) << b.text;
    EXPECT_EQ(r.error(), b.text);
  }
}

}  // namespace
}  // namespace korvane_ep

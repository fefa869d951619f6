#include <gtest/gtest.h>

#include <random>
#include <set>

#include "ep/claim.h"
#include "ep/ep.h"
#include "ep/partition.h"
#include "ep/partition_steps.h"
#include "fake_graph.h"
#include "registry/graph_policy.h"
#include "registry/graph_view.h"
#include "registry/registry.h"

using namespace korvane_ep;
using namespace korvane_ep::ep;

namespace {

using Groups = std::vector<Group>;

// A graph of n nodes given by its producer-consumer edges (node indices).
struct Wiring {
  size_t n;
  std::vector<std::pair<size_t, size_t>> edges;
};

NodeEdges edges_of(const Wiring& s) {
  std::vector<std::vector<std::string>> ins(s.n), outs(s.n);
  for (size_t k = 0; k < s.n; ++k) outs[k] = {"v" + std::to_string(k)};
  for (auto [a, b] : s.edges) ins[b].push_back("v" + std::to_string(a));
  return build_edges(ins, outs);
}

std::vector<uint8_t> flags(size_t n, std::initializer_list<size_t> on) {
  std::vector<uint8_t> f(n, 0);
  for (size_t k : on) f[k] = 1;
  return f;
}
std::vector<uint8_t> all(size_t n) { return std::vector<uint8_t>(n, 1); }

// Groups alone in their connected part join per DOUBLE flag and class; groups
// that share a part (here around the declined node 3) stay apart.
TEST(Partition, IsolatedGroupsJoinPerFlagAndClass) {
  // 0 and 1 isolated, 2 -> 3 -> 4 with 3 declined, 5 -> 6, 7 isolated DOUBLE,
  // 8 isolated of class 1.
  Wiring w{9, {{2, 3}, {3, 4}, {5, 6}}};
  NodeEdges e = edges_of(w);
  std::vector<uint8_t> claimed = flags(9, {0, 1, 2, 4, 5, 6, 7, 8});
  std::vector<uint8_t> dbl = flags(9, {7});
  std::vector<CompilePartitionClass> cls(9, 0);
  cls[8] = 1;
  Groups groups = cluster_edges(e, claimed, dbl, cls);
  EXPECT_EQ(groups, (Groups{{0}, {1}, {2}, {4}, {5, 6}, {7}, {8}}));
  join_isolated_groups(e, dbl, cls, groups);
  EXPECT_EQ(groups, (Groups{{0, 1, 5, 6}, {2}, {4}, {7}, {8}}));
}

TEST(Partition, BuildEdgesListsEachNeighbourOnceAndKeepsTheFirstProducer) {
  NodeEdges e = build_edges({{}, {"x", "x", "g"}, {"x", "y", ""}},
                            {{"x", ""}, {"y"}, {"x"}});
  EXPECT_EQ(e.succ[0], (std::vector<size_t>{1, 2}));
  EXPECT_EQ(e.succ[1], std::vector<size_t>{2});
  EXPECT_EQ(e.pred[2], (std::vector<size_t>{0, 1}));
  EXPECT_TRUE(e.pred[0].empty());
}

TEST(Partition, ClusteringTable) {
  struct Case {
    const char* what;
    Wiring graph;
    std::vector<uint8_t> claimed, dbl;
    std::vector<CompilePartitionClass> cls;
    Groups expected;
  };
  std::vector<Case> cases = {
      {"chain", {3, {{0, 1}, {1, 2}}}, all(3), flags(3, {}), {0, 0, 0}, {{0, 1, 2}}},
      {"diamond", {4, {{0, 1}, {0, 2}, {1, 3}, {2, 3}}}, all(4), flags(4, {}), {0, 0, 0, 0},
       {{0, 1, 2, 3}}},
      // a -> x -> b and a -> b, x declined: a and b cannot merge around x.
      {"declined between", {3, {{0, 1}, {1, 2}, {0, 2}}}, flags(3, {0, 2}), flags(3, {}),
       {0, 0, 0}, {{0}, {2}}},
      // A DOUBLE node between float nodes stands alone.
      {"double", {3, {{0, 1}, {1, 2}}}, all(3), flags(3, {1}), {0, 0, 0}, {{0}, {1}, {2}}},
      {"double with bypass", {3, {{0, 1}, {1, 2}, {0, 2}}}, all(3), flags(3, {1}), {0, 0, 0},
       {{0}, {1}, {2}}},
      {"class", {3, {{0, 1}, {1, 2}}}, all(3), flags(3, {}), {0, 1, 0}, {{0}, {1}, {2}}},
      {"disconnected sorted", {4, {{0, 1}}}, all(4), flags(4, {}), {0, 0, 0, 0},
       {{0, 1}, {2}, {3}}},
      // A declined node fed by 0 and feeding 3, with 0 -> 1 -> 2 -> 3 claimed:
      // the whole chain merges only without the detour.
      {"long detour", {5, {{0, 1}, {1, 2}, {2, 3}, {0, 4}, {4, 3}}}, flags(5, {0, 1, 2, 3}),
       flags(5, {}), {0, 0, 0, 0, 0}, {{0, 1, 2}, {3}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    NodeEdges e = edges_of(c.graph);
    EXPECT_EQ(cluster_edges(e, c.claimed, c.dbl, c.cls), c.expected);
    EXPECT_EQ(cluster_edges_bitsets(e, c.claimed, c.dbl, c.cls), c.expected);
  }
}

TEST(Partition, GroupsComeOutSortedByFirstNode) {
  // 2 -> 12 and 7 -> 9 claimed, everything else declined and unconnected.
  Wiring s{13, {{2, 12}, {7, 9}}};
  EXPECT_EQ(cluster_edges(edges_of(s), flags(13, {2, 7, 9, 12}), flags(13, {}),
                          std::vector<CompilePartitionClass>(13, 0)),
            (Groups{{2, 12}, {7, 9}}));
}

TEST(Partition, CyclicGraphKeepsOnlyGroupsOffTheCycle) {
  // 0 -> 1 -> 2 -> 0 is not a DAG; groups on or after the cycle are dropped
  // until none is left on it, the pair 4 -> 5 stays.
  Wiring s{6, {{0, 1}, {1, 2}, {2, 0}, {2, 3}, {4, 5}}};
  EXPECT_EQ(cluster_edges(edges_of(s), all(6), flags(6, {}), std::vector<CompilePartitionClass>(6, 0)),
            (Groups{{4, 5}}));
}

TEST(Partition, RunMode) {
  std::vector<CompilePartitionClass> cls(6, 0);
  EXPECT_EQ(run_mode_groups(flags(6, {0, 1, 2, 4, 5}), flags(6, {}), cls),
            (Groups{{0, 1, 2}, {4, 5}}));
  EXPECT_EQ(run_mode_groups(flags(3, {0, 1, 2}), flags(3, {1, 2}), {0, 0, 0}),
            (Groups{{0}, {1, 2}}));
  EXPECT_EQ(run_mode_groups(all(3), flags(3, {}), {0, 2, 2}), (Groups{{0}, {1, 2}}));
}

// The clustering searches paths instead of testing every node's reach set;
// on random DAGs it forms exactly the groups of the bitset form.
TEST(Partition, FastCycleTestAgreesWithBitsets) {
  std::mt19937 rng(1234);
  int dropped_rounds = 0;
  for (int round = 0; round < 2000; ++round) {
    size_t n = 2 + rng() % 70;
    Wiring s{n, {}};
    int density = 1 + static_cast<int>(rng() % 4);
    for (size_t b = 1; b < n; ++b) {
      for (size_t a = 0; a < b; ++a) {
        if (static_cast<int>(rng() % 10) < density && (b - a < 4 || rng() % 5 == 0)) {
          s.edges.emplace_back(a, b);
        }
      }
    }
    // Shuffle node indices so index order is not topological.
    std::vector<size_t> perm(n);
    for (size_t k = 0; k < n; ++k) perm[k] = k;
    std::shuffle(perm.begin(), perm.end(), rng);
    for (auto& [a, b] : s.edges) a = perm[a], b = perm[b];
    std::vector<uint8_t> claimed(n), dbl(n);
    std::vector<CompilePartitionClass> cls(n);
    for (size_t k = 0; k < n; ++k) {
      claimed[k] = rng() % 3 != 0;
      dbl[k] = rng() % 8 == 0;
      cls[k] = rng() % 10 == 0 ? 1 : 0;
    }
    NodeEdges e = edges_of(s);
    Groups fast = cluster_edges(e, claimed, dbl, cls);
    ASSERT_EQ(fast, cluster_edges_bitsets(e, claimed, dbl, cls)) << "round " << round;
    size_t grouped = 0;
    for (const auto& grp : fast) grouped += grp.size();
    dropped_rounds += grouped < static_cast<size_t>(std::count(claimed.begin(), claimed.end(), 1));
  }
  // The cycle repair between groups took part.
  EXPECT_GT(dropped_rounds, 100);
}

// The repair as first stated: rebuild the component graph after every
// dropped group, dropping the smallest group left with an in-degree by
// Kahn's method.
void repair_by_rebuilding(const NodeEdges& e, Groups& groups) {
  size_t n = e.size();
  while (true) {
    size_t g = groups.size(), c = g + n;
    std::vector<size_t> id(n);
    for (size_t k = 0; k < n; ++k) id[k] = g + k;
    for (size_t i = 0; i < g; ++i) {
      for (size_t k : groups[i]) id[k] = i;
    }
    std::vector<std::set<size_t>> succ(c);
    for (size_t k = 0; k < n; ++k) {
      for (size_t s : e.succ[k]) {
        if (id[k] != id[s]) succ[id[k]].insert(id[s]);
      }
    }
    std::vector<size_t> indeg(c, 0), ready;
    for (const auto& out : succ) {
      for (size_t v : out) ++indeg[v];
    }
    for (size_t i = 0; i < c; ++i) {
      if (indeg[i] == 0) ready.push_back(i);
    }
    while (!ready.empty()) {
      size_t u = ready.back();
      ready.pop_back();
      for (size_t v : succ[u]) {
        if (--indeg[v] == 0) ready.push_back(v);
      }
    }
    size_t victim = SIZE_MAX;
    for (size_t i = 0; i < g; ++i) {
      if (indeg[i] != 0 && (victim == SIZE_MAX || groups[i].size() < groups[victim].size())) {
        victim = i;
      }
    }
    if (victim == SIZE_MAX) break;
    groups.erase(groups.begin() + static_cast<std::ptrdiff_t>(victim));
  }
  std::stable_sort(groups.begin(), groups.end(),
                   [](const Group& a, const Group& b) { return a.front() < b.front(); });
}

// The repair drops several groups per rebuild where that cannot change the
// outcome; on random graphs, with and without cycles, and random groups
// (not all convex) it drops exactly the groups that rebuilding after every
// drop does.
TEST(Partition, RepairAgreesWithRebuildingAfterEveryDrop) {
  std::mt19937 rng(99);
  int dropped_rounds = 0, cyclic_rounds = 0;
  for (int round = 0; round < 2000; ++round) {
    size_t n = 2 + rng() % 40;
    Wiring s{n, {}};
    bool back_edges = round % 3 == 0;
    for (size_t a = 0; a < n; ++a) {
      for (size_t b = 0; b < n; ++b) {
        if (a == b || (b < a && !back_edges)) continue;
        if (rng() % 100 < (b < a ? 2u : 12u)) s.edges.emplace_back(a, b);
      }
    }
    NodeEdges e = edges_of(s);
    cyclic_rounds += topological_order(e).empty();
    size_t slots = 1 + n / 3;
    std::vector<size_t> slot_of(n);
    for (size_t k = 0; k < n; ++k) slot_of[k] = rng() % (slots + 1);  // `slots`: ungrouped
    Groups groups;
    std::vector<size_t> pos(slots, SIZE_MAX);
    for (size_t k = 0; k < n; ++k) {
      size_t sl = slot_of[k];
      if (sl == slots) continue;
      if (pos[sl] == SIZE_MAX) {
        pos[sl] = groups.size();
        groups.emplace_back();
      }
      groups[pos[sl]].push_back(k);
    }
    Groups expected = groups;
    repair_by_rebuilding(e, expected);
    size_t before = groups.size();
    repair_cycles(e, groups);
    ASSERT_EQ(groups, expected) << "round " << round;
    dropped_rounds += groups.size() < before;
  }
  // Both kinds of graph and the drops took part.
  EXPECT_GT(cyclic_rounds, 200);
  EXPECT_GT(dropped_rounds, 500);
}

// ---- GetCapability over a fake graph ----

class Capability : public ::testing::Test {
 protected:
  void SetUp() override {
    api = fake_graph::make_api();
    ep_api = fake_graph::make_ep_api();
    ep.api = api.get();
    ep.ep_api = ep_api.get();
  }
  void TearDown() override { EXPECT_EQ(fake_graph::state().live_statuses, 0); }
  OrtStatus* run() { return get_capability_impl(&ep, fake_graph::handle(&g), support.handle()); }
  void add(const std::string& op, const std::string& a, const std::string& b,
           const std::string& y) {
    g.tensor(y, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, {4});
    g.add(op, {a, b}, {y}, y);
  }

  std::unique_ptr<OrtApi> api;
  std::unique_ptr<OrtEpApi> ep_api;
  KorvaneEp ep{};
  fake_graph::Graph g;
  fake_graph::Support support;
};

// A slot the host table lacks fails the callback with the slot's name; no
// exception leaves it. Without the fuse slot nothing is handed over.
TEST_F(Capability, MissingTableSlotsFailTheCallOrHandOverNothing) {
  g.input("x", ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, {4});
  add("Add", "x", "x", "a");
  ep_api->EpGraphSupportInfo_AddNodesToFuse = nullptr;
  {
    fake_ort::StatusHolder st(run());
    ASSERT_TRUE(st.ok()) << st.message();
    EXPECT_TRUE(support.groups.empty());
  }
  api->Graph_GetNumNodes = nullptr;
  fake_ort::StatusHolder st(run());
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.message(), "ONNX Runtime API slot Graph_GetNumNodes is missing");
}

TEST_F(Capability, ClaimedNodesFuseAroundADeclinedNode) {
  g.input("x", ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, {4});
  add("Add", "x", "x", "a");
  add("Frobnicate", "a", "a", "f");
  add("Mul", "a", "x", "m");   // beside the declined node
  add("Sub", "f", "m", "s");   // after it
  add("Add", "s", "s", "t");
  fake_ort::StatusHolder st(run());
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_EQ(support.groups, (std::vector<std::vector<std::string>>{{"a", "m"}, {"s", "t"}}));
}

TEST_F(Capability, BodyGraphClaimsNothing) {
  fake_graph::Node parent;
  parent.op_type = "Frobnicate";
  parent.name = "fr";
  g.parent = &parent;
  g.input("x", ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, {4});
  add("Add", "x", "x", "a");
  fake_ort::StatusHolder st(run());
  EXPECT_TRUE(st.ok());
  EXPECT_TRUE(support.groups.empty());
  auto nodes = GraphView(api.get(), fake_graph::handle(&g)).nodes();
  auto claimed = claimed_flags(nodes, true, false);
  // A parent its claim declines is named, with its reason.
  NodeView parent_view(api.get(), fake_graph::handle(&parent));
  auto entries = unclaimed_summary(nodes, claimed, true, &parent_view);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].reason, "inside the body of Frobnicate 'fr', which the provider declines: " +
                                   claim_decision(parent_view).reason());
  entries = unclaimed_summary(nodes, claimed, true, nullptr);
  EXPECT_EQ(entries[0].reason,
            "inside a control-flow subgraph body — claimed as part of the parent If/Loop/Scan, not "
            "individually");
}

// ONNX Runtime may ask about the same graph again: its nodes count once in
// the session's report, the calls twice.
TEST_F(Capability, SessionCountsEachGraphOnce) {
  g.input("x", ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, {4});
  add("Add", "x", "x", "a");
  add("Frobnicate", "a", "a", "f");
  add("Mul", "a", "x", "m");
  for (int call = 0; call < 2; ++call) {
    fake_ort::StatusHolder st(run());
    ASSERT_TRUE(st.ok()) << st.message();
  }
  trace::Summary s = ep.session->claims();
  EXPECT_EQ(s.get_capability_calls, 2u);
  EXPECT_EQ(s.total_nodes, 3u);
  EXPECT_EQ(s.claimed_nodes, 2u);
  EXPECT_EQ(s.fused_subgraphs, 1u);
}

TEST_F(Capability, HostFailuresEndTheCall) {
  g.input("x", ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, {4});
  add("Add", "x", "x", "a");
  support.fail = true;
  fake_ort::StatusHolder refused(run());
  EXPECT_EQ(refused.message(), "fuse refused");
  support.fail = false;
  fake_graph::state().failing = {"Graph_GetNodes"};
  fake_ort::StatusHolder nodes(run());
  EXPECT_EQ(nodes.message(), "Graph_GetNodes");
  --fake_graph::state().live_statuses;  // handed to the caller, released by the holder
  fake_graph::state().failing = {"Graph_GetParentNode"};
  fake_ort::StatusHolder parent(run());
  EXPECT_TRUE(parent.ok());
  EXPECT_EQ(support.groups.size(), 1u);
}

TEST_F(Capability, CompileFailsWithAFailedNodeQuery) {
  g.input("x", ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, {4});
  add("Add", "x", "x", "a");
  const OrtGraph* graph = fake_graph::handle(&g);
  const OrtNode* fused = fake_graph::handle(&g.nodes.front());
  for (const char* slot : {"Graph_GetNumNodes", "Graph_GetNodes"}) {
    fake_graph::state().failing = {slot};
    OrtNodeComputeInfo* info = nullptr;
    fake_ort::StatusHolder st(compile_impl(&ep, &graph, &fused, 1, &info, nullptr));
    EXPECT_EQ(st.code(), ORT_EP_FAIL) << slot;
    EXPECT_EQ(st.message(), slot);
    EXPECT_EQ(info, nullptr);
  }
  fake_graph::state().failing.clear();
}

TEST_F(Capability, UnclaimedSummaryOrderAndNames) {
  g.input("x", ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, {4});
  add("Foo", "x", "x", "a");
  add("Foo", "x", "x", "b");
  g.add("Foo", {"x"}, {"c"});  // no name
  add("Bar", "x", "x", "d");
  g.tensor("e", ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, {4});
  g.add("Baz", {"x"}, {"e"}, "e").domain = "com.microsoft";
  add("Add", "x", "x", "ok");
  auto nodes = GraphView(api.get(), fake_graph::handle(&g)).nodes();
  auto entries = unclaimed_summary(nodes, claimed_flags(nodes, false, false), false);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].key, "Foo");
  EXPECT_EQ(entries[0].count, 3u);
  EXPECT_EQ(entries[0].names, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(entries[1].key, "Bar");
  EXPECT_EQ(entries[2].key, "com.microsoft.Baz");
  EXPECT_EQ(fallback_trace_value(entries[0]),
            "x3: " + entries[0].reason + " — nodes: [a, b, …]");
  EXPECT_EQ(fallback_trace_value(entries[1]), "x1: " + entries[1].reason + " — nodes: [d]");
  EXPECT_EQ(debug_name_list({"a", "q\"b\\", "t\n"}), "[\"a\", \"q\\\"b\\\\\", \"t\\n\"]");
}

// 33 nodes with a default-domain Attention, an 8-bit MatMulNBits, one Range
// with delta 1.0 and a computed limit, and one Tile with computed repeats.
TEST_F(Capability, QuantizedAttentionPatternForcesTileAndRange) {
  auto build = [&](size_t fillers, int bits, float delta, bool second_tile) {
    g = fake_graph::Graph{};
    g.input("x", ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, {4});
    g.input("lim", ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, {});
    g.initializer("start", fake_graph::TensorData::of<float>(1, {}, {0.0f}));
    g.initializer("delta", fake_graph::TensorData::of<float>(1, {}, {delta}));
    g.add("Attention", {"x"}, {"att"}, "att");
    g.add("MatMulNBits", {"x"}, {"mm"}, "mm").attr_int("bits", bits).domain = "com.microsoft";
    g.add("Range", {"start", "lim", "delta"}, {"r"}, "range");
    g.add("Tile", {"x", "r"}, {"t"}, "tile");
    if (second_tile) g.add("Tile", {"x", "r"}, {"t2"}, "tile2");
    for (size_t k = 0; k < fillers; ++k) add("Add", "x", "x", "f" + std::to_string(k));
  };
  auto views = [&] { return GraphView(api.get(), fake_graph::handle(&g)).nodes(); };
  build(29, 8, 1.0f, false);
  ASSERT_EQ(g.nodes.size(), 33u);
  EXPECT_TRUE(force_tile_range(views()));
  // The forcing takes Range and Tile only where the registry can lower them;
  // without a row they stay unclaimed (every Compute would fail otherwise).
  auto claimed = claimed_flags(views(), false, true);
  auto nodes = views();
  for (size_t k : {2u, 3u}) {
    bool has_row = registry().find(nodes[k].domain(), nodes[k].op_type(),
                                   nodes[k].since_version()) != nullptr;
    EXPECT_EQ(claimed[k] != 0, has_row) << nodes[k].op_type();
  }
  EXPECT_FALSE(claimed[0]);
  build(28, 8, 1.0f, false);
  EXPECT_FALSE(force_tile_range(views()));  // 32 nodes
  build(29, 4, 1.0f, false);
  EXPECT_FALSE(force_tile_range(views()));
  build(29, 8, 2.0f, false);
  EXPECT_FALSE(force_tile_range(views()));
  build(29, 8, 1.0f, true);
  EXPECT_FALSE(force_tile_range(views()));
  // In a body graph nothing is claimed, forced or not.
  build(29, 8, 1.0f, false);
  EXPECT_EQ(claimed_flags(views(), true, true), std::vector<uint8_t>(33, 0));
}

}  // namespace

namespace {

TEST_F(Capability, AnchorsAndCompileClasses) {
  g.input("x", ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, {4});
  add("Add", "x", "x", "a");
  add("Frobnicate", "a", "a", "f");  // no row: shape-specialised only
  auto views = [&] { return GraphView(api.get(), fake_graph::handle(&g)).nodes(); };
  EXPECT_EQ(partition_classes(views()).value(), (std::vector<CompilePartitionClass>{0, 0}));

  auto& mha = g.add("MultiHeadAttention", {"x"}, {"o", "", "pv"}, "mha");
  mha.domain = "com.microsoft";
  EXPECT_FALSE(is_decoder_attention_anchor(NodeView(api.get(), fake_graph::handle(&mha))));
  auto& att = g.add("Attention", {"x"}, {"o2", "pk", "pv2"}, "att");
  att.domain = "ai.onnx";
  EXPECT_TRUE(is_decoder_attention_anchor(NodeView(api.get(), fake_graph::handle(&att))));
  auto& paged = g.add("PagedAttention", {"x"}, {"o3"}, "paged");
  paged.domain = "com.microsoft";
  EXPECT_TRUE(is_decoder_attention_anchor(NodeView(api.get(), fake_graph::handle(&paged))));
  auto cls = partition_classes(views()).value();
  EXPECT_EQ(cls[0], 0);
  EXPECT_EQ(cls[1], 1);

  EXPECT_FALSE(is_run_mode_graph(views()));
  g.add("PackedMultiHeadAttention", {"x"}, {"p"}).domain = "com.microsoft";
  EXPECT_FALSE(is_run_mode_graph(views()));
  g.add("MatMulNBits", {"x"}, {"q"}).domain = "com.microsoft";
  EXPECT_TRUE(is_run_mode_graph(views()));
}

}  // namespace

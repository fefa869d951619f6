// GetCapability on large graphs: claims every node and groups the claimed
// ones into fused subgraphs, over a fake host graph of 20,000 nodes in five
// shapes (a plain chain, the chain with every tenth value a graph output,
// independent nodes each writing a graph output, residual blocks with a
// declined node in each, and local random wiring with a quarter of the nodes
// declined), and the wide shape again at 2,000 nodes. Prints the time of each
// call and the groups it handed over, and, where everything became one fused
// node, the time of its Compile.
//
//     build-<you>/get_capability [nodes]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "../tests/unit/fake_graph.h"
#include "ep/ep.h"

using namespace korvane_ep;

namespace {

constexpr int32_t kFloat = ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT;

std::string v(size_t k) { return "v" + std::to_string(k); }

void node(fake_graph::Graph& g, const std::string& op, std::vector<std::string> ins, size_t k) {
  g.tensor(v(k), kFloat, {4, 8});
  g.add(op, ins, {v(k)}, "n" + std::to_string(k));
}

void chain(fake_graph::Graph& g, size_t n) {
  g.input("x", kFloat, {4, 8});
  const char* ops[] = {"Add", "Mul", "Sub", "Max"};
  for (size_t k = 0; k < n; ++k) node(g, ops[k % 4], {k == 0 ? "x" : v(k - 1), "x"}, k);
}

// The chain with every tenth value also a graph output.
void chain_outputs(fake_graph::Graph& g, size_t n) {
  chain(g, n);
  for (size_t k = 0; k < n; k += 10) g.outputs.push_back(g.value(v(k)));
}

// n independent Adds of the graph inputs, each a graph output.
void wide(fake_graph::Graph& g, size_t n) {
  g.input("x", kFloat, {4, 8});
  g.input("w", kFloat, {8});
  for (size_t k = 0; k < n; ++k) {
    node(g, "Add", {"x", "w"}, k);
    g.outputs.push_back(g.value(v(k)));
  }
}

// h -> a = Add(h, x) -> f = Frob(a) (declined) -> m = Mul(a, f) -> h' = Sub(m, h)
void residual_blocks(fake_graph::Graph& g, size_t n) {
  g.input("x", kFloat, {4, 8});
  std::string h = "x";
  for (size_t k = 0; k + 4 <= n; k += 4) {
    node(g, "Add", {h, "x"}, k);
    node(g, "Frobnicate", {v(k)}, k + 1);
    node(g, "Mul", {v(k), v(k + 1)}, k + 2);
    node(g, "Sub", {v(k + 2), h}, k + 3);
    h = v(k + 3);
  }
}

// Each node reads two of the previous 16 values; every fourth node is declined.
void local_random(fake_graph::Graph& g, size_t n) {
  std::mt19937 rng(7);
  g.input("x", kFloat, {4, 8});
  for (size_t k = 0; k < n; ++k) {
    auto pick = [&] { return k == 0 ? std::string("x") : v(k - 1 - rng() % std::min<size_t>(k, 16)); };
    node(g, rng() % 4 == 0 ? "Frobnicate" : "Add", {pick(), pick()}, k);
  }
}

// Compile of the whole graph as one fused node (its inputs the graph's, its
// outputs the graph's, or the last value when it lists none); milliseconds.
double compile_ms(KorvaneEp& ep, fake_graph::Graph& g) {
  fake_graph::Node fused;
  fused.op_type = "KorvaneFused";
  fused.name = "fused";
  fused.inputs = g.inputs;
  fused.outputs = g.outputs;
  if (fused.outputs.empty()) fused.outputs.push_back(g.nodes.back().outputs.front());
  const OrtGraph* graph = fake_graph::handle(&g);
  const OrtNode* node = fake_graph::handle(&fused);
  OrtNodeComputeInfo* info = nullptr;
  auto t0 = std::chrono::steady_clock::now();
  OrtStatus* st = ep::compile_impl(&ep, &graph, &node, 1, &info, nullptr);
  auto t1 = std::chrono::steady_clock::now();
  if (st != nullptr) {
    std::printf("  compile failed: %s\n", st->message.c_str());
    delete st;
    return -1;
  }
  ep::release_node_compute_info(info);
  return std::chrono::duration<double, std::milli>(t1 - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  size_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 20000;
  struct Shape {
    const char* name;
    void (*build)(fake_graph::Graph&, size_t);
    size_t nodes;
  } shapes[] = {{"chain", chain, n},
                {"chain, outputs", chain_outputs, n},
                {"wide", wide, n},
                {"wide", wide, n / 10},
                {"residual blocks", residual_blocks, n},
                {"local random", local_random, n}};
  std::printf("GetCapability (and Compile of a single fused node) over fake graphs\n");
  if (double l[3]; getloadavg(l, 3) == 3)
    std::printf("machine load %.2f / %.2f / %.2f (1/5/15 min)\n", l[0], l[1], l[2]);
  for (const Shape& s : shapes) {
    fake_graph::Graph g;
    s.build(g, s.nodes);
    auto api = fake_graph::make_api();
    auto ep_api = fake_graph::make_ep_api();
    KorvaneEp ep{};
    ep.api = api.get();
    ep.ep_api = ep_api.get();
    fake_graph::Support support;
    auto t0 = std::chrono::steady_clock::now();
    OrtStatus* st = ep::get_capability_impl(&ep, fake_graph::handle(&g), support.handle());
    auto t1 = std::chrono::steady_clock::now();
    if (st != nullptr) {
      std::printf("%-16s failed: %s\n", s.name, st->message.c_str());
      delete st;
      return 1;
    }
    size_t handed = 0;
    for (const auto& grp : support.groups) handed += grp.size();
    double ms = std::chrono::duration<double, std::milli>(t1 - t0).count();
    std::printf("%-16s %6zu nodes, %6zu outputs: GetCapability %8.1f ms, %zu claimed in %zu fused "
                "subgraphs",
                s.name, g.nodes.size(), g.outputs.size(), ms, handed, support.groups.size());
    if (support.groups.size() == 1 && handed == g.nodes.size()) {
      std::printf(", Compile %8.1f ms", compile_ms(ep, g));
    }
    std::printf("\n");
  }
  return 0;
}

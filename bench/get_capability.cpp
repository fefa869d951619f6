// GetCapability on large graphs: claims every node and groups the claimed
// ones into fused subgraphs, over a fake host graph of 20,000 nodes in three
// shapes (a plain chain, residual blocks with a declined node in each, and
// local random wiring with a quarter of the nodes declined). Prints the time
// of each call and the groups it handed over.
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

}  // namespace

int main(int argc, char** argv) {
  size_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 20000;
  struct Shape {
    const char* name;
    void (*build)(fake_graph::Graph&, size_t);
  } shapes[] = {{"chain", chain}, {"residual blocks", residual_blocks}, {"local random", local_random}};
  std::printf("GetCapability over %zu-node graphs\n", n);
  if (double l[3]; getloadavg(l, 3) == 3) std::printf("machine load %.2f / %.2f / %.2f (1/5/15 min)\n", l[0], l[1], l[2]);
  for (const Shape& s : shapes) {
    fake_graph::Graph g;
    s.build(g, n);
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
    std::printf("%-16s %8.1f ms  %zu nodes, %zu claimed in %zu fused subgraphs\n", s.name, ms,
                g.nodes.size(), handed, support.groups.size());
  }
  return 0;
}

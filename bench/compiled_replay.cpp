// The compiled general path's own cost per call, without ONNX Runtime: a
// 50-node element-wise chain on [4, 256] replayed through try_compiled over a
// fake kernel context, beside the same chain under mx::compile directly.
//
//     build/compiled_replay
#include <chrono>
#include <cstdio>
#include "compiled/compiled.h"
#include "engine/context.h"
#include "../tests/unit/fake_ort.h"
using namespace korvane_ep;
int main() {
  // The first call traces and may build kernels with g++; the timed calls replay.
  auto api = fake_ort::make_kernel_api();
  fake_ort::KernelContext kc;
  // x holds 4 * 256 = 1024 floats for the [4, 256] input, and w holds 256, one row that broadcasts
  // over the four. Both sizes must follow the shapes given here and again for the direct MLX
  // arrays below.
  std::vector<float> x(1024, 0.1f), w(256, 0.2f);
  kc.inputs = {fake_ort::Tensor::of<float>({4, 256}, 1, x), fake_ort::Tensor::of<float>({256}, 1, w)};
  kc.output_types = {1}; kc.output_widths = {4};
  std::vector<NodeDesc> nodes;
  const char* ops[] = {"Add", "Mul", "Sub", "Max"};
  std::string prev = "x";
  // Node 0 reads x, node i reads t(i-1), and node 49 writes the graph output y, so each node
  // depends on the one before it. With i % 4 picking the operator, the 50 nodes are 13 Add, 13
  // Mul, 12 Sub and 12 Max.
  for (int i = 0; i < 50; ++i) {
    NodeDesc n(ops[i % 4], "", 14, ShapeSafety::safe());
    TensorRef a; a.name = prev; a.kind = i == 0 ? TensorKind::GraphInput : TensorKind::Intermediate;
    TensorRef b; b.name = "w"; b.kind = TensorKind::GraphInput; b.ort_index = 1;
    n.inputs = {a, b};
    std::string out = i == 49 ? "y" : "t" + std::to_string(i);
    n.outputs = {OutRef{out, 0, 1, i == 49}};
    prev = out;
    nodes.push_back(std::move(n));
  }
  Plan plan(std::move(nodes));
  plan.general.enabled = true;
  auto s = mx::default_stream(mx::Device::cpu);
  for (int i = 0; i < 100; ++i) (void)compiled::try_compiled(plan, CompiledMode::General, CallStepFacts{}, api.get(), kc.handle(), s);
  int N = 5000;
  auto t0 = std::chrono::steady_clock::now();
  // Each timed call starts without the outputs of the last one; the clearing itself counts in the
  // measured time.
  for (int i = 0; i < N; ++i) { kc.outputs.clear(); (void)compiled::try_compiled(plan, CompiledMode::General, CallStepFacts{}, api.get(), kc.handle(), s); }
  auto t1 = std::chrono::steady_clock::now();
  printf("try_compiled %.3f ms\n", std::chrono::duration<double, std::milli>(t1 - t0).count() / N);
  // Must apply the same operators in the same order as ops[] above, or the two timings no longer
  // compare like with like.
  auto f = [](const std::vector<mx::array>& in) {
    mx::array a = in[0];
    for (int i = 0; i < 50; ++i) {
      switch (i % 4) { case 0: a = mx::add(a, in[1]); break; case 1: a = mx::multiply(a, in[1]); break;
        case 2: a = mx::subtract(a, in[1]); break; default: a = mx::maximum(a, in[1]); }
    }
    return std::vector<mx::array>{a};
  };
  auto cf = mx::compile(f);
  mx::array xa(x.data(), {4, 256}, mx::float32), wa(w.data(), {256}, mx::float32);
  for (int i = 0; i < 100; ++i) mx::eval(cf({xa, wa}));
  t0 = std::chrono::steady_clock::now();
  // MLX is lazy, so without the eval this would time only the building of the graph.
  for (int i = 0; i < N; ++i) { auto o = cf({xa, wa}); mx::eval(o); }
  t1 = std::chrono::steady_clock::now();
  printf("mx::compile direct %.3f ms\n", std::chrono::duration<double, std::milli>(t1 - t0).count() / N);
  t0 = std::chrono::steady_clock::now();
  // Builds both arrays anew in each call, so the difference from the previous figure is the price
  // of copying 1280 floats into new inputs.
  for (int i = 0; i < N; ++i) { mx::array xx(x.data(), {4, 256}, mx::float32), ww(w.data(), {256}, mx::float32); auto o = cf({xx, ww}); mx::eval(o); }
  t1 = std::chrono::steady_clock::now();
  printf("mx::compile with fresh input arrays %.3f ms\n", std::chrono::duration<double, std::milli>(t1 - t0).count() / N);
}

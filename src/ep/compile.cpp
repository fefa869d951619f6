/*
 * Turns each fused subgraph ONNX Runtime hands over into one compute record holding a plan. For a
 * fused node, the code first maps names to fused-node positions, initializers and producing nodes,
 * then orders the nodes so that producers come before readers, and resolves each node against
 * those maps into a NodeDesc. The finished list decides the device and is moved into the Plan, so
 * checks on the descriptors come before that move. Failures travel as Result text and become an
 * ORT status only in compile_impl.
 */
#include "ep/compile.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <unordered_set>

#include <fmt/format.h>

#include "compiled/enable.h"
#include "ep/build_plan.h"
#include "ep/compute.h"
#include "ep/ep.h"
#include "ep/guard.h"
#include "ep/subgraphs.h"
#include "lib/switches.h"
#include "registry/graph_view.h"
#include "registry/node_view.h"
#include "registry/registry.h"
#include "registry/text.h"
#include "trace/tracer.h"

namespace korvane_ep::ep {
namespace {

// Positions count empty names even though these get no entry: {"a", "", "b"} gives a=0, b=2, so a
// stored index is still the fused node's own input or output position. A repeated name keeps its
// last position.
NameMap position_map(const std::vector<std::string>& names) {
  NameMap m;
  for (size_t i = 0; i < names.size(); ++i) {
    if (!names[i].empty()) m[names[i]] = i;
  }
  return m;
}

// The fused graph's nodes; a failed query fails the Compile with its text.
Result<std::vector<const OrtNode*>> graph_nodes(const OrtApi* api, const OrtGraph* graph) {
  auto text_of = [&](OrtStatus* st) {
    // The message belongs to the status, so it is copied into a string before the status is
    // released.
    const char* m = api->GetErrorMessage != nullptr ? api->GetErrorMessage(st) : nullptr;
    std::string text = m != nullptr ? m : "";
    release_failed(api, st);
    return text;
  };
  size_t n = 0;
  KORVANE_ASSIGN(auto num_nodes, require_slot(api->Graph_GetNumNodes, "Graph_GetNumNodes"));
  if (OrtStatus* st = num_nodes(graph, &n)) return fail(text_of(st));
  std::vector<const OrtNode*> nodes(n, nullptr);
  if (n == 0) return nodes;
  KORVANE_ASSIGN(auto get_nodes, require_slot(api->Graph_GetNodes, "Graph_GetNodes"));
  if (OrtStatus* st = get_nodes(graph, nodes.data(), n)) return fail(text_of(st));
  return nodes;
}

// Name lookups shared by all nodes of one fused graph. `inputs` and `outputs` hold positions on
// the fused node, while `producer` holds the index of the writing node in the graph's original
// node list, not in the sorted one.
struct FusedGraph {
  const OrtApi* api;
  NameMap inputs;
  NameMap outputs;
  std::unordered_map<std::string, InitData> inits;
  NameMap producer;
};

Result<NodeDesc> prepare_node(const FusedGraph& g, const OrtNode* node, bool tracing) {
  const OrtApi* api = g.api;
  NodeView view(api, node);
  KORVANE_ASSIGN(NodeDesc desc, new_node_desc(api, node, tracing));

  auto& tracer = trace::MlxTracer::global();
  auto input_names = view.input_names();
  auto output_names = view.output_names();
  quillet::SpanGuard span = tracer.context().span(desc.op_type, "op");
  if (tracer.tracing()) {
    span.with_args(trace::standard_op_args(desc)
                       .with("inputs", static_cast<uint64_t>(input_names.size()))
                       .with("outputs", static_cast<uint64_t>(output_names.size())));
  }

  // The order of the tests sets precedence: a name that is both an initializer and a fused input
  // resolves to the initializer, and a value produced inside the graph wins over both. An empty
  // name is an omitted optional input; it still gets an entry so that later inputs keep their
  // positions.
  for (const auto& name : input_names) {
    TensorRef t;
    t.name = name;
    if (name.empty()) {
      t.kind = TensorKind::Absent;
    } else if (g.producer.count(name)) {
      t.kind = TensorKind::Intermediate;
    } else if (auto it = g.inits.find(name); it != g.inits.end()) {
      t.kind = TensorKind::Initializer;
      t.init = it->second;
    } else if (auto in = g.inputs.find(name); in != g.inputs.end()) {
      t.kind = TensorKind::GraphInput;
      t.ort_index = in->second;
    } else {
      return fail(fmt::format("MLX could not resolve subgraph input {}", name));
    }
    desc.inputs.push_back(std::move(t));
  }
  for (size_t i = 0; i < output_names.size(); ++i) {
    OutRef o;
    o.name = output_names[i];
    auto info = view.output_info(i);
    // Zero is ONNX's undefined element type, used here when the output's type information is
    // unavailable.
    o.elem_type = info ? info->elem_type : 0;
    // An output can be a graph output and also feed other nodes of the graph; readers still see it
    // as Intermediate.
    if (auto it = g.outputs.find(o.name); !o.name.empty() && it != g.outputs.end()) {
      o.ort_index = it->second;
      o.is_graph_output = true;
    }
    desc.outputs.push_back(std::move(o));
  }
  // Bodies may read values of the enclosing graph, so they are built with its inputs, produced
  // names and initializers.
  if (!view.subgraphs().empty()) {
    std::unordered_set<std::string> produced;
    for (const auto& [name, pos] : g.producer) produced.insert(name);
    KORVANE_ASSIGN(desc.subgraphs, build_subgraphs(api, node, g.inputs, produced, g.inits));
  }
  return desc;
}

// Some node reads or writes a DOUBLE tensor. Every value a node of the fused
// graph touches is another node's output, an initializer or an input of the
// fused node, so the types already read answer without querying every node.
bool uses_float64(const std::vector<NodeDesc>& descs, const NodeView& fused) {
  constexpr int32_t kDouble = ONNX_TENSOR_ELEMENT_DATA_TYPE_DOUBLE;
  std::unordered_map<uint64_t, bool> input_double;
  for (const NodeDesc& d : descs) {
    for (const OutRef& o : d.outputs) {
      if (o.elem_type == kDouble) return true;
    }
    for (const TensorRef& t : d.inputs) {
      if (t.kind == TensorKind::Initializer && t.init && t.init->elem_type == kDouble) return true;
      if (t.kind != TensorKind::GraphInput) continue;
      // The type of each fused input is queried once and remembered by position, however many
      // nodes read it; an input without type information counts as not double.
      auto [it, fresh] = input_double.emplace(t.ort_index, false);
      if (fresh) {
        auto info = fused.input_info(t.ort_index);
        it->second = info && info->elem_type == kDouble;
      }
      if (it->second) return true;
    }
  }
  return false;
}

// One fused node's record, or the failure text that fails Compile.
Result<std::unique_ptr<SubgraphComputeInfo>> compile_one(KorvaneEp* ep, const OrtGraph* graph,
                                                         const OrtNode* fused) {
  const OrtApi* api = ep->api;
  NodeView fused_view(api, fused);
  FusedGraph g{api,
               position_map(fused_view.input_names()),
               position_map(fused_view.output_names()),
               collect_initializers(api, graph),
               {}};

  KORVANE_ASSIGN(std::vector<const OrtNode*> nodes, graph_nodes(api, graph));
  std::vector<std::vector<std::string>> input_names;
  input_names.reserve(nodes.size());
  for (size_t i = 0; i < nodes.size(); ++i) {
    NodeView v(api, nodes[i]);
    input_names.push_back(ordering_inputs(v));
    for (const auto& out : v.output_names()) {
      // Has to be complete before sorting and prepare_node, which both look names up in it. Here
      // emplace keeps the first writer of a repeated name.
      if (!out.empty()) g.producer.emplace(out, i);
    }
  }

  bool tracing = trace::MlxTracer::global().context().enabled();
  std::vector<NodeDesc> descs;
  descs.reserve(nodes.size());
  for (size_t p : topo_order(input_names, g.producer)) {
    KORVANE_ASSIGN(auto desc, prepare_node(g, nodes[p], tracing));
    descs.push_back(std::move(desc));
  }

  std::unordered_set<std::string> init_names;
  for (const auto& [name, init] : g.inits) init_names.insert(name);
  build_plan::mark_shape_constants(descs, init_names);

  // Must run before the descriptors are moved into the plan on the next line.
  bool float64 = uses_float64(descs, fused_view);
  auto plan = std::make_unique<Plan>(std::move(descs));
  // MLX has no float64 on the GPU, so one double value puts the whole plan on the CPU device. The
  // flags are set before decide_paths so that it receives the plan with them in place.
  if (float64) {
    plan->uses_float64 = true;
    plan->dedicated_decode_stream = false;
  }
  compiled::decide_paths(*plan);
  mx::Device device = plan->uses_float64 ? ep->cpu_device : ep->gpu_device;
  auto rec = std::make_unique<SubgraphComputeInfo>(api, device, std::move(plan));
  rec->admission.first_call = env_switch_set("KORVANE_EP_COMPILE_FIRST_CALL");
  return rec;
}

}  // namespace

Result<NodeDesc> new_node_desc(const OrtApi* api, const OrtNode* node, bool tracing) {
  NodeView view(api, node);
  KORVANE_ASSIGN(ShapeSafety safety, compile_shape_safety(view));
  NodeDesc desc(view.op_type(), view.domain(), view.since_version(), safety);
  // The name is kept always: a failing node's text names it.
  desc.name = view.name();
  // The index is only fetched for tracing, and a failed query leaves it at its default instead of
  // failing the node.
  if (tracing) {
    size_t id = 0;
    if (call_ok(api, api->Node_GetId, "Node_GetId", node, &id)) desc.node_index = id;
  }
  collect_attributes(api, node, desc);
  return desc;
}

// Without the implicit inputs, a control-flow node could be sorted ahead of the node producing a
// value that only its body reads.
std::vector<std::string> ordering_inputs(const NodeView& node) {
  std::vector<std::string> names = node.input_names();
  for (std::string& name : node.implicit_input_names()) names.push_back(std::move(name));
  return names;
}

std::vector<size_t> topo_order(const std::vector<std::vector<std::string>>& input_names,
                               const NameMap& producer) {
  size_t n = input_names.size();
  std::vector<std::vector<size_t>> succ(n);
  std::vector<size_t> indeg(n, 0);
  if (!producer.empty()) {
    for (size_t i = 0; i < n; ++i) {
      std::vector<size_t> counted;
      for (const auto& name : input_names[i]) {
        if (name.empty()) continue;
        auto it = producer.find(name);
        // Names from outside the graph and a node's own outputs add no edge, since neither has to
        // be waited for.
        if (it == producer.end() || it->second == i) continue;
        size_t g = it->second;
        // One edge per producer: a node reading two outputs of node 0 gets an in-degree of 1.
        if (std::find(counted.begin(), counted.end(), g) != counted.end()) continue;
        counted.push_back(g);
        succ[g].push_back(i);
        ++indeg[i];
      }
    }
  }
  std::vector<size_t> stack, order;
  for (size_t i = 0; i < n; ++i) {
    if (indeg[i] == 0) stack.push_back(i);
  }
  // A node that has just become ready runs before older ready ones. With three nodes where 2 reads
  // from 1, the stack starts as [0, 1] and the order is 1, 2, 0.
  while (!stack.empty()) {
    size_t v = stack.back();
    stack.pop_back();
    order.push_back(v);
    for (size_t s : succ[v]) {
      if (--indeg[s] == 0) stack.push_back(s);
    }
  }
  // Nodes on a cycle, or behind one, never reach in-degree zero, so a short order means a cycle;
  // the partial result is then overwritten with 0..n-1.
  if (order.size() == n) return order;
  order.resize(n);
  for (size_t i = 0; i < n; ++i) order[i] = i;
  return order;
}

OrtStatus* compile_impl(KorvaneEp* ep, const OrtGraph** graphs, const OrtNode** fused_nodes,
                        size_t count, OrtNodeComputeInfo** node_compute_infos, OrtNode**) {
  for (size_t j = 0; j < count; ++j) {
    auto rec = compile_one(ep, graphs[j], fused_nodes[j]);
    if (!rec.ok()) {
      const std::string& text = rec.error();
      return make_status(ep->api, ORT_EP_FAIL,
                         std::string(text_or_fixed(text, "MLX compile error")));
    }
    // Ownership passes to ONNX Runtime as a pointer to `base`; release_node_compute_info later
    // casts it back and deletes the record, which relies on `base` being the first member.
    node_compute_infos[j] = &std::move(rec).value().release()->base;
  }
  // Reached only when every fused node compiled; it arms the heap trim that the next Compute
  // performs.
  note_compiled();
  return nullptr;
}

}  // namespace korvane_ep::ep

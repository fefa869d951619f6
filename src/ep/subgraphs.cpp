/*
 * Turns the control-flow bodies of a node into SubgraphDesc values, descending into bodies nested
 * inside them. build_subgraphs calls build_body for each body; build_body collects the names
 * visible there, orders the nodes, resolves their inputs, and calls build_subgraphs again for each
 * node with the body's own names added to the enclosing ones. The fused input positions pass
 * through unchanged at every depth.
 */
#include "ep/subgraphs.h"

#include <limits>
#include <memory>
#include <stdexcept>

#include <fmt/format.h>

#include "ep/compile.h"
#include "ep/guard.h"
#include "registry/graph_view.h"
#include "registry/node_view.h"
#include "trace/tracer.h"

namespace korvane_ep::ep {
namespace {

// The body's own initializers entered into `inits` (a body initializer
// replaces an outer one of the same name). Types without a byte width and
// values without data are not entered at all.
void add_body_initializers(const OrtApi* api, const OrtGraph* graph, InitMap& inits) {
  for (const auto& [name, value] : initializer_values(api, graph)) {
    InitData init = tensor_value_data(api, value);
    size_t width = fixed_width_bytes(init.elem_type);
    if (width == 0 || init.data == nullptr) continue;
    // Dividing the limit avoids overflow in the check itself: at width 8 the largest accepted
    // count is 2^60 - 1.
    if (init.element_count > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) / width) {
      throw std::overflow_error("body initializer byte length exceeds the signed 64-bit range");
    }
    const auto* p = static_cast<const uint8_t*>(init.data);
    // The bytes are copied so that the entry no longer depends on the runtime's value. init.data
    // points into the vector's heap buffer, which stays put when the shared pointer moves into
    // owned_bytes.
    auto bytes = std::make_shared<const std::vector<uint8_t>>(p, p + init.element_count * width);
    init.data = bytes->data();
    init.owned_bytes = std::move(bytes);
    inits[name] = std::move(init);
  }
}

// Holds references only, so a scope must not outlive the locals of build_body it is made from.
struct BodyScope {
  const NameMap& fused_inputs;
  const std::unordered_set<std::string>& outer_produced;
  const InitMap& inits;  // the body's initializers over the enclosing ones
  const NameMap& producer;  // body node outputs
  const std::unordered_set<std::string>& body_inputs;
};

// The first match wins: names of the body itself, then initializers, then fused inputs, then names
// produced further out. A name that is both a body input and an initializer thus becomes
// Intermediate. An empty name is Absent and not an error, while an unknown one fails.
Result<TensorRef> resolve_body_input(const BodyScope& s, const std::string& name) {
  TensorRef t;
  t.name = name;
  if (name.empty()) {
    t.kind = TensorKind::Absent;
  } else if (s.producer.count(name) != 0 || s.body_inputs.count(name) != 0) {
    t.kind = TensorKind::Intermediate;
  } else if (auto it = s.inits.find(name); it != s.inits.end()) {
    t.kind = TensorKind::Initializer;
    t.init = it->second;
  } else if (auto in = s.fused_inputs.find(name); in != s.fused_inputs.end()) {
    t.kind = TensorKind::GraphInput;
    t.ort_index = in->second;
  } else if (s.outer_produced.count(name) != 0) {
    t.kind = TensorKind::Intermediate;
  } else {
    return fail(fmt::format("MLX could not resolve control-flow body input {}", name));
  }
  return t;
}

Result<SubgraphDesc> build_body(const OrtApi* api, const std::string& attr_name,
                                const GraphView& graph, const NameMap& fused_inputs,
                                const std::unordered_set<std::string>& outer_produced,
                                const InitMap& outer_inits, bool tracing) {
  SubgraphDesc body;
  body.attr_name = attr_name;
  body.input_names = graph.input_names();
  body.output_names = graph.output_names();

  InitMap inits;
  // The outer entries go in first, so that add_body_initializers can overwrite those the body
  // redefines; outer_inits itself stays unchanged for sibling bodies.
  for (const auto& [name, init] : outer_inits) inits.emplace(name, own_init_data(init));
  add_body_initializers(api, graph.graph(), inits);

  std::vector<NodeView> nodes = graph.nodes();
  NameMap producer;
  std::vector<std::vector<std::string>> input_names, ordering;
  input_names.reserve(nodes.size());
  ordering.reserve(nodes.size());
  for (size_t i = 0; i < nodes.size(); ++i) {
    input_names.push_back(nodes[i].input_names());
    // Sorting uses these names, while input_names keeps the node's own input list for resolving.
    ordering.push_back(ordering_inputs(nodes[i]));
    for (const auto& out : nodes[i].output_names()) {
      // emplace keeps the first producer of a repeated name.
      if (!out.empty()) producer.emplace(out, i);
    }
  }
  std::unordered_set<std::string> body_inputs;
  for (const auto& n : body.input_names) {
    if (!n.empty()) body_inputs.insert(n);
  }
  // Only nested bodies get this wider set; this body resolves against outer_produced, because its
  // own names are already covered by producer and body_inputs.
  std::unordered_set<std::string> inner_produced = outer_produced;
  inner_produced.insert(body_inputs.begin(), body_inputs.end());
  for (const auto& [name, pos] : producer) inner_produced.insert(name);

  BodyScope scope{fused_inputs, outer_produced, inits, producer, body_inputs};
  for (size_t p : topo_order(ordering, producer)) {
    const NodeView& view = nodes[p];
    KORVANE_ASSIGN(NodeDesc desc, new_node_desc(api, view.node(), tracing));
    for (const auto& name : input_names[p]) {
      KORVANE_ASSIGN(auto t, resolve_body_input(scope, name));
      desc.inputs.push_back(std::move(t));
    }
    auto output_names = view.output_names();
    for (size_t i = 0; i < output_names.size(); ++i) {
      OutRef o;
      o.name = output_names[i];
      auto info = view.output_info(i);
      o.elem_type = info ? info->elem_type : 0;
      desc.outputs.push_back(std::move(o));
    }
    KORVANE_ASSIGN(desc.subgraphs,
                   build_subgraphs(api, view.node(), fused_inputs, inner_produced, inits));
    body.nodes.push_back(std::move(desc));
  }
  // Outputs go through the same resolution as node inputs, so a body may return an outer value or
  // an initializer directly, without a node producing it.
  for (const auto& name : body.output_names) {
    KORVANE_ASSIGN(auto t, resolve_body_input(scope, name));
    body.output_refs.push_back(std::move(t));
  }
  return body;
}

}  // namespace

Result<std::vector<SubgraphDesc>> build_subgraphs(
    const OrtApi* api, const OrtNode* node, const NameMap& fused_inputs,
    const std::unordered_set<std::string>& outer_produced, const InitMap& outer_inits) {
  std::vector<SubgraphDesc> out;
  bool tracing = trace::MlxTracer::global().context().enabled();
  for (const auto& [attr, graph] : NodeView(api, node).subgraphs()) {
    KORVANE_ASSIGN(auto body, build_body(api, attr, graph, fused_inputs, outer_produced,
                                         outer_inits, tracing));
    out.push_back(std::move(body));
  }
  return out;
}

}  // namespace korvane_ep::ep

// Compile of fused nodes: every fused subgraph becomes a plan of prepared
// nodes inside one node-compute record. Compute never reads the graph again.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "bindings/ort_api.h"
#include "engine/plan.h"
#include "registry/node_view.h"

namespace korvane_ep::ep {

// A copy of an initializer whose bytes the plan owns (fixed-width and
// complex types). Other types (STRING without owned strings, unknown codes)
// keep their dims and count but no data pointer, so nothing can point into
// memory ONNX Runtime frees once constant initializers are dropped.
InitData own_init_data(const InitData& src);

// Every initializer of the graph by name, each with bytes the plan owns.
std::unordered_map<std::string, InitData> collect_initializers(const OrtApi* api,
                                                               const OrtGraph* graph);

// The graph's initializers with their values, in order; unnamed ones and
// ones whose value cannot be fetched are left out.
std::vector<std::pair<std::string, const OrtValue*>> initializer_values(const OrtApi* api,
                                                                        const OrtGraph* graph);

// Shape, element type, count and data of a tensor value; a failed query
// leaves its part at zero.
InitData tensor_value_data(const OrtApi* api, const OrtValue* value);

// The names a node's order depends on: its inputs, then the outer values its
// bodies read (ONNX Runtime's implicit inputs).
std::vector<std::string> ordering_inputs(const NodeView& node);

// Kahn's order over the nodes' input names (stack, highest ready position
// first); the identity order when the nodes form a cycle.
std::vector<size_t> topo_order(const std::vector<std::vector<std::string>>& input_names,
                               const std::unordered_map<std::string, size_t>& producer);

// A NodeDesc with the node's identity, compile shape safety, attributes and,
// while tracing, its name and index; inputs, outputs and bodies still empty.
Result<NodeDesc> new_node_desc(const OrtApi* api, const OrtNode* node, bool tracing);

// Fills the six attribute maps of desc from the node; never fails.
void collect_attributes(const OrtApi* api, const OrtNode* node, NodeDesc& desc);

}  // namespace korvane_ep::ep

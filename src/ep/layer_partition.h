// Cutting fused groups at transformer layer ends, so that each fused node
// holds a few layers: the layer-ending tensors come from the model metadata
// "ep_korvane.layer_boundary_outputs" or are inferred from the attention
// nodes; KORVANE_EP_LAYER_PARTITIONS chooses how many per part.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "bindings/ort_api.h"
#include "ep/partition.h"
#include "registry/node_view.h"

namespace korvane_ep::ep {

using NameSet = std::unordered_set<std::string>;

// For each pair of consecutive decoder-attention anchors, the first output of
// the last Add that lies on a path between them; empty unless every pair has one.
NameSet infer_layer_boundary_outputs(const std::vector<NodeView>& nodes);

// Boundary nodes per part: none (no cutting) or N, from the variable's value
// (null when unset) and the number of boundary names found in the graph.
std::optional<uint64_t> layers_per_part(const char* value, size_t found);

// Cuts every group after each n-th node flagged as a boundary.
std::vector<Group> cut_groups(const std::vector<Group>& groups,
                              const std::vector<uint8_t>& boundary, uint64_t n);

// The final groups of a graph (body graphs are never cut). Returns ONNX
// Runtime's status when the model metadata cannot be read.
OrtStatus* layer_partitions(const OrtApi* api, const OrtGraph* graph,
                            const std::vector<NodeView>& nodes, bool body,
                            std::vector<Group>& groups);

}  // namespace korvane_ep::ep

// The whole-graph rules of the partitioner and the claims, read from the
// graph roles the rows state (registry/graph_facts.h).
#pragma once

#include <vector>

#include "registry/node_view.h"

namespace korvane_ep {

// A node that anchors decoder compile classes and layer ends.
bool is_decoder_attention_anchor(const NodeView& node);

// A node that may end a transformer layer between two anchors.
bool is_layer_end_candidate(const NodeView& node);

// The graph holds both members of the run-grouped pair.
bool is_run_mode_graph(const std::vector<NodeView>& nodes);

// A quantized-attention graph (graph_role's terms), whose forced nodes are
// claimed without their rows' claims.
bool force_tile_range(const std::vector<NodeView>& nodes);

// In such a graph: a forced node that has a registry row for its version.
bool forced_claim(const NodeView& node);

}  // namespace korvane_ep

// What operators tell the partitioner about a whole graph: the decoder
// attention nodes that anchor compile classes and layer ends, the graphs
// grouped in runs of consecutive nodes, and the graphs whose Tile and Range
// nodes are claimed without their rows' claims.
#pragma once

#include <vector>

#include "registry/node_view.h"

namespace korvane_ep {

// PagedAttention, or an attention node producing present key and value.
bool is_decoder_attention_anchor(const NodeView& node);

// A node that may end a transformer layer between two anchors: an Add.
bool is_layer_end_candidate(const NodeView& node);

// The graph holds com.microsoft PackedMultiHeadAttention and MatMulNBits.
bool is_run_mode_graph(const std::vector<NodeView>& nodes);

// Quantized-attention graphs (attention, 8-bit MatMulNBits, one computed
// Range, one computed Tile, more than 32 nodes) claim their Tile and Range
// nodes without the rows' claims.
bool force_tile_range(const std::vector<NodeView>& nodes);

// In such a graph: a Tile or Range node that has a registry row.
bool forced_claim(const NodeView& node);

}  // namespace korvane_ep

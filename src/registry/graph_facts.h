// What an operator's row tells the rules that look at a whole graph: the
// partitioner's anchors and layer ends, the graphs grouped in runs, and the
// quantized-attention graphs whose Tile and Range nodes are claimed without
// their rows' claims.
#pragma once

#include <cstdint>

namespace korvane_ep {

class NodeView;

// The parts a node plays in those rules; a row's `graph_roles` decides them
// per node.
namespace graph_role {
inline constexpr uint32_t kDecoderAnchor = 1u << 0;  // anchors compile classes and layer ends
inline constexpr uint32_t kLayerEnd = 1u << 1;  // may end a layer between two anchors
// A graph holding both is grouped in runs of consecutive claimed nodes.
inline constexpr uint32_t kPackedAttention = 1u << 2;
inline constexpr uint32_t kNBitsProduct = 1u << 3;
// A quantized-attention graph holds an attention, an 8-bit product, one
// computed Range and one computed Tile, in more than 32 nodes.
inline constexpr uint32_t kQuantizedAttention = 1u << 4;
inline constexpr uint32_t kEightBitProduct = 1u << 5;
inline constexpr uint32_t kComputedRange = 1u << 6;
inline constexpr uint32_t kComputedTile = 1u << 7;
// Claimed in a quantized-attention graph without the row's claim.
inline constexpr uint32_t kForcedInQuantizedAttention = 1u << 8;
}  // namespace graph_role

using GraphRolesFn = uint32_t (*)(const NodeView& node);

}  // namespace korvane_ep

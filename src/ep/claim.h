// Node claiming at GetCapability: which nodes run here, the summary of the
// operators left to ONNX Runtime, and the report of fused groups.
// `ep::get_capability_impl` itself is declared in ep/ep.h.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "registry/node_view.h"

namespace korvane_ep::ep {

// Claimed flag per node; `force` (a force_tile_range graph) claims its Tile
// and Range nodes that have rows.
std::vector<uint8_t> claimed_flags(const std::vector<NodeView>& nodes, bool body, bool force);
// Per node: it (or a body of it) reads or writes a value whose name reads the
// same as another value's of the same graph.
std::vector<uint8_t> name_collisions(const std::vector<NodeView>& nodes);

// Operators left to ONNX Runtime, keyed by qualified op name.
struct UnclaimedEntry {
  std::string key;
  uint64_t count = 0;
  std::string reason;
  std::vector<std::string> names;  // up to 16 non-empty node names
};

// The unclaimed entries, largest count first, key order among equal counts.
// In a body graph every entry gives the body's reason: the parent's decline
// when its own claim declines it (parent may be null).
std::vector<UnclaimedEntry> unclaimed_summary(const std::vector<NodeView>& nodes,
                                              const std::vector<uint8_t>& claimed, bool body,
                                              const NodeView* parent = nullptr);

// Names as a debug list: ["a", "b"] with quotes, backslashes and control
// characters escaped.
std::string debug_name_list(const std::vector<std::string>& names);

// "x{count}: {reason}" and, with names, " — nodes: [a, b, …]".
std::string fallback_trace_value(const UnclaimedEntry& entry);

}  // namespace korvane_ep::ep

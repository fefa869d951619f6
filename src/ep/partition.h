// Grouping claimed nodes into fused subgraphs: per-node flags and classes,
// runs of consecutive nodes or clustering along graph edges with a cycle
// test, cycle repair between groups, and the hand-over to ONNX Runtime.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "bindings/ort_api.h"
#include "lib/result.h"
#include "registry/node_view.h"

namespace korvane_ep::ep {

// 0 Safe, 1 ShapeSpecialisedOnly, 2 NotCompilable (only in graphs with a
// decoder-attention anchor; 0 everywhere otherwise).
using CompilePartitionClass = uint8_t;

// Node indices in ascending order.
using Group = std::vector<size_t>;

// Producer-consumer edges over node indices, each neighbour listed once.
struct NodeEdges {
  std::vector<std::vector<size_t>> succ;
  std::vector<std::vector<size_t>> pred;
  size_t size() const { return succ.size(); }
};

// Edges from each node's input and output names; the first producer of a
// name keeps it, empty names (absent values) connect nothing.
NodeEdges build_edges(const std::vector<std::vector<std::string>>& input_names,
                      const std::vector<std::vector<std::string>>& output_names);
NodeEdges build_edges(const std::vector<NodeView>& nodes);

// DOUBLE flag per node.
std::vector<uint8_t> double_flags(const std::vector<NodeView>& nodes);
// Class per node: compile shape safety when an anchor exists, else 0.
Result<std::vector<CompilePartitionClass>> partition_classes(const std::vector<NodeView>& nodes);

// Runs of consecutive claimed nodes of one DOUBLE flag and class.
std::vector<Group> run_mode_groups(const std::vector<uint8_t>& claimed,
                                   const std::vector<uint8_t>& dbl,
                                   const std::vector<CompilePartitionClass>& cls);

// Clustering along candidate edges: the path search over a topological
// order, or for a graph with cycles the reachability bitsets over the
// identity order; then the cycle repair between groups, groups sorted by
// first node.
std::vector<Group> cluster_edges(const NodeEdges& edges, const std::vector<uint8_t>& claimed,
                                 const std::vector<uint8_t>& dbl,
                                 const std::vector<CompilePartitionClass>& cls);

// The same with the bitsets for every graph: the reference the path search
// must agree with.
std::vector<Group> cluster_edges_bitsets(const NodeEdges& edges,
                                         const std::vector<uint8_t>& claimed,
                                         const std::vector<uint8_t>& dbl,
                                         const std::vector<CompilePartitionClass>& cls);

// Joins the groups that are each alone in their weakly connected part of the
// graph (no edge path links them to any other group) into one group per
// DOUBLE flag and class, then sorts the groups by first node. No path runs
// between such groups, so the join cannot make a cycle; it keeps a graph of
// many independent nodes from becoming as many fused nodes, which ONNX
// Runtime's session creation handles in time that grows faster than their count.
void join_isolated_groups(const NodeEdges& edges, const std::vector<uint8_t>& dbl,
                          const std::vector<CompilePartitionClass>& cls,
                          std::vector<Group>& groups);

// The groups of the claimed nodes: runs of consecutive nodes in a run-mode
// graph, else the clustering along edges with the isolated groups joined.
std::vector<Group> group_claimed(const std::vector<NodeView>& nodes,
                                 const std::vector<uint8_t>& claimed,
                                 const std::vector<uint8_t>& dbl,
                                 const std::vector<CompilePartitionClass>& cls);

// Reports each group as one fused node; adds handed-over nodes to *claimed.
// Returns ONNX Runtime's status of the first failing call.
OrtStatus* hand_over(const OrtEpApi* ep_api, OrtEpGraphSupportInfo* support,
                     const std::vector<const OrtNode*>& nodes, const std::vector<Group>& groups,
                     uint64_t* claimed, uint64_t* handed_groups);

}  // namespace korvane_ep::ep

// The steps of the clustering along graph edges, shared by its two merge
// forms: the path search (partition_paths.cpp, needs a topological order)
// and the reachability bitsets (partition_bitsets.cpp, any order), then one
// cycle repair between groups (partition_repair.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "ep/partition.h"

namespace korvane_ep::ep {

// Union-find root of x, halving the path on the way.
size_t find_root(std::vector<size_t>& parent, size_t x);

// Kahn's order (a stack of ready nodes, taken from the end); empty when the
// graph has a cycle.
std::vector<size_t> topological_order(const NodeEdges& edges);

// Edges between claimed nodes of one DOUBLE flag and class, the merges tried.
using CandidateEdges = std::vector<std::pair<size_t, size_t>>;
CandidateEdges candidate_edges(const NodeEdges& edges, const std::vector<uint8_t>& claimed,
                               const std::vector<uint8_t>& dbl,
                               const std::vector<CompilePartitionClass>& cls);

// Groups of the claimed nodes by union-find root, in order of first node.
std::vector<Group> collect(std::vector<size_t>& parent, const std::vector<uint8_t>& claimed);

// Both merge forms sweep the candidate edges until a sweep merges nothing,
// merging two groups unless a path through a node outside both would leave
// the merged group and come back. They return the groups before the repair.

// `order` is a topological order of the graph.
std::vector<Group> merge_by_paths(const NodeEdges& edges, const std::vector<size_t>& order,
                                  const CandidateEdges& candidates,
                                  const std::vector<uint8_t>& claimed);
// `order` is a topological order, or any order of a graph with a cycle.
std::vector<Group> merge_by_bitsets(const NodeEdges& edges, const std::vector<size_t>& order,
                                    const CandidateEdges& candidates,
                                    const std::vector<uint8_t>& claimed);

// Drops groups, smallest first (the first listed among equal sizes), among
// the groups that lie on or after a cycle of the component graph (groups
// plus the nodes outside them), until none is left there; then sorts the
// groups by first node.
void repair_cycles(const NodeEdges& edges, std::vector<Group>& groups);

}  // namespace korvane_ep::ep

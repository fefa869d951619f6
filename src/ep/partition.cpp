/*
 * Decides which claimed nodes are fused together and passes the resulting groups to ONNX Runtime.
 * Nodes are handled by index throughout: edges, claim flags, DOUBLE flags and classes are parallel
 * arrays over the same node list. group_claimed is the main path, taking either plain runs of
 * neighbouring nodes or a clustering over the dependency edges followed by a joining of isolated
 * groups. Only nodes with the same DOUBLE flag and the same class may share a group. hand_over
 * then turns the indices back into node handles.
 */
#include "ep/partition.h"

#include <algorithm>
#include <unordered_map>

#include "ep/guard.h"
#include "ep/partition_steps.h"
#include "logging/logger.h"
#include "registry/graph_policy.h"
#include "registry/registry.h"

namespace korvane_ep::ep {

// Walks up until a node is its own parent, so each set needs such a root or the loop does not end.
size_t find_root(std::vector<size_t>& parent, size_t x) {
  while (parent[x] != x) {
    // Points the node at its grandparent to shorten later walks. In the chain 3, 2, 1, 0, a search
    // from 3 links 3 to 1 and then finds root 0.
    parent[x] = parent[parent[x]];
    x = parent[x];
  }
  return x;
}

// Removes nodes whose inputs are all placed, using a stack, so the node made ready last comes
// first. A cycle yields an empty order, which callers detect by comparing sizes.
std::vector<size_t> topological_order(const NodeEdges& e) {
  size_t n = e.size();
  std::vector<size_t> indeg(n);
  for (size_t k = 0; k < n; ++k) indeg[k] = e.pred[k].size();
  std::vector<size_t> stack;
  for (size_t k = 0; k < n; ++k) {
    if (indeg[k] == 0) stack.push_back(k);
  }
  std::vector<size_t> order;
  order.reserve(n);
  while (!stack.empty()) {
    size_t u = stack.back();
    stack.pop_back();
    order.push_back(u);
    for (size_t s : e.succ[u]) {
      if (--indeg[s] == 0) stack.push_back(s);
    }
  }
  if (order.size() < n) order.clear();
  return order;
}

// Keeps an edge only when both ends are claimed and agree in flag and class. These are the only
// links offered to the merging step.
CandidateEdges candidate_edges(const NodeEdges& e, const std::vector<uint8_t>& claimed,
                               const std::vector<uint8_t>& dbl,
                               const std::vector<CompilePartitionClass>& cls) {
  CandidateEdges out;
  for (size_t k = 0; k < e.size(); ++k) {
    if (!claimed[k]) continue;
    for (size_t s : e.succ[k]) {
      if (claimed[s] && dbl[s] == dbl[k] && cls[s] == cls[k]) out.emplace_back(k, s);
    }
  }
  return out;
}

// Visits nodes in index order, so members ascend within a group and the groups are ordered by
// their first node.
std::vector<Group> collect(std::vector<size_t>& parent, const std::vector<uint8_t>& claimed) {
  std::vector<Group> groups;
  std::unordered_map<size_t, size_t> slot;
  for (size_t k = 0; k < claimed.size(); ++k) {
    if (!claimed[k]) continue;
    size_t r = find_root(parent, k);
    auto [it, fresh] = slot.emplace(r, groups.size());
    if (fresh) groups.emplace_back();
    groups[it->second].push_back(k);
  }
  return groups;
}

NodeEdges build_edges(const std::vector<std::vector<std::string>>& input_names,
                      const std::vector<std::vector<std::string>>& output_names) {
  size_t n = output_names.size();
  // The keys are views into output_names, which must stay unchanged while this map is in use. If
  // two nodes produce the same name, the first one is kept.
  std::unordered_map<std::string_view, size_t> producer;
  for (size_t k = 0; k < n; ++k) {
    for (const std::string& name : output_names[k]) {
      if (!name.empty()) producer.emplace(name, k);
    }
  }
  NodeEdges e;
  e.succ.resize(n);
  e.pred.resize(n);
  // Holds, for each producer, the last consumer linked to it. A node that reads two outputs of one
  // producer thus gets a single edge, which keeps the in-degree counts of topological_order right.
  std::vector<size_t> seen_for(n, SIZE_MAX);
  for (size_t k = 0; k < n && k < input_names.size(); ++k) {
    for (const std::string& name : input_names[k]) {
      if (name.empty()) continue;
      auto it = producer.find(name);
      // A name without a producer in this list, such as a graph input, makes no edge.
      if (it == producer.end()) continue;
      size_t p = it->second;
      if (p == k || seen_for[p] == k) continue;
      seen_for[p] = k;
      e.succ[p].push_back(k);
      e.pred[k].push_back(p);
    }
  }
  return e;
}

NodeEdges build_edges(const std::vector<NodeView>& nodes) {
  std::vector<std::vector<std::string>> ins, outs;
  ins.reserve(nodes.size());
  outs.reserve(nodes.size());
  for (const NodeView& node : nodes) {
    // A control-flow node depends on the outer values its bodies read too:
    // ONNX Runtime counts those paths when it checks a group.
    std::vector<std::string> in = node.input_names();
    for (std::string& name : node.implicit_input_names()) in.push_back(std::move(name));
    ins.push_back(std::move(in));
    outs.push_back(node.output_names());
  }
  return build_edges(ins, outs);
}

std::vector<uint8_t> double_flags(const std::vector<NodeView>& nodes) {
  std::vector<uint8_t> out(nodes.size());
  for (size_t k = 0; k < nodes.size(); ++k) out[k] = node_uses_float64(nodes[k]) ? 1 : 0;
  return out;
}

Result<std::vector<CompilePartitionClass>> partition_classes(const std::vector<NodeView>& nodes) {
  std::vector<CompilePartitionClass> out(nodes.size(), 0);
  bool anchored = std::any_of(nodes.begin(), nodes.end(), is_decoder_attention_anchor);
  // Without an anchor all classes stay 0, so class never keeps two nodes apart.
  if (!anchored) return out;
  for (size_t k = 0; k < nodes.size(); ++k) {
    KORVANE_ASSIGN(ShapeSafety s, compile_shape_safety(nodes[k]));
    out[k] = static_cast<CompilePartitionClass>(s.kind);
  }
  return out;
}

// Groups by position alone and looks at no edges. With claims 1, 1, 0, 1 and equal flags and
// classes, the groups are {0, 1} and {3}.
std::vector<Group> run_mode_groups(const std::vector<uint8_t>& claimed,
                                   const std::vector<uint8_t>& dbl,
                                   const std::vector<CompilePartitionClass>& cls) {
  std::vector<Group> groups;
  size_t n = claimed.size();
  size_t k = 0;
  while (k < n) {
    if (!claimed[k]) {
      ++k;
      continue;
    }
    Group g{k};
    size_t j = k + 1;
    while (j < n && claimed[j] && dbl[j] == dbl[k] && cls[j] == cls[k]) g.push_back(j++);
    groups.push_back(std::move(g));
    // Resumes at the node that ended the run, since it may be claimed and start a group of its
    // own.
    k = j;
  }
  return groups;
}

namespace {

enum class Merge { Paths, Bitsets };

std::vector<Group> cluster(const NodeEdges& e, const std::vector<uint8_t>& claimed,
                           const std::vector<uint8_t>& dbl,
                           const std::vector<CompilePartitionClass>& cls, Merge merge) {
  std::vector<size_t> order = topological_order(e);
  if (order.size() != e.size()) {
    // A cycle: the path search needs a topological order, the bitsets take
    // the identity order.
    merge = Merge::Bitsets;
    order.resize(e.size());
    for (size_t k = 0; k < e.size(); ++k) order[k] = k;
  }
  CandidateEdges candidates = candidate_edges(e, claimed, dbl, cls);
  std::vector<Group> groups = merge == Merge::Paths
                                  ? merge_by_paths(e, order, candidates, claimed)
                                  : merge_by_bitsets(e, order, candidates, claimed);
  // Runs after either merge, so both public variants return groups that have been through it.
  repair_cycles(e, groups);
  return groups;
}

}  // namespace

std::vector<Group> cluster_edges(const NodeEdges& e, const std::vector<uint8_t>& claimed,
                                 const std::vector<uint8_t>& dbl,
                                 const std::vector<CompilePartitionClass>& cls) {
  return cluster(e, claimed, dbl, cls, Merge::Paths);
}

std::vector<Group> cluster_edges_bitsets(const NodeEdges& e, const std::vector<uint8_t>& claimed,
                                         const std::vector<uint8_t>& dbl,
                                         const std::vector<CompilePartitionClass>& cls) {
  return cluster(e, claimed, dbl, cls, Merge::Bitsets);
}

std::vector<Group> group_claimed(const std::vector<NodeView>& nodes,
                                 const std::vector<uint8_t>& claimed,
                                 const std::vector<uint8_t>& dbl,
                                 const std::vector<CompilePartitionClass>& cls) {
  if (is_run_mode_graph(nodes)) return run_mode_groups(claimed, dbl, cls);
  NodeEdges edges = build_edges(nodes);
  std::vector<Group> groups = cluster_edges(edges, claimed, dbl, cls);
  join_isolated_groups(edges, dbl, cls, groups);
  return groups;
}

// Joins groups that are alone in their connected part of the graph, unclaimed nodes included. No
// path links two such parts, so fusing their groups cannot create a cycle between them. In a part
// with two groups, one may depend on the other, so those are left alone.
void join_isolated_groups(const NodeEdges& e, const std::vector<uint8_t>& dbl,
                          const std::vector<CompilePartitionClass>& cls,
                          std::vector<Group>& groups) {
  size_t n = e.size();
  std::vector<size_t> part(n);
  for (size_t k = 0; k < n; ++k) part[k] = k;
  for (size_t k = 0; k < n; ++k) {
    for (size_t s : e.succ[k]) {
      size_t a = find_root(part, k), b = find_root(part, s);
      if (a != b) part[b] = a;
    }
  }
  std::unordered_map<size_t, size_t> groups_in_part;
  // The first node stands for its group, so a group must not be empty and must lie within one
  // connected part.
  for (const Group& g : groups) ++groups_in_part[find_root(part, g.front())];

  std::unordered_map<uint32_t, size_t> joined;  // (DOUBLE flag, class) -> group position
  std::vector<Group> out;
  out.reserve(groups.size());
  for (Group& g : groups) {
    size_t first = g.front();
    if (groups_in_part[find_root(part, first)] != 1) {
      out.push_back(std::move(g));
      continue;
    }
    // The flag sits above the low eight bits that hold the class: flag 1 with class 2 gives 258.
    uint32_t key = (uint32_t{dbl[first]} << 8) | cls[first];
    // Stores the position the group is about to take in the output, so the output must not be
    // reordered until this loop ends.
    auto [it, fresh] = joined.emplace(key, out.size());
    if (fresh) {
      out.push_back(std::move(g));
    } else {
      Group& into = out[it->second];
      into.insert(into.end(), g.begin(), g.end());
    }
  }
  // Joined members were appended, so they are sorted again. This must come before the next sort,
  // which relies on the front being the smallest index.
  for (const auto& [key, pos] : joined) std::sort(out[pos].begin(), out[pos].end());
  std::stable_sort(out.begin(), out.end(),
                   [](const Group& a, const Group& b) { return a.front() < b.front(); });
  groups = std::move(out);
}

// Adds to both counters after each accepted group without resetting them. If a call fails, its
// status is returned at once, and the groups before it have already been handed over and counted.
OrtStatus* hand_over(const OrtEpApi* ep_api, OrtEpGraphSupportInfo* support,
                     const std::vector<const OrtNode*>& nodes, const std::vector<Group>& groups,
                     uint64_t* claimed, uint64_t* handed_groups) {
  auto add_slot =
      require_slot(ep_api->EpGraphSupportInfo_AddNodesToFuse, "EpGraphSupportInfo_AddNodesToFuse");
  // Without the slot nothing is handed over: ONNX Runtime runs every node itself.
  if (!add_slot.ok()) {
    logging::warn("{}", add_slot.error());
    return nullptr;
  }
  auto add = *add_slot;
  OrtNodeFusionOptions options{};
  options.ort_version_supported = kOrtApiVersion;
  // ONNX Runtime then does not pass constant initializers to the fused node as inputs, so their
  // values must be kept by the provider itself.
  options.drop_constant_initializers = true;
  std::vector<const OrtNode*> handles;
  for (const Group& g : groups) {
    handles.clear();
    for (size_t k : g) handles.push_back(nodes[k]);
    if (OrtStatus* st = add(support, handles.data(), handles.size(), &options)) return st;
    *claimed += g.size();
    *handed_groups += 1;
  }
  return nullptr;
}

}  // namespace korvane_ep::ep

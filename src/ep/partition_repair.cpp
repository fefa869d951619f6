#include <algorithm>

#include "ep/partition_steps.h"

namespace korvane_ep::ep {

namespace {

// Marks the components that lie on a cycle of the component graph (strongly
// connected components of more than one member), iteratively (Tarjan).
void mark_cyclic(size_t c, const std::vector<size_t>& offsets, const std::vector<size_t>& adj,
                 std::vector<uint8_t>& cyclic) {
  constexpr size_t kUnseen = SIZE_MAX;
  std::vector<size_t> index(c, kUnseen), low(c, 0), next(c, 0), scc_stack, call;
  std::vector<uint8_t> on_stack(c, 0);
  cyclic.assign(c, 0);
  size_t counter = 0;
  for (size_t root = 0; root < c; ++root) {
    if (index[root] != kUnseen) continue;
    call.push_back(root);
    index[root] = low[root] = counter++;
    next[root] = offsets[root];
    scc_stack.push_back(root);
    on_stack[root] = 1;
    while (!call.empty()) {
      size_t u = call.back();
      if (next[u] < offsets[u + 1]) {
        size_t w = adj[next[u]++];
        if (index[w] == kUnseen) {
          index[w] = low[w] = counter++;
          next[w] = offsets[w];
          scc_stack.push_back(w);
          on_stack[w] = 1;
          call.push_back(w);
        } else if (on_stack[w]) {
          low[u] = std::min(low[u], index[w]);
        }
        continue;
      }
      call.pop_back();
      if (!call.empty()) low[call.back()] = std::min(low[call.back()], low[u]);
      if (low[u] != index[u]) continue;
      size_t first = scc_stack.size();
      do {
        --first;
      } while (scc_stack[first] != u);
      bool many = scc_stack.size() - first > 1;
      for (size_t j = first; j < scc_stack.size(); ++j) {
        on_stack[scc_stack[j]] = 0;
        cyclic[scc_stack[j]] = many ? 1 : 0;
      }
      scc_stack.resize(first);
    }
  }
}

// Whether every node of group v (component v) is reached from a cycle once
// the group is split into single nodes: from a predecessor outside it whose
// component is on or after a cycle, or from a node of it already reached.
bool still_reached(const NodeEdges& e, const std::vector<size_t>& id,
                   const std::vector<uint8_t>& stuck, const Group& members, size_t v,
                   std::vector<uint8_t>& reached) {
  std::vector<size_t> work;
  for (size_t k : members) {
    for (size_t p : e.pred[k]) {
      if (id[p] != v && stuck[id[p]]) {
        reached[k] = 1;
        work.push_back(k);
        break;
      }
    }
  }
  while (!work.empty()) {
    size_t u = work.back();
    work.pop_back();
    for (size_t s : e.succ[u]) {
      if (id[s] == v && !reached[s]) {
        reached[s] = 1;
        work.push_back(s);
      }
    }
  }
  bool all = true;
  for (size_t k : members) {
    all = all && reached[k];
    reached[k] = 0;
  }
  return all;
}

using FlatEdges = std::vector<std::pair<uint32_t, uint32_t>>;

// The node edges once, flat: every rebuild of the component graph walks them all.
FlatEdges flat_edges(const NodeEdges& e) {
  FlatEdges edges;
  for (size_t k = 0; k < e.size(); ++k) {
    for (size_t s : e.succ[k])
      edges.emplace_back(static_cast<uint32_t>(k), static_cast<uint32_t>(s));
  }
  return edges;
}

// The graph whose vertices are the groups (ids 0..g-1) and every ungrouped
// node (ids from g on), in compressed adjacency form. Buffers are reused.
struct ComponentGraph {
  size_t count = 0;
  std::vector<size_t> id, offsets, adj, fill;

  void build(size_t n, const FlatEdges& edges, const std::vector<Group>& groups) {
    id.assign(n, SIZE_MAX);
    for (size_t i = 0; i < groups.size(); ++i) {
      for (size_t k : groups[i]) id[k] = i;
    }
    count = groups.size();
    for (size_t k = 0; k < n; ++k) {
      if (id[k] == SIZE_MAX) id[k] = count++;
    }
    offsets.assign(count + 1, 0);
    // Raw pointers: the vectors cannot alias, which the compiler cannot see.
    const size_t* ids = id.data();
    size_t* off = offsets.data();
    for (auto [k, s] : edges) {
      if (ids[k] != ids[s]) ++off[ids[k] + 1];
    }
    for (size_t i = 0; i < count; ++i) off[i + 1] += off[i];
    adj.resize(off[count]);
    fill.assign(offsets.begin(), offsets.end() - 1);
    size_t* to = adj.data();
    size_t* next = fill.data();
    for (auto [k, s] : edges) {
      if (ids[k] != ids[s]) to[next[ids[k]]++] = ids[s];
    }
  }
};

}  // namespace

// Dropping a group that lies after a cycle but on none leaves every cycle as
// it was; when each of its nodes is still reached from a cycle once it is
// split up, everything it led to is too, so the set of groups on or after a
// cycle stays as it was and the next victim is simply the next smallest.
// Only other drops need the component graph rebuilt.
void repair_cycles(const NodeEdges& e, std::vector<Group>& groups) {
  size_t n = e.size();
  std::vector<uint8_t> reached(n, 0);
  FlatEdges edges = flat_edges(e);
  ComponentGraph cg;
  const std::vector<size_t>& id = cg.id;
  const std::vector<size_t>& offsets = cg.offsets;
  const std::vector<size_t>& adj = cg.adj;
  std::vector<size_t> stack;
  std::vector<uint8_t> cyclic, stuck;
  while (true) {
    size_t g = groups.size();
    cg.build(n, edges, groups);
    size_t c = cg.count;
    mark_cyclic(c, offsets, adj, cyclic);
    // Everything reachable from a cycle keeps a positive in-degree in Kahn's method.
    stuck.assign(c, 0);
    stack.clear();
    for (size_t i = 0; i < c; ++i) {
      if (cyclic[i]) {
        stuck[i] = 1;
        stack.push_back(i);
      }
    }
    if (stack.empty()) break;
    while (!stack.empty()) {
      size_t u = stack.back();
      stack.pop_back();
      for (size_t j = offsets[u]; j < offsets[u + 1]; ++j) {
        if (!stuck[adj[j]]) {
          stuck[adj[j]] = 1;
          stack.push_back(adj[j]);
        }
      }
    }
    std::vector<size_t> victims;
    for (size_t i = 0; i < g; ++i) {
      if (stuck[i]) victims.push_back(i);
    }
    if (victims.empty()) break;
    std::stable_sort(victims.begin(), victims.end(),
                     [&](size_t a, size_t b) { return groups[a].size() < groups[b].size(); });
    std::vector<uint8_t> drop(g, 0);
    for (size_t v : victims) {
      drop[v] = 1;
      if (cyclic[v] || !still_reached(e, id, stuck, groups[v], v, reached)) break;
    }
    size_t w = 0;
    for (size_t i = 0; i < g; ++i) {
      if (drop[i]) continue;
      if (w != i) groups[w] = std::move(groups[i]);
      ++w;
    }
    groups.resize(w);
  }
  std::stable_sort(groups.begin(), groups.end(),
                   [](const Group& a, const Group& b) { return a.front() < b.front(); });
}

}  // namespace korvane_ep::ep

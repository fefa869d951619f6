#include "ep/partition.h"

#include <algorithm>
#include <unordered_map>

#include "ep/guard.h"
#include "logging/logger.h"
#include "registry/registry.h"

namespace korvane_ep::ep {

namespace {

constexpr const char* kMicrosoft = "com.microsoft";

size_t find_root(std::vector<size_t>& parent, size_t x) {
  while (parent[x] != x) {
    parent[x] = parent[parent[x]];
    x = parent[x];
  }
  return x;
}

// Kahn's order (a stack of ready nodes, taken from the end); empty when the
// graph has a cycle.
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

std::vector<std::pair<size_t, size_t>> candidate_edges(const NodeEdges& e,
                                                       const std::vector<uint8_t>& claimed,
                                                       const std::vector<uint8_t>& dbl,
                                                       const std::vector<CompilePartitionClass>& cls) {
  std::vector<std::pair<size_t, size_t>> out;
  for (size_t k = 0; k < e.size(); ++k) {
    if (!claimed[k]) continue;
    for (size_t s : e.succ[k]) {
      if (claimed[s] && dbl[s] == dbl[k] && cls[s] == cls[k]) out.emplace_back(k, s);
    }
  }
  return out;
}

// Groups of the claimed nodes by union-find root, in order of first node.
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

// Drops groups, smallest first, among the groups that lie on or after a
// cycle of the component graph (groups plus the nodes outside them), until
// it is acyclic; then sorts the groups by first node.
//
// Dropping a group that lies after a cycle but on none leaves every cycle as
// it was; when each of its nodes is still reached from a cycle once it is
// split up, everything it led to is too, so the set of groups on or after a
// cycle stays as it was and the next victim is simply the next smallest.
// Only other drops need the component graph rebuilt.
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
    for (size_t s : e.succ[k]) edges.emplace_back(static_cast<uint32_t>(k), static_cast<uint32_t>(s));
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

void repair_and_sort(const NodeEdges& e, std::vector<Group>& groups) {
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

// The repair as first stated: rebuild the component graph after every
// dropped group. Kept for the bitset form, which the fast path is checked
// against.
void repair_literal(const NodeEdges& e, std::vector<Group>& groups) {
  FlatEdges edges = flat_edges(e);
  ComponentGraph cg;
  const std::vector<size_t>& offsets = cg.offsets;
  const std::vector<size_t>& adj = cg.adj;
  std::vector<size_t> indeg, stack;
  while (true) {
    size_t g = groups.size();
    cg.build(e.size(), edges, groups);
    size_t c = cg.count;
    indeg.assign(c, 0);
    for (size_t v : adj) ++indeg[v];
    stack.clear();
    for (size_t i = 0; i < c; ++i) {
      if (indeg[i] == 0) stack.push_back(i);
    }
    size_t removed = 0;
    while (!stack.empty()) {
      size_t u = stack.back();
      stack.pop_back();
      ++removed;
      for (size_t j = offsets[u]; j < offsets[u + 1]; ++j) {
        if (--indeg[adj[j]] == 0) stack.push_back(adj[j]);
      }
    }
    if (c == 0 || removed == c) break;
    size_t victim = SIZE_MAX;
    for (size_t i = 0; i < g; ++i) {
      if (indeg[i] == 0) continue;
      if (victim == SIZE_MAX || groups[i].size() < groups[victim].size()) victim = i;
    }
    if (victim == SIZE_MAX) break;
    groups.erase(groups.begin() + static_cast<std::ptrdiff_t>(victim));
  }
  std::stable_sort(groups.begin(), groups.end(),
                   [](const Group& a, const Group& b) { return a.front() < b.front(); });
}

// The clustering over a DAG. Every group it forms is convex (no path leaves
// it and comes back), so merging groups A and B along an edge creates a
// path M -> x -> M through an outside node x exactly when some node outside
// both lies on a path from A to B or from B to A. That is searched forward
// from A's out-frontier or backward from B's in-frontier, inside a window of
// topological positions, instead of testing every node's reach set.
class Clusterer {
 public:
  Clusterer(const NodeEdges& e, const std::vector<size_t>& order) : e_(e), n_(e.size()) {
    pos_.resize(n_);
    for (size_t i = 0; i < order.size(); ++i) pos_[order[i]] = i;
    parent_.resize(n_);
    for (size_t k = 0; k < n_; ++k) parent_[k] = k;
    out_.resize(n_);
    in_.resize(n_);
    min_.assign(pos_.begin(), pos_.end());
    max_.assign(pos_.begin(), pos_.end());
    stamp_.assign(n_, 0);
  }

  void seed(size_t k) {
    out_[k] = e_.succ[k];
    in_[k] = e_.pred[k];
  }

  std::vector<size_t>& parent() { return parent_; }

  // Merges the groups of a and b unless that would create a cycle.
  bool try_merge(size_t a, size_t b) {
    size_t ra = find_root(parent_, a);
    size_t rb = find_root(parent_, b);
    if (ra == rb) return false;
    if (path_via_outside(ra, rb) || path_via_outside(rb, ra)) return false;
    parent_[rb] = ra;
    splice(out_[ra], out_[rb]);
    splice(in_[ra], in_[rb]);
    min_[ra] = std::min(min_[ra], min_[rb]);
    max_[ra] = std::max(max_[ra], max_[rb]);
    return true;
  }

 private:
  static void splice(std::vector<size_t>& into, std::vector<size_t>& from) {
    if (into.size() < from.size()) into.swap(from);
    into.insert(into.end(), from.begin(), from.end());
    std::vector<size_t>().swap(from);
  }

  // Drops frontier entries that have become members of root r.
  void compact(std::vector<size_t>& frontier, size_t r) {
    size_t w = 0;
    for (size_t y : frontier) {
      if (find_root(parent_, y) != r) frontier[w++] = y;
    }
    frontier.resize(w);
  }

  // Some node outside both groups lies on a path from group `from` to group `to`.
  bool path_via_outside(size_t from, size_t to) {
    compact(out_[from], from);
    compact(in_[to], to);
    ++epoch_;
    // Forward from the out-frontier of `from` (only nodes placed before the
    // last member of `to` can reach it), or backward from the in-frontier of
    // `to` (only nodes placed after the first member of `from` can be reached
    // from it). Either side without a starting point means there is no path.
    auto forward_start = [&](size_t y) {
      return find_root(parent_, y) != to && pos_[y] < max_[to];
    };
    auto backward_start = [&](size_t z) {
      return find_root(parent_, z) != from && pos_[z] > min_[from];
    };
    // The searches stay inside a window of topological positions: forward from
    // the first start up to the last member of `to`, backward from the last
    // start down to the first member of `from`. The smaller window is searched.
    size_t fwd = 0, fwd_lo = SIZE_MAX, bwd = 0, bwd_hi = 0;
    for (size_t y : out_[from]) {
      if (!forward_start(y)) continue;
      ++fwd;
      fwd_lo = std::min(fwd_lo, pos_[y]);
    }
    if (fwd == 0) return false;
    for (size_t z : in_[to]) {
      if (!backward_start(z)) continue;
      ++bwd;
      bwd_hi = std::max(bwd_hi, pos_[z]);
    }
    if (bwd == 0) return false;
    size_t fwd_window = max_[to] - fwd_lo;
    size_t bwd_window = bwd_hi - min_[from];
    if (fwd_window < bwd_window || (fwd_window == bwd_window && fwd <= bwd)) {
      for (size_t y : out_[from]) {
        if (forward_start(y) && search(y, to, true)) return true;
      }
    } else {
      for (size_t z : in_[to]) {
        if (backward_start(z) && search(z, from, false)) return true;
      }
    }
    return false;
  }

  bool search(size_t start, size_t target, bool forward) {
    if (stamp_[start] == epoch_) return false;
    stamp_[start] = epoch_;
    stack_.clear();
    stack_.push_back(start);
    while (!stack_.empty()) {
      size_t u = stack_.back();
      stack_.pop_back();
      const auto& next = forward ? e_.succ[u] : e_.pred[u];
      for (size_t v : next) {
        if (stamp_[v] == epoch_) continue;
        if (find_root(parent_, v) == target) return true;
        if (forward ? pos_[v] >= max_[target] : pos_[v] <= min_[target]) continue;
        stamp_[v] = epoch_;
        stack_.push_back(v);
      }
    }
    return false;
  }

  const NodeEdges& e_;
  size_t n_;
  std::vector<size_t> pos_;
  std::vector<size_t> parent_;
  std::vector<std::vector<size_t>> out_;
  std::vector<std::vector<size_t>> in_;
  std::vector<size_t> min_;
  std::vector<size_t> max_;
  std::vector<uint32_t> stamp_;
  uint32_t epoch_ = 0;
  std::vector<size_t> stack_;
};

}  // namespace

NodeEdges build_edges(const std::vector<std::vector<std::string>>& input_names,
                      const std::vector<std::vector<std::string>>& output_names) {
  size_t n = output_names.size();
  std::unordered_map<std::string_view, size_t> producer;
  for (size_t k = 0; k < n; ++k) {
    for (const std::string& name : output_names[k]) {
      if (!name.empty()) producer.emplace(name, k);
    }
  }
  NodeEdges e;
  e.succ.resize(n);
  e.pred.resize(n);
  std::vector<size_t> seen_for(n, SIZE_MAX);
  for (size_t k = 0; k < n && k < input_names.size(); ++k) {
    for (const std::string& name : input_names[k]) {
      if (name.empty()) continue;
      auto it = producer.find(name);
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

bool is_decoder_attention_anchor(const NodeView& node) {
  std::string op = node.op_type();
  std::string domain = node.domain();
  if (op == "PagedAttention" && domain == kMicrosoft) return true;
  bool attention = ((op == "MultiHeadAttention" || op == "GroupQueryAttention") &&
                    domain == kMicrosoft) ||
                   (op == "Attention" && (domain.empty() || domain == "ai.onnx"));
  return attention && node.output_present(1) && node.output_present(2);
}

bool is_run_mode_graph(const std::vector<NodeView>& nodes) {
  bool packed = false, nbits = false;
  for (const NodeView& node : nodes) {
    std::string op = node.op_type();
    if (op != "PackedMultiHeadAttention" && op != "MatMulNBits") continue;
    if (node.domain() != kMicrosoft) continue;
    (op == "MatMulNBits" ? nbits : packed) = true;
  }
  return packed && nbits;
}

std::vector<uint8_t> double_flags(const std::vector<NodeView>& nodes) {
  std::vector<uint8_t> out(nodes.size());
  for (size_t k = 0; k < nodes.size(); ++k) out[k] = node_uses_float64(nodes[k]) ? 1 : 0;
  return out;
}

Result<std::vector<CompilePartitionClass>> partition_classes(const std::vector<NodeView>& nodes) {
  std::vector<CompilePartitionClass> out(nodes.size(), 0);
  bool anchored = std::any_of(nodes.begin(), nodes.end(), is_decoder_attention_anchor);
  if (!anchored) return out;
  for (size_t k = 0; k < nodes.size(); ++k) {
    KORVANE_ASSIGN(ShapeSafety s, compile_shape_safety(nodes[k]));
    out[k] = static_cast<CompilePartitionClass>(s.kind);
  }
  return out;
}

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
    k = j;
  }
  return groups;
}

std::vector<Group> cluster_edges(const NodeEdges& e, const std::vector<uint8_t>& claimed,
                                 const std::vector<uint8_t>& dbl,
                                 const std::vector<CompilePartitionClass>& cls) {
  std::vector<size_t> order = topological_order(e);
  if (order.empty() && e.size() != 0) return cluster_edges_bitsets(e, claimed, dbl, cls);
  Clusterer c(e, order);
  for (size_t k = 0; k < e.size(); ++k) {
    if (claimed[k]) c.seed(k);
  }
  auto edges = candidate_edges(e, claimed, dbl, cls);
  bool merged = !edges.empty();
  while (merged) {
    merged = false;
    for (auto [a, b] : edges) merged |= c.try_merge(a, b);
  }
  std::vector<Group> groups = collect(c.parent(), claimed);
  repair_and_sort(e, groups);
  return groups;
}

std::vector<Group> cluster_edges_bitsets(const NodeEdges& e, const std::vector<uint8_t>& claimed,
                                         const std::vector<uint8_t>& dbl,
                                         const std::vector<CompilePartitionClass>& cls) {
  size_t n = e.size();
  size_t words = (n + 63) / 64;
  using Bits = std::vector<uint64_t>;
  auto set = [](Bits& b, size_t i) { b[i / 64] |= uint64_t{1} << (i % 64); };
  auto test = [](const Bits& b, size_t i) { return (b[i / 64] >> (i % 64)) & 1; };
  auto or_into = [words](Bits& into, const Bits& from) {
    for (size_t w = 0; w < words; ++w) into[w] |= from[w];
  };
  auto intersects = [words](const Bits& a, const Bits& b) {
    for (size_t w = 0; w < words; ++w) {
      if (a[w] & b[w]) return true;
    }
    return false;
  };

  std::vector<size_t> order = topological_order(e);
  if (order.empty()) {
    order.resize(n);
    for (size_t k = 0; k < n; ++k) order[k] = k;
  }
  std::vector<Bits> reach(n, Bits(words, 0));
  for (size_t i = order.size(); i-- > 0;) {
    size_t u = order[i];
    for (size_t s : e.succ[u]) {
      set(reach[u], s);
      or_into(reach[u], reach[s]);
    }
  }
  std::vector<size_t> parent(n);
  std::vector<Bits> members(n), group_reach(n);
  for (size_t k = 0; k < n; ++k) {
    parent[k] = k;
    if (!claimed[k]) continue;
    members[k].assign(words, 0);
    set(members[k], k);
    group_reach[k] = reach[k];
  }
  auto edges = candidate_edges(e, claimed, dbl, cls);
  bool merged = !edges.empty();
  while (merged) {
    merged = false;
    for (auto [a, b] : edges) {
      size_t ra = find_root(parent, a);
      size_t rb = find_root(parent, b);
      if (ra == rb) continue;
      Bits m = members[ra];
      or_into(m, members[rb]);
      Bits r = group_reach[ra];
      or_into(r, group_reach[rb]);
      bool cycle = false;
      for (size_t x = 0; x < n && !cycle; ++x) {
        cycle = !test(m, x) && test(r, x) && intersects(reach[x], m);
      }
      if (cycle) continue;
      parent[rb] = ra;
      members[ra] = std::move(m);
      group_reach[ra] = std::move(r);
      merged = true;
    }
  }
  std::vector<Group> groups = collect(parent, claimed);
  repair_literal(e, groups);
  return groups;
}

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
    uint32_t key = (uint32_t{dbl[first]} << 8) | cls[first];
    auto [it, fresh] = joined.emplace(key, out.size());
    if (fresh) {
      out.push_back(std::move(g));
    } else {
      Group& into = out[it->second];
      into.insert(into.end(), g.begin(), g.end());
    }
  }
  for (const auto& [key, pos] : joined) std::sort(out[pos].begin(), out[pos].end());
  std::stable_sort(out.begin(), out.end(),
                   [](const Group& a, const Group& b) { return a.front() < b.front(); });
  groups = std::move(out);
}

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

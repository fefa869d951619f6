/*
 * Merges claimed nodes along candidate edges, using one bit per node to see whether a merge would
 * close a cycle. reach_sets first records what each node leads to; merge_by_bitsets then keeps a
 * member set and a reach set at each union-find root and sweeps the candidates until a sweep
 * changes nothing. The node reach sets stay fixed throughout, while the group sets grow with each
 * merge.
 */
#include "ep/partition_steps.h"

namespace korvane_ep::ep {

namespace {

using Bits = std::vector<uint64_t>;

void set(Bits& b, size_t i) { b[i / 64] |= uint64_t{1} << (i % 64); }
bool test(const Bits& b, size_t i) { return (b[i / 64] >> (i % 64)) & 1; }
void or_into(Bits& into, const Bits& from) {
  for (size_t w = 0; w < into.size(); ++w) into[w] |= from[w];
}
bool intersects(const Bits& a, const Bits& b) {
  for (size_t w = 0; w < a.size(); ++w) {
    if (a[w] & b[w]) return true;
  }
  return false;
}

// Per node, the nodes reached from it, accumulated against `order`.
std::vector<Bits> reach_sets(const NodeEdges& e, const std::vector<size_t>& order, size_t words) {
  std::vector<Bits> reach(e.size(), Bits(words, 0));
  // Walking backwards means that in a topological order each successor's set is complete before u
  // takes it over.
  for (size_t i = order.size(); i-- > 0;) {
    size_t u = order[i];
    for (size_t s : e.succ[u]) {
      set(reach[u], s);
      or_into(reach[u], reach[s]);
    }
  }
  return reach;
}

}  // namespace

// Reachability bitsets over every node (n^2 bits): merging is refused when a
// node outside the merged group is reached from it and reaches back into it.
std::vector<Group> merge_by_bitsets(const NodeEdges& e, const std::vector<size_t>& order,
                                    const CandidateEdges& candidates,
                                    const std::vector<uint8_t>& claimed) {
  size_t n = e.size();
  size_t words = (n + 63) / 64;
  std::vector<Bits> reach = reach_sets(e, order, words);
  std::vector<size_t> parent(n);
  std::vector<Bits> members(n), group_reach(n);
  for (size_t k = 0; k < n; ++k) {
    parent[k] = k;
    if (!claimed[k]) continue;
    members[k].assign(words, 0);
    set(members[k], k);
    group_reach[k] = reach[k];
  }
  bool merged = !candidates.empty();
  while (merged) {
    merged = false;
    // A refusal is not final: with edges a->b, a->x and x->b, the pair a,b is refused while x is
    // outside and passes once x has joined a.
    for (auto [a, b] : candidates) {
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
      // Only root entries are read from here on, so the sets left at rb may go stale.
      parent[rb] = ra;
      members[ra] = std::move(m);
      group_reach[ra] = std::move(r);
      merged = true;
    }
  }
  return collect(parent, claimed);
}

}  // namespace korvane_ep::ep

#include <algorithm>

#include "ep/partition_steps.h"

namespace korvane_ep::ep {

namespace {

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

std::vector<Group> merge_by_paths(const NodeEdges& e, const std::vector<size_t>& order,
                                  const CandidateEdges& candidates,
                                  const std::vector<uint8_t>& claimed) {
  Clusterer c(e, order);
  for (size_t k = 0; k < e.size(); ++k) {
    if (claimed[k]) c.seed(k);
  }
  bool merged = !candidates.empty();
  while (merged) {
    merged = false;
    for (auto [a, b] : candidates) merged |= c.try_merge(a, b);
  }
  return collect(c.parent(), claimed);
}

}  // namespace korvane_ep::ep

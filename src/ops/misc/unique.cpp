// Unique without an axis: the distinct values of the flattened input, grouped
// on the host after one evaluation.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <unordered_map>

#include "engine/context.h"
#include "engine/plan.h"
#include "ops/misc/misc.h"
#include "registry/claim_io.h"
#include "registry/node_view.h"

namespace korvane_ep::misc {

namespace {

// One reason shared by all the declines in unique_claim, whichever condition failed.
constexpr const char* kDecline =
    "Unique: data-dependent output shape with no MLX primitive — stays on CPU";

// One group per distinct value, in first-occurrence order.
template <typename T>
struct Groups {
  // values, first and counts run in parallel, one entry per group, while inverse has one entry per
  // input element.
  std::vector<T> values;
  // Position of the group's first element in the flattened input. It is 32-bit, so unique_op
  // limits the input size before grouping.
  std::vector<int32_t> first;
  std::vector<int64_t> counts;
  std::vector<int64_t> inverse;  // per element: its group
};

// Groups elements by key(value): the value itself for integers, the bit
// pattern for floats, so that equal NaNs meet.
template <typename T, typename Key, typename KeyFn>
Groups<T> group_by(const T* data, size_t n, KeyFn key) {
  Groups<T> g;
  g.inverse.resize(n);
  std::unordered_map<Key, size_t> index;
  for (size_t i = 0; i < n; ++i) {
    // The size passed here is the number a new group will get, since its value is pushed only
    // afterwards. For 7, 3, 7 the values are {7, 3}, first is {0, 1}, counts are {2, 1} and
    // inverse is {0, 1, 0}.
    auto [it, fresh] = index.try_emplace(key(data[i]), g.values.size());
    if (fresh) {
      g.values.push_back(data[i]);
      g.first.push_back(static_cast<int32_t>(i));
      g.counts.push_back(0);
    }
    g.inverse[i] = static_cast<int64_t>(it->second);
    ++g.counts[it->second];
  }
  return g;
}

// Integers that compare equal have one representation, so the value serves as its own key.
template <typename T>
Groups<T> unique_groups(const T* data, size_t n) {
  return group_by<T, T>(data, n, [](T v) { return v; });
}

Groups<float> unique_groups_f32(const float* data, size_t n) {
  return group_by<float, uint32_t>(data, n, [](float v) {
    // -0.0 equals +0.0: one group, as ONNX Runtime's CPU kernel forms it.
    if (v == 0.0f) return uint32_t{0};
    // Other values are told apart by their exact bits. NaNs with different bit patterns therefore
    // form separate groups.
    uint32_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    return bits;
  });
}

// Orders the groups (by value when sorted, keeping first-occurrence order
// among equal-comparing values; NaN groups last) and renumbers the inverse
// indices to match.
template <typename T>
void finalize_groups(Groups<T>& g, bool sorted) {
  size_t count = g.values.size();
  // Sorts group numbers and not the values themselves, so that one permutation can be applied to
  // all the parallel vectors.
  std::vector<size_t> order(count);
  std::iota(order.begin(), order.end(), size_t{0});
  if (sorted) {
    auto nan = [](T v) {
      if constexpr (std::is_floating_point_v<T>) return std::isnan(v);
      return false;
    };
    // A strict weak order even with NaNs, which plain < is not.
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
      T va = g.values[a];
      T vb = g.values[b];
      // If only a is NaN it does not come first, and if only b is NaN then a does. Two NaNs
      // compare as equivalent, so the stable sort leaves them in order of appearance.
      if (nan(va) || nan(vb)) return !nan(va);
      return va < vb;
    });
  }
  // position is the inverse of order and maps an old group number to its new place. Sorting values
  // {7, 3} gives order {1, 0} and position {1, 0}, so an inverse of {0, 1, 0} becomes {1, 0, 1}.
  std::vector<int64_t> position(count);
  Groups<T> out;
  out.inverse = std::move(g.inverse);
  for (size_t k = 0; k < count; ++k) {
    position[order[k]] = static_cast<int64_t>(k);
    out.values.push_back(g.values[order[k]]);
    out.first.push_back(g.first[order[k]]);
    out.counts.push_back(g.counts[order[k]]);
  }
  for (int64_t& v : out.inverse) v = position[static_cast<size_t>(v)];
  g = std::move(out);
}

// Output 0 is taken from the input array at the first-occurrence positions, so the values keep
// their dtype and bits. The groups must already be in final order, because all four outputs rely
// on the same numbering.
template <typename T>
Status bind_groups(TranslationContext& ctx, const NodeDesc& node, const mx::array& flat,
                   Groups<T>& g) {
  auto count = static_cast<int32_t>(g.values.size());
  auto n = static_cast<int32_t>(g.inverse.size());
  mx::array y = flat;
  // An empty input has no groups, so an empty array is bound without gathering anything.
  if (count == 0) {
    KORVANE_ASSIGN(y, ctx.zeros({0}, flat.dtype()));
  } else {
    KORVANE_ASSIGN(auto idx, ctx.from_host(g.first.data(), {count}, mx::int32));
    KORVANE_ASSIGN(y, ctx.emit([&](const mx::Stream& s) { return mx::take(flat, idx, s); }));
  }
  KORVANE_TRY(ctx.bind_output(node, 0, y));
  // Outputs 1 to 3 are optional and are bound only if the node has them. The positions are widened
  // here because these outputs are int64.
  if (node.has_output(1)) {
    std::vector<int64_t> first(g.first.begin(), g.first.end());
    KORVANE_ASSIGN(auto a, ctx.from_host_i64(first, {count}));
    KORVANE_TRY(ctx.bind_output(node, 1, a));
  }
  if (node.has_output(2)) {
    KORVANE_ASSIGN(auto a, ctx.from_host_i64(g.inverse, {n}));
    KORVANE_TRY(ctx.bind_output(node, 2, a));
  }
  if (node.has_output(3)) {
    KORVANE_ASSIGN(auto a, ctx.from_host_i64(g.counts, {count}));
    KORVANE_TRY(ctx.bind_output(node, 3, a));
  }
  return success();
}

// Runs the typed part: group, order, then bind. T must be the actual element type of ev, since its
// buffer is read as T.
template <typename T, typename GroupFn>
Status unique_of(TranslationContext& ctx, const NodeDesc& node, const mx::array& ev, bool sorted,
                 GroupFn group) {
  // An empty array gives a null pointer, which the grouping loop never reads because n is 0.
  const T* data = ev.size() > 0 ? ev.data<T>() : nullptr;
  Groups<T> g = group(data, ev.size());
  finalize_groups(g, sorted);
  // The first-occurrence positions refer to the flattened input, so the values have to be gathered
  // from a flat array too.
  KORVANE_ASSIGN(auto flat, ctx.reshape(ev, {static_cast<int32_t>(ev.size())}));
  return bind_groups(ctx, node, flat, g);
}

}  // namespace

ClaimDecision unique_claim(const NodeView& node) {
  if (auto d = io_count_decline(node, {1, 1, 1, 4}, FixedText{kDecline})) return *d;
  // With an axis the op would have to compare whole slices, while the grouping here works on
  // single elements.
  if (node.has_attr("axis")) return ClaimDecision::decline(kDecline);
  auto x = node.input_info(0);
  if (!x || !x->has_shape || x->shape.empty()) return ClaimDecision::decline(kDecline);
  int32_t t = x->elem_type;
  // These are the three element types that unique_op has a branch for.
  if (t != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT && !is_int_index(t)) {
    return ClaimDecision::decline(kDecline);
  }
  return ClaimDecision::claim();
}

Status unique_op(TranslationContext& ctx, const NodeDesc& node) {
  KORVANE_ASSIGN(auto x, ctx.input(node, 0));
  // The grouping reads the elements through a plain pointer in order, so the array must be
  // evaluated and laid out contiguously first.
  KORVANE_ASSIGN(auto ev, ctx.contiguous_eval(x));
  // First-occurrence indices are taken as int32.
  if (ev.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
    return fail(
        fmt::format("MLX: Unique input of {} elements exceeds the int32 index range", ev.size()));
  }
  bool sorted = node.int_attr("sorted", 1) != 0;
  if (ev.dtype() == mx::int32) {
    return unique_of<int32_t>(ctx, node, ev, sorted, unique_groups<int32_t>);
  }
  if (ev.dtype() == mx::int64) {
    return unique_of<int64_t>(ctx, node, ev, sorted, unique_groups<int64_t>);
  }
  if (ev.dtype() == mx::float32) {
    return unique_of<float>(ctx, node, ev, sorted, unique_groups_f32);
  }
  return fail("MLX: Unique unsupported dtype");
}

}  // namespace korvane_ep::misc

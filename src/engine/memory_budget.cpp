/*
 * Derives a byte budget from the host's limits and measures pending MLX graphs against it, without
 * evaluating anything. All byte arithmetic saturates at the "no limit" value instead of wrapping,
 * so an overflowing size compares as too large. The sizer works in two passes that share its entry
 * list and id index: the walk records arrays in evaluation order with their use counts, then the
 * peak pass replays that list on a copy of the counts. The walk must therefore come first, and the
 * roots given to the peak pass should be among those walked.
 */
#include "engine/memory_budget.h"
#include "lib/int_range.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <string_view>

#include <fmt/format.h>

#include <mlx/primitives.h>

#include "lib/host_memory.h"
#include "lib/switches.h"
#include "logging/logger.h"

namespace korvane_ep {
namespace {

constexpr uint64_t kNoLimit = std::numeric_limits<uint64_t>::max();


// MLX primitives whose output shares its input's buffer.
bool is_view(const mx::array& a) {
  static constexpr const char* kViews[] = {"Broadcast", "BroadcastAxes", "Slice",
                                           "Split",     "Transpose",     "ExpandDims",
                                           "Squeeze",   "AsStrided",     "StopGradient"};
  const char* name = a.primitive().name();
  return std::any_of(std::begin(kViews), std::end(kViews),
                     [&](const char* v) { return std::strcmp(v, name) == 0; });
}

uint64_t bytes_of(const mx::array& a) {
  return array_bytes(std::vector<int64_t>(a.shape().begin(), a.shape().end()), a.itemsize());
}

}  // namespace

uint64_t MemoryRoom::least() const {
  return std::min({physical, cgroup, address_space, data_segment});
}

MemoryRoom MemoryRoom::now() {
  // Physical memory and the cgroup limit are read once per process; the other two figures shrink
  // as the process maps memory and are read again on every call.
  static const uint64_t physical = physical_memory().value_or(kNoLimit);
  static const uint64_t cgroup = cgroup_memory_limit().value_or(kNoLimit);
  return {physical, cgroup, address_space_room().value_or(kNoLimit),
          data_segment_room().value_or(kNoLimit)};
}

uint64_t default_memory_budget(const MemoryRoom& room) { return room.least() / 2; }

uint64_t capped_memory_budget(uint64_t asked, const MemoryRoom& room) {
  return std::min(asked, room.least());
}

uint64_t memory_budget() {
  MemoryRoom room = MemoryRoom::now();
  auto asked = env_decimal_u64(kMemoryBudgetSwitch, "a positive decimal number of bytes", 1);
  if (!asked) return default_memory_budget(room);
  uint64_t budget = capped_memory_budget(*asked, room);
  static std::atomic<bool> told{false};
  // The exchange runs only when the budget was really capped, so an uncapped call does not use up
  // the single warning.
  if (budget < *asked && !told.exchange(true)) {
    logging::warn("{}={} is more than the process can map now; the budget is {}",
                  kMemoryBudgetSwitch, *asked, byte_text(budget));
  }
  return budget;
}

uint64_t array_bytes(const std::vector<int64_t>& dims, uint64_t item_size) {
  uint64_t n = item_size;
  for (int64_t d : dims) {
    if (d <= 0) return 0;
    uint64_t ud = static_cast<uint64_t>(d);
    // Dividing first detects overflow before the multiplication could wrap. With width 4 and dims
    // [2, 3], n goes 4, 8, 24.
    if (n > kNoLimit / ud) return kNoLimit;
    n *= ud;
  }
  return n;
}

std::string byte_text(uint64_t bytes) {
  if (bytes < (1ull << 20)) return fmt::format("{} bytes", bytes);
  if (bytes < (1ull << 30)) {
    return fmt::format("{} bytes ({:.1f} MiB)", bytes, static_cast<double>(bytes) / (1ull << 20));
  }
  return fmt::format("{} bytes ({:.1f} GiB)", bytes, static_cast<double>(bytes) / (1ull << 30));
}

uint64_t PendingSizer::add(const std::vector<mx::array>& roots, const void* tag) {
  // Marks an array that is on the stack but has no position in order_ yet.
  constexpr uint32_t kWalking = std::numeric_limits<uint32_t>::max();
  // Materialised arrays hold their buffers already; placeholders of a
  // compiled trace are its inputs.
  auto pending = [](const mx::array& a) { return a.has_primitive() && !a.is_available(); };
  // True only on the first meeting of a pending array. Siblings are outputs of the same primitive,
  // so they are marked along with it and the primitive is walked once.
  auto visit = [&](const mx::array& a) {
    if (!pending(a) || !index_.emplace(a.id(), kWalking).second) return false;
    for (const mx::array& s : a.siblings()) index_.emplace(s.id(), kWalking);
    return true;
  };
  struct Frame {
    mx::array array;
    size_t next;
  };
  // An explicit stack keeps a very deep graph from exhausting the call stack.
  std::vector<Frame> stack;
  uint64_t total = 0;
  for (const mx::array& root : roots) {
    if (visit(root)) stack.push_back({root, 0});
    while (!stack.empty()) {
      Frame& top = stack.back();
      const auto& inputs = top.array.inputs();
      if (top.next < inputs.size()) {
        const mx::array& in = inputs[top.next++];
        // The push may move the frames and invalidate top, so the loop restarts and fetches it
        // again.
        if (visit(in)) stack.push_back({in, 0});
        continue;
      }
      // Every input is walked: the array follows them in the order.
      mx::array a = std::move(top.array);
      stack.pop_back();
      bool view = is_view(a);
      uint64_t bytes = 0;
      if (!view) {
        bytes = bytes_of(a);
        largest_ = std::max(largest_, bytes);
        for (const mx::array& s : a.siblings()) {
          largest_ = std::max(largest_, bytes_of(s));
          bytes = saturating_add(bytes, bytes_of(s));
        }
      }
      total = saturating_add(total, bytes);
      auto at = static_cast<uint32_t>(order_.size());
      for (const mx::array& in : a.inputs()) {
        auto it = index_.find(in.id());
        // Counted once per occurrence: an array used twice by one consumer gets two uses, matching
        // the two releases in peak().
        if (it != index_.end() && it->second != kWalking) ++order_[it->second].consumers;
      }
      // The position replaces the walking mark, and siblings map to the same entry because their
      // bytes are summed in it.
      index_[a.id()] = at;
      for (const mx::array& s : a.siblings()) index_[s.id()] = at;
      order_.push_back(Entry{std::move(a), bytes, view, 0, tag});
    }
  }
  return total;
}

PendingSizer::Peak PendingSizer::peak(const std::vector<mx::array>& roots, uint64_t budget) const {
  // The counts are copied, so the walk stays intact and peak() can run again with other roots.
  std::vector<uint32_t> left(order_.size());
  for (size_t i = 0; i < order_.size(); ++i) left[i] = order_[i].consumers;
  // Roots are never released: one more use that no entry consumes.
  for (const mx::array& r : roots) {
    if (auto it = index_.find(r.id()); it != index_.end() && it->second < left.size()) {
      ++left[it->second];
    }
  }
  Peak peak;
  uint64_t live = 0;
  bool saturated = false;
  std::vector<uint32_t> freed;
  // One use of entry i is over; at its last, its bytes go, and a view's
  // source loses the use the view held.
  auto use_done = [&](uint32_t i) {
    if (--left[i] != 0) return;
    freed.push_back(i);
    while (!freed.empty()) {
      const Entry& e = order_[freed.back()];
      freed.pop_back();
      // After saturation the true live figure is unknown, so nothing is subtracted and it stays at
      // the maximum.
      if (!saturated) live -= e.bytes;
      if (!e.view) continue;
      for (const mx::array& in : e.array.inputs()) {
        auto it = index_.find(in.id());
        if (it != index_.end() && --left[it->second] == 0) freed.push_back(it->second);
      }
    }
  };
  for (uint32_t i = 0; i < order_.size(); ++i) {
    const Entry& e = order_[i];
    if (saturated || e.bytes > kNoLimit - live) {
      saturated = true;
      live = kNoLimit;
    } else {
      live += e.bytes;
    }
    if (live > peak.bytes) {
      // The old peak is still within the budget only at the first crossing, so later, higher peaks
      // do not overwrite the tag.
      if (live > budget && peak.bytes <= budget) peak.crossing = e.tag;
      peak.bytes = live;
    }
    // Inputs are released after the output was added, since both exist while the kernel runs. A
    // view skips this and keeps its source until it is itself released.
    if (!e.view) {
      for (const mx::array& in : e.array.inputs()) {
        if (auto it = index_.find(in.id()); it != index_.end()) use_done(it->second);
      }
    }
    // Produced and used by nothing: released at once.
    if (left[i] == 0) {
      // The added use lets use_done bring the count back to zero instead of wrapping below it.
      ++left[i];
      use_done(i);
    }
  }
  return peak;
}

void PendingSizer::forget() {
  // Cleared together, because the index holds positions in order_.
  index_.clear();
  order_.clear();
  largest_ = 0;
}

uint64_t peak_bytes(const std::vector<mx::array>& roots) {
  PendingSizer sizer;
  sizer.add(roots);
  return sizer.peak(roots).bytes;
}

Result<std::vector<int32_t>> admit_extents(const std::vector<int64_t>& dims, uint64_t item_size,
                                           const std::string& what) {
  std::vector<int32_t> out;
  out.reserve(dims.size());
  for (int64_t d : dims) {
    // Checked before the narrowing cast, which would otherwise change the value; 0 is accepted as
    // an empty dimension.
    if (d < 0 || d > std::numeric_limits<int32_t>::max()) {
      return fail(fmt::format("MLX: {} of dims [{}] has a dimension outside MLX's range [0, {}]",
                              what, fmt::join(dims, ", "), std::numeric_limits<int32_t>::max()));
    }
    out.push_back(static_cast<int32_t>(d));
  }
  KORVANE_TRY(require_within_budget(dims, item_size, what));
  return out;
}

Status require_within_budget(const std::vector<int64_t>& dims, uint64_t item_size,
                             const std::string& what) {
  uint64_t bytes = array_bytes(dims, item_size);
  uint64_t budget = memory_budget();
  if (bytes <= budget) return success();
  return fail(fmt::format(
      "MLX: {} of dims [{}] needs more memory than the budget allows ({}, "
      "over {}; {})",
      what, fmt::join(dims, ", "), byte_text(bytes), byte_text(budget), kMemoryBudgetSwitch));
}

Status require_buffer(const mx::array& a, const std::string& what) {
  // An empty array may legitimately have no data, so its pointer is not looked at.
  if (a.size() == 0 || a.data<uint8_t>() != nullptr) return success();
  return fail(fmt::format("MLX: {} has no buffer: MLX could not allocate its {}", what,
                          byte_text(a.nbytes())));
}

Result<int64_t> finite_extent(double v, const std::string& what) {
  // NaN fails the finite test; the range test comes before the cast because converting an
  // out-of-range double is undefined. Fractions are cut: 7.9 gives 7, while -0.5 fails.
  if (!std::isfinite(v) || v < 0 || v > static_cast<double>(std::numeric_limits<int32_t>::max())) {
    return fail(fmt::format("MLX: {} {} is not a finite size within [0, {}]", what, v,
                            std::numeric_limits<int32_t>::max()));
  }
  return static_cast<int64_t>(v);
}

}  // namespace korvane_ep

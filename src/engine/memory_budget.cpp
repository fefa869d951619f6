#include "engine/memory_budget.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <string_view>

#include <fmt/format.h>

#include <mlx/primitives.h>

#include "lib/switches.h"

namespace korvane_ep {
namespace {

constexpr uint64_t kNoLimit = std::numeric_limits<uint64_t>::max();

uint64_t saturating_add(uint64_t a, uint64_t b) { return a > kNoLimit - b ? kNoLimit : a + b; }

uint64_t physical_memory() {
  long pages = sysconf(_SC_PHYS_PAGES);
  long page = sysconf(_SC_PAGE_SIZE);
  if (pages <= 0 || page <= 0) return kNoLimit;
  return static_cast<uint64_t>(pages) * static_cast<uint64_t>(page);
}

// memory.max of the process's cgroup (v2); no limit when unreadable or "max".
uint64_t cgroup_limit() {
  std::ifstream groups("/proc/self/cgroup");
  std::string line;
  while (std::getline(groups, line)) {
    if (!line.starts_with("0::")) continue;
    std::ifstream max("/sys/fs/cgroup" + line.substr(3) + "/memory.max");
    std::string value;
    if (!(max >> value)) return kNoLimit;
    auto n = parse_decimal_u64(value);
    return n && *n > 0 ? *n : kNoLimit;
  }
  return kNoLimit;
}

// The address space the process may still map under RLIMIT_AS.
uint64_t address_space_room() {
  rlimit lim{};
  if (getrlimit(RLIMIT_AS, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return kNoLimit;
  uint64_t used_pages = 0;
  std::ifstream statm("/proc/self/statm");
  if (!(statm >> used_pages)) return kNoLimit;
  uint64_t used = used_pages * static_cast<uint64_t>(sysconf(_SC_PAGE_SIZE));
  uint64_t limit = static_cast<uint64_t>(lim.rlim_cur);
  return limit > used ? limit - used : 0;
}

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

uint64_t default_memory_budget(uint64_t physical, uint64_t cgroup, uint64_t room) {
  return std::min({physical, cgroup, room}) / 2;
}

uint64_t memory_budget() {
  if (auto set = env_decimal_u64(kMemoryBudgetSwitch); set && *set > 0) return *set;
  static const uint64_t physical = physical_memory();
  static const uint64_t cgroup = cgroup_limit();
  return default_memory_budget(physical, cgroup, address_space_room());
}

uint64_t array_bytes(const std::vector<int64_t>& dims, uint64_t item_size) {
  uint64_t n = item_size;
  for (int64_t d : dims) {
    if (d <= 0) return 0;
    uint64_t ud = static_cast<uint64_t>(d);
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

uint64_t PendingSizer::add(const std::vector<mx::array>& roots) {
  uint64_t total = 0;
  stack_.assign(roots.begin(), roots.end());
  while (!stack_.empty()) {
    mx::array a = std::move(stack_.back());
    stack_.pop_back();
    if (!seen_.insert(a.id()).second) continue;
    // Materialised arrays hold their buffers already; placeholders of a
    // compiled trace are its inputs.
    if (!a.has_primitive() || a.is_available()) continue;
    bool view = is_view(a);
    if (!view) total = saturating_add(total, bytes_of(a));
    for (const mx::array& s : a.siblings()) {
      if (seen_.insert(s.id()).second && !view) total = saturating_add(total, bytes_of(s));
    }
    for (const mx::array& in : a.inputs()) stack_.push_back(in);
  }
  return total;
}

uint64_t pending_bytes(const std::vector<mx::array>& roots) { return PendingSizer{}.add(roots); }

Result<std::vector<int32_t>> admit_extents(const std::vector<int64_t>& dims, uint64_t item_size,
                                           const std::string& what) {
  std::vector<int32_t> out;
  out.reserve(dims.size());
  for (int64_t d : dims) {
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
  return fail(fmt::format("MLX: {} of dims [{}] needs more memory than the budget allows ({}, "
                          "over {}; {})",
                          what, fmt::join(dims, ", "), byte_text(bytes), byte_text(budget),
                          kMemoryBudgetSwitch));
}

Result<int64_t> finite_extent(double v, const std::string& what) {
  if (!std::isfinite(v) || v < 0 || v > static_cast<double>(std::numeric_limits<int32_t>::max())) {
    return fail(fmt::format("MLX: {} {} is not a finite size within [0, {}]", what, v,
                            std::numeric_limits<int32_t>::max()));
  }
  return static_cast<int64_t>(v);
}

}  // namespace korvane_ep

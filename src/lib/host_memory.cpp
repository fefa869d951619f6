/*
 * Answers memory questions from the operating system: physical size from sysconf, the cgroup v2
 * cap from the file system, and the room under two resource limits as soft limit minus current
 * use. Nothing is cached, so each call reads the present state.
 */
#include "lib/host_memory.h"

#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "lib/switches.h"

namespace korvane_ep {
namespace {

uint64_t page_size() {
  long page = sysconf(_SC_PAGE_SIZE);
  return page > 0 ? static_cast<uint64_t>(page) : 4096;
}

// The soft limit of resource, or none when it is unlimited.
std::optional<uint64_t> soft_limit(int resource) {
  rlimit lim{};
  if (getrlimit(resource, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return std::nullopt;
  return static_cast<uint64_t>(lim.rlim_cur);
}

// Held at 0: use can exceed a limit lowered after the memory was mapped, and the unsigned
// difference would wrap to a huge room.
uint64_t room_under(uint64_t limit, uint64_t used) { return limit > used ? limit - used : 0; }

// "VmData:   1234 kB" of /proc/self/status: what RLIMIT_DATA counts.
std::optional<uint64_t> data_segment_used() {
  std::ifstream status("/proc/self/status");
  std::string key;
  uint64_t kib = 0;
  while (status >> key) {
    // The file counts in KiB: 1234 kB becomes 1234 << 10 = 1263616 bytes.
    if (key == "VmData:") return status >> kib ? std::optional<uint64_t>(kib << 10) : std::nullopt;
    // Drops the rest of the line so that the next word read is again a key.
    status.ignore(1 << 12, '\n');
  }
  return std::nullopt;
}

}  // namespace

std::optional<uint64_t> physical_memory() {
  long pages = sysconf(_SC_PHYS_PAGES);
  if (pages <= 0) return std::nullopt;
  return static_cast<uint64_t>(pages) * page_size();
}

std::optional<uint64_t> cgroup_memory_limit() {
  std::ifstream groups("/proc/self/cgroup");
  std::string line;
  while (std::getline(groups, line)) {
    if (!line.starts_with("0::")) continue;
    // The entry "0::/user.slice" leads to /sys/fs/cgroup/user.slice/memory.max.
    std::ifstream max("/sys/fs/cgroup" + line.substr(3) + "/memory.max");
    std::string value;
    if (!(max >> value)) return std::nullopt;
    auto n = parse_decimal_u64(value);  // "max": no limit
    return n && *n > 0 ? n : std::nullopt;
  }
  return std::nullopt;
}

std::optional<uint64_t> address_space_room() {
  auto limit = soft_limit(RLIMIT_AS);
  if (!limit) return std::nullopt;
  // The first field of statm is the total mapped size, counted in pages.
  uint64_t pages = 0;
  std::ifstream statm("/proc/self/statm");
  if (!(statm >> pages)) return std::nullopt;
  return room_under(*limit, pages * page_size());
}

std::optional<uint64_t> data_segment_room() {
  auto limit = soft_limit(RLIMIT_DATA);
  if (!limit) return std::nullopt;
  auto used = data_segment_used();
  if (!used) return std::nullopt;
  return room_under(*limit, *used);
}

}  // namespace korvane_ep

// How much memory the machine has and how much more the process may map
// under its limits. None: no such limit, or it cannot be read.
#pragma once

#include <cstdint>
#include <optional>

namespace korvane_ep {

// The machine's physical memory.
std::optional<uint64_t> physical_memory();

// memory.max of the process's cgroup (v2).
std::optional<uint64_t> cgroup_memory_limit();

// What the process may still map under RLIMIT_AS (its whole address space).
std::optional<uint64_t> address_space_room();

// What the process may still map under RLIMIT_DATA (its private writable
// mappings, where the heap and MLX's buffers live).
std::optional<uint64_t> data_segment_room();

}  // namespace korvane_ep

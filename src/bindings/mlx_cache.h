// MLX's buffer cache: freed buffers MLX keeps for reuse instead of returning
// them to the system.
#pragma once

#include <cstdint>
#include <optional>

namespace korvane_ep::mlx_cache {

// Without the switch the cache may keep a sixteenth of physical memory, at
// least kMinBytes and at most kMaxBytes. Below the working set of a call every
// large buffer is a fresh mapping whose pages fault in on each call: Add over
// 1e7 floats spent 78% of its time there with a 32 MB cache.
inline constexpr uint64_t kMinBytes = uint64_t{256} << 20;
inline constexpr uint64_t kMaxBytes = uint64_t{4} << 30;

// KORVANE_EP_MLX_CACHE_MB: the limit in MiB (0: no cache); unset, empty or
// not a decimal number: the default above.
inline constexpr const char* kSwitch = "KORVANE_EP_MLX_CACHE_MB";

// The limit for a machine with physical_bytes of memory and the switch's text.
uint64_t cache_limit(uint64_t physical_bytes, std::optional<uint64_t> switch_mib);

// Sets MLX's cache limit once per process from the switch and this machine's
// memory.
void configure();

}  // namespace korvane_ep::mlx_cache

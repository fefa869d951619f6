// Timestamps and per-thread lane ids of trace events.
#pragma once

#include <chrono>
#include <cstdint>

namespace quillet {

using Instant = std::chrono::steady_clock::time_point;

// Whole microseconds of a duration (negative durations read as 0).
uint64_t whole_micros(std::chrono::steady_clock::duration d);

// Every timestamp is CLOCK_MONOTONIC in microseconds since the clock's own
// origin, so events of different contexts and the provider's counter
// samples share one time base.
struct TraceClock {
  // Current timestamp; 0 when the clock cannot be read.
  static uint64_t now_micros();
  // Timestamp of a past instant: now minus the time elapsed since it,
  // 0 when the elapsed time exceeds now.
  static uint64_t micros_at(Instant start);
};

// This thread's lane id: 0 for the first thread that asks, then 1, 2, ...
uint64_t thread_lane_id();

}  // namespace quillet

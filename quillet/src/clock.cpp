/*
 * Reads the monotonic clock as saturating microseconds and numbers threads from a shared counter,
 * each thread keeping its number in thread-local storage.
 */
#include "quillet/clock.h"

#include <time.h>

#include <atomic>
#include <limits>

namespace quillet {
namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// Compares against kMax - b because a + b could already have wrapped.
uint64_t saturating_add(uint64_t a, uint64_t b) { return a > kMax - b ? kMax : a + b; }

uint64_t saturating_mul(uint64_t a, uint64_t b) { return b != 0 && a > kMax / b ? kMax : a * b; }

std::atomic<uint64_t> NEXT{0};

}  // namespace

uint64_t whole_micros(std::chrono::steady_clock::duration d) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  return us < 0 ? 0 : static_cast<uint64_t>(us);
}

uint64_t TraceClock::now_micros() {
  timespec ts{};
  if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) return 0;
  uint64_t secs = static_cast<uint64_t>(ts.tv_sec);
  return saturating_add(saturating_mul(secs, 1000000), static_cast<uint64_t>(ts.tv_nsec) / 1000);
}

uint64_t TraceClock::micros_at(Instant start) {
  // With 300 us elapsed and a clock at 1000, the result is 700.
  uint64_t elapsed = whole_micros(std::chrono::steady_clock::now() - start);
  uint64_t now = now_micros();
  return elapsed > now ? 0 : now - elapsed;
}

uint64_t thread_lane_id() {
  // Runs once per thread; relaxed order suffices because only the uniqueness of the number
  // matters.
  thread_local uint64_t LANE = NEXT.fetch_add(1, std::memory_order_relaxed);
  return LANE;
}

}  // namespace quillet

// Range tests and saturating sums over the 64-bit integers that model bytes
// and sizes arrive in.
#pragma once

#include <cstdint>
#include <limits>

namespace korvane_ep {

// Within int32's range.
constexpr bool fits_i32(int64_t v) {
  return v >= std::numeric_limits<int32_t>::min() && v <= std::numeric_limits<int32_t>::max();
}

// Within [0, INT32_MAX]: an MLX extent.
constexpr bool fits_i32_extent(int64_t v) {
  return v >= 0 && v <= std::numeric_limits<int32_t>::max();
}

// a + b, held at the type's end instead of overflowing.
inline int64_t saturating_add(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r)) {
    return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return r;
}

inline uint64_t saturating_add(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max()
                                                      : a + b;
}

}  // namespace korvane_ep

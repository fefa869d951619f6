// What the tests of the provider's CPU kernels share: an array's values,
// seeded random arrays, and a kernel's results serially and over pools.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <vector>

#include "fake_pool.h"

namespace korvane_test {

inline std::vector<float> values(const korvane_ep::mx::array& a) {
  korvane_ep::mx::array c = korvane_ep::mx::contiguous(a);
  korvane_ep::mx::eval(c);
  return std::vector<float>(c.data<float>(), c.data<float>() + c.size());
}

inline korvane_ep::mx::array uniform(const korvane_ep::mx::Shape& shape, uint64_t seed) {
  namespace mx = korvane_ep::mx;
  return mx::random::uniform(-1.0f, 1.0f, shape, mx::float32, mx::random::key(seed));
}

// `make` serially, then under pools of 1, 2 and 4 threads: every result is
// `want` within tol * (1 + |want|), and the pool is entered exactly when
// `parallel` and it has more than one thread. The serial result when `want`
// is empty.
inline void expect_pool_results(const std::function<std::vector<float>()>& make, bool parallel,
                                float tol, std::vector<float> want = {}) {
  std::vector<float> serial = make();
  if (want.empty()) want = serial;
  for (size_t threads : {0, 1, 2, 4}) {
    SCOPED_TRACE(threads);
    std::vector<float> got;
    size_t calls = 0;
    if (threads == 0) {
      got = serial;
    } else {
      FakePool pool(threads);
      got = make();
      calls = pool.calls();
    }
    EXPECT_EQ(calls > 0, parallel && threads > 1);
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      ASSERT_NEAR(got[i], want[i], tol * (1.0f + std::abs(want[i]))) << "at " << i;
    }
  }
}

}  // namespace korvane_test

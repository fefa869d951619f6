// The provider's rotate-half rotary kernel against the same rotation in MLX's
// own operations: heads in place and gathered, rows below and above a task's
// share, serially and over pools of 1, 2 and 4 threads.
#include <gtest/gtest.h>

#include <vector>

#include "kernel_checks.h"
#include "ops/kernels/rope.h"

using namespace korvane_ep;
using korvane_test::uniform;
using korvane_test::values;

namespace {

// x * cos + [-x[h:], x[:h]] * sin.
mx::array reference(const mx::array& x, const mx::array& cos, const mx::array& sin,
                    const mx::Stream& s) {
  const int d = x.shape(-1), h = d / 2;
  mx::Shape lo(x.ndim(), 0), mid = x.shape(), hi = x.shape();
  mid.back() = h;
  mx::Shape start_hi(x.ndim(), 0);
  start_hi.back() = h;
  const mx::array x1 = mx::slice(x, lo, mid, s), x2 = mx::slice(x, start_hi, hi, s);
  const mx::array rotated = mx::concatenate({mx::negative(x2, s), x1}, -1, s);
  return mx::add(mx::multiply(x, cos, s), mx::multiply(rotated, sin, s), s);
}

struct Case {
  mx::Shape x;     // [B, H, S, D] as the kernel sees it
  bool heads_view;  // x a transposed view of [B, S, H, D] (rows in place)
  bool gathered;    // x with D not unit-stride
  bool parallel;
};

TEST(RopeKernel, MatchesTheRotationInMlxOperations) {
  const std::vector<Case> cases = {
      {{1, 2, 3, 8}, false, false, false},  // below the grain
      {{1, 16, 64, 64}, true, false, true},  // prefill queries
      {{1, 4, 1, 64}, true, false, false},  // one decode row per head
      {{2, 4, 300, 32}, false, true, true},
      {{1, 8, 300, 16}, true, false, true},
  };
  const auto s = mx::default_stream(mx::Device::cpu);
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(i);
    const int b = c.x[0], h = c.x[1], n = c.x[2], d = c.x[3];
    mx::array x = uniform(c.x, 10 + i);
    if (c.heads_view) x = mx::transpose(uniform({b, n, h, d}, 10 + i), {0, 2, 1, 3}, s);
    if (c.gathered) x = mx::transpose(uniform({b, h, d, n}, 10 + i), {0, 1, 3, 2}, s);
    const mx::array cos = uniform({1, 1, n, d}, 20 + i), sin = uniform({1, 1, n, d}, 30 + i);
    ASSERT_TRUE(kernels::rope_serves(x, cos, sin, s));
    const std::vector<float> want = values(reference(x, cos, sin, s));
    korvane_test::expect_pool_results(
        [&] { return values(kernels::rope_rotate_half(x, cos, sin, s)); }, c.parallel, 1e-6f, want);
  }
}

TEST(RopeKernel, ServesRowsSharedByTheLeadingAxesOnly) {
  const auto s = mx::default_stream(mx::Device::cpu);
  const mx::array x = mx::zeros({2, 4, 5, 8}), rows = mx::zeros({1, 1, 5, 8});
  EXPECT_TRUE(kernels::rope_serves(x, rows, rows, s));
  EXPECT_TRUE(kernels::rope_serves(x, mx::zeros({5, 8}), mx::zeros({5, 8}), s));
  EXPECT_FALSE(kernels::rope_serves(x, mx::zeros({2, 1, 5, 8}), mx::zeros({2, 1, 5, 8}), s));
  EXPECT_FALSE(kernels::rope_serves(mx::zeros({2, 4, 5, 7}), mx::zeros({5, 7}), mx::zeros({5, 7}), s));
  EXPECT_FALSE(kernels::rope_serves(x, rows, mx::zeros({1, 1, 5, 4}), s));
  EXPECT_FALSE(kernels::rope_serves(mx::zeros({2, 4, 5, 8}, mx::float16), rows, rows, s));
  EXPECT_THROW(kernels::rope_rotate_half(x, rows, mx::zeros({5, 4}), s), std::invalid_argument);
}

}  // namespace

// The provider's key/value cache write against the same rows put together by
// MLX's slice and concatenate: past rows kept, new rows written in, the tail
// kept or zeroed, operands in place and gathered, serially and on the pool.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kernel_checks.h"
#include "ops/kernels/kv_write.h"

using namespace korvane_ep;
using korvane_test::uniform;
using korvane_test::values;

namespace {

struct Case {
  int b, h, p, s, d, start, len;
  bool keep_tail, transposed_fresh, parallel;
};

// The expected present from MLX's own operations.
mx::array reference(const mx::array& past, const mx::array& fresh, const Case& c,
                    const mx::Stream& st) {
  std::vector<mx::array> parts;
  if (c.start > 0) parts.push_back(mx::slice(past, {0, 0, 0, 0}, {c.b, c.h, c.start, c.d}, st));
  parts.push_back(fresh);
  int end = c.start + c.s;
  if (c.keep_tail && end < c.p) {
    parts.push_back(mx::slice(past, {0, 0, end, 0}, {c.b, c.h, c.p, c.d}, st));
    end = c.p;
  }
  if (end < c.len) parts.push_back(mx::zeros({c.b, c.h, c.len - end, c.d}, mx::float32, st));
  return mx::concatenate(parts, 2, st);
}

TEST(KvWriteKernel, MatchesSlicesAndConcatenationSeriallyAndOnThePool) {
  const std::vector<Case> cases = {
      {1, 2, 8, 3, 4, 0, 8, true, false, false},  // below the grain
      {1, 4, 1088, 64, 64, 0, 1088, true, true, true},  // a first prompt into a long buffer
      {1, 4, 1088, 64, 64, 100, 1088, true, true, true},  // after a past
      {2, 4, 64, 64, 64, 0, 1088, false, true, true},  // exact past, zeros up to the length
      {1, 2, 40, 7, 16, 33, 40, false, false, false},  // the new rows end the buffer
      {2, 3, 500, 20, 32, 480, 500, true, false, true},
  };
  const auto st = mx::default_stream(mx::Device::cpu);
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(i);
    const mx::array past = uniform({c.b, c.h, c.p, c.d}, 10 + i);
    const mx::array fresh =
        c.transposed_fresh
            ? mx::transpose(uniform({c.b, c.s, c.h, c.d}, 20 + i), {0, 2, 1, 3}, st)
            : mx::transpose(uniform({c.b, c.h, c.d, c.s}, 20 + i), {0, 1, 3, 2}, st);
    ASSERT_TRUE(kernels::kv_write_serves(past, fresh, c.start, c.len, st));
    const std::vector<float> want = values(reference(past, fresh, c, st));
    korvane_test::expect_pool_results(
        [&] { return values(kernels::kv_write(past, fresh, c.start, c.len, c.keep_tail, st)); },
        c.parallel, 0.0f, want);
  }
}

TEST(KvWriteKernel, ServesOnlyRowsThatFit) {
  const auto st = mx::default_stream(mx::Device::cpu);
  const mx::array past = mx::zeros({1, 2, 10, 4}), fresh = mx::zeros({1, 2, 3, 4});
  EXPECT_TRUE(kernels::kv_write_serves(past, fresh, 7, 10, st));
  EXPECT_FALSE(kernels::kv_write_serves(past, fresh, 8, 10, st));  // past the length
  EXPECT_FALSE(kernels::kv_write_serves(past, fresh, 11, 20, st));  // past the buffer
  EXPECT_FALSE(kernels::kv_write_serves(past, fresh, -1, 10, st));
  EXPECT_FALSE(kernels::kv_write_serves(past, mx::zeros({1, 3, 3, 4}), 0, 10, st));
  EXPECT_FALSE(kernels::kv_write_serves(past, mx::zeros({1, 2, 3, 4}, mx::float16), 0, 10, st));
  EXPECT_THROW(kernels::kv_write(past, fresh, 8, 10, true, st), std::invalid_argument);
}

}  // namespace

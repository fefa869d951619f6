#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <stdexcept>
#include <vector>

#include "kernel_checks.h"
#include "ops/kernels/gemv.h"

namespace korvane_ep::kernels {
namespace {

std::vector<float> random_values(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  std::vector<float> v(n);
  for (auto& x : v) x = unit(rng);
  return v;
}

mx::array from(const std::vector<float>& v, mx::Shape shape) {
  return mx::array(v.begin(), std::move(shape), mx::float32);
}

// Each layout of the weight, as stored and as a transposed view, one row
// (sgemv over tiles, N past several tiles and not a multiple of one) and
// three (sgemm), against MLX's own matmul.
TEST(VectorProduct, MatchesMatmulForEveryWeightLayout) {
  const int32_t k = 37, n = 3 * kGemvMinColumns + 5;
  auto kn = from(random_values(k * n, 1), {k, n});
  auto nk = from(random_values(n * k, 2), {n, k});
  const auto cpu = mx::default_stream(mx::Device::cpu);
  struct Case {
    const char* label;
    mx::array w;
    bool rows_are_outputs;
    mx::array as_kn;
  };
  auto t = [&](const mx::array& a) { return mx::transpose(a, cpu); };
  const Case cases[] = {
      {"[K, N]", kn, false, kn},
      {"[N, K]", nk, true, t(nk)},
      {"[K, N] view of [N, K]", t(nk), false, t(nk)},
      {"[N, K] view of [K, N]", t(kn), true, kn},
  };
  for (int32_t m : {1, 3}) {
    auto x = from(random_values(m * k, 3 + m), {m, k});
    for (const Case& c : cases) {
      auto got = vector_product(x, c.w, c.rows_are_outputs, cpu);
      auto want = mx::matmul(x, c.as_kn, cpu);
      ASSERT_EQ(got.shape(), want.shape()) << c.label;
      EXPECT_TRUE(mx::allclose(got, want, 1e-5, 1e-5, false, cpu).item<bool>()) << c.label << ", M " << m;
    }
  }
}

struct RowsCase {
  int32_t m, k, n;
  bool parallel;  // the columns span at least two tasks' worth
};

// Several rows over tiles of output columns, serially and under pools of 1,
// 2 and 4 threads, against MLX's matmul, with the weight stored [K, N] and as [N, K] rows; column counts below a task's
// share, at whole column blocks and with a ragged last block.
TEST(VectorProduct, RowsOverColumnTilesMatchTheSerialProduct) {
  const std::vector<RowsCase> cases = {
      {2, 64, 48, false},     // one tile
      {64, 256, 100, false},  // under two tasks' worth of columns
      {64, 256, 128, true},   // exactly two
      {64, 256, 197, true},   // a ragged last block
      {5, 1024, 4096, true},
      {64, 1024, 1000, true},
  };
  const auto cpu = mx::default_stream(mx::Device::cpu);
  for (const RowsCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.m) + "x" + std::to_string(c.k) + "x" + std::to_string(c.n));
    auto x = from(random_values(static_cast<size_t>(c.m) * c.k, 7), {c.m, c.k});
    auto kn = from(random_values(static_cast<size_t>(c.k) * c.n, 8), {c.k, c.n});
    auto nk = mx::contiguous(mx::transpose(kn, cpu), false, cpu);
    const std::vector<float> want = korvane_test::values(mx::matmul(x, kn, cpu));
    for (bool rows : {false, true}) {
      SCOPED_TRACE(rows ? "[N, K]" : "[K, N]");
      const mx::array& w = rows ? nk : kn;
      korvane_test::expect_pool_results(
          [&] { return korvane_test::values(vector_product(x, w, rows, cpu)); }, c.parallel, 1e-4f,
          want);
    }
  }
}

TEST(VectorProduct, RejectsOperandsThatDoNotFit) {
  const auto cpu = mx::default_stream(mx::Device::cpu);
  auto x = mx::ones({1, 4});
  EXPECT_THROW(vector_product(x, mx::ones({5, 3}), false, cpu), std::invalid_argument);
  EXPECT_THROW(vector_product(x, mx::ones({3, 5}), true, cpu), std::invalid_argument);
  EXPECT_THROW(vector_product(mx::ones({1, 4}, mx::float16), mx::ones({4, 3}), false, cpu),
               std::invalid_argument);
}

}  // namespace
}  // namespace korvane_ep::kernels

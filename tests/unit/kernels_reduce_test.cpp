// The provider's sum and mean kernel against a float64 reference over a table
// of shapes and axes, its layouts and types, and a sum past 2^24 terms.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "ops/kernels/reduce.h"

using namespace korvane_ep;

namespace {

std::vector<float> eval_values(const mx::array& a) {
  mx::array c = mx::contiguous(mx::astype(a, mx::float32));
  mx::eval(c);
  return std::vector<float>(c.data<float>(), c.data<float>() + c.size());
}

// Sum over axes of a row-major array, in float64, in row-major order of the
// kept axes.
std::vector<double> reference(const std::vector<float>& x, const mx::Shape& shape,
                              const std::vector<int>& axes) {
  const int nd = static_cast<int>(shape.size());
  std::vector<int64_t> kept_stride(nd, 0);
  int64_t out_n = 1;
  for (int d = nd - 1; d >= 0; --d) {
    if (std::find(axes.begin(), axes.end(), d) == axes.end()) {
      kept_stride[d] = out_n;
      out_n *= shape[d];
    }
  }
  std::vector<double> out(static_cast<size_t>(out_n), 0.0);
  std::vector<int64_t> idx(nd, 0);
  for (size_t i = 0; i < x.size(); ++i) {
    int64_t o = 0;
    for (int d = 0; d < nd; ++d) o += idx[d] * kept_stride[d];
    out[o] += x[i];
    for (int d = nd - 1; d >= 0; --d) {
      if (++idx[d] < shape[d]) break;
      idx[d] = 0;
    }
  }
  return out;
}

std::vector<float> values(size_t n) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = std::sin(0.37 * static_cast<double>(i)) + 0.25f;
  return v;
}

struct Case {
  mx::Shape shape;
  std::vector<int> axes;
};

// Rows shorter and longer than one block, strided columns wider than one
// block, runs of reduced axes split by kept ones, axes of extent 1.
const Case kCases[] = {
    {{7}, {0}},
    {{3, 20000}, {1}},
    {{20000, 3}, {0}},
    {{5, 600, 1100}, {1}},
    {{4, 6, 5, 7}, {0, 2}},
    {{4, 6, 5, 7}, {1, 3}},
    {{4, 6, 5, 7}, {3, 0, 1}},
    {{2, 1, 9}, {1}},
    {{2, 3, 4}, {0, 1, 2}},
};

TEST(ReduceKernel, SumsAndMeansMatchAFloat64ReferenceOverShapesAndAxes) {
  const auto s = mx::default_stream(mx::Device::cpu);
  for (const Case& c : kCases) {
    size_t n = 1;
    for (int v : c.shape) n *= static_cast<size_t>(v);
    const std::vector<float> in = values(n);
    const mx::array x(in.data(), c.shape);
    std::vector<int> sorted = c.axes;
    std::sort(sorted.begin(), sorted.end());
    const std::vector<double> want = reference(in, c.shape, sorted);
    double count = 1;
    for (int a : c.axes) count *= c.shape[a];
    const std::vector<float> got = eval_values(kernels::sum(x, c.axes, false, s));
    const std::vector<float> avg = eval_values(kernels::mean(x, c.axes, false, s));
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
      SCOPED_TRACE(::testing::Message() << "case " << (&c - kCases) << ", output " << i);
      EXPECT_NEAR(got[i], want[i], 1e-6 * count);
      EXPECT_NEAR(avg[i], want[i] / count, 1e-6);
    }
  }
}

TEST(ReduceKernel, KeepsDimsReadsStridedInputAndHalfTypes) {
  const auto s = mx::default_stream(mx::Device::cpu);
  const mx::array base = mx::reshape(mx::arange(0.0f, 24.0f, 1.0f), {2, 3, 4});
  const mx::array kept = kernels::sum(base, {-1}, true, s);
  EXPECT_EQ(kept.shape(), (mx::Shape{2, 3, 1}));
  EXPECT_EQ(eval_values(kept), (std::vector<float>{6, 22, 38, 54, 70, 86}));
  // A transposed view and a strided slice are read through their strides.
  const mx::array t = mx::transpose(base, {2, 0, 1});  // [4, 2, 3]
  EXPECT_EQ(eval_values(kernels::sum(t, {0}, false, s)), (std::vector<float>{6, 22, 38, 54, 70, 86}));
  const mx::array sl = mx::slice(base, {0, 0, 0}, {2, 3, 4}, {1, 2, 2});  // [2, 2, 2]
  EXPECT_EQ(eval_values(kernels::sum(sl, {1, 2}, false, s)), (std::vector<float>{20, 68}));
  // Half types accumulate in float32: 4096 ones in float16, 70000 ones in
  // bfloat16 (whose own steps are 256 apart up there) average to one.
  const mx::array h = mx::ones({4096}, mx::float16);
  EXPECT_EQ(kernels::sum(h, {0}, false, s).dtype(), mx::float16);
  EXPECT_EQ(eval_values(kernels::sum(h, {0}, false, s)), std::vector<float>{4096});
  const mx::array b = mx::ones({70000}, mx::bfloat16);
  EXPECT_EQ(eval_values(kernels::mean(b, {0}, false, s)), std::vector<float>{1});
  // Other types and a device stream keep MLX's operations.
  EXPECT_EQ(kernels::sum(mx::ones({3}, mx::int32), {0}, false, s).dtype(), mx::int32);
  EXPECT_THROW(kernels::sum_over(kernels::SumKind::sum, base, {1, -2}, false, s),
               std::invalid_argument);
}

TEST(ReduceKernel, SumPastTwoToThe24TermsStaysExact) {
  const auto s = mx::default_stream(mx::Device::cpu);
  const int n = 1 << 25;
  const mx::array ones = mx::ones({n}, mx::float32);
  EXPECT_EQ(eval_values(kernels::sum(ones, {0}, false, s)), std::vector<float>{float(n)});
  const mx::array cols = mx::ones({n / 4, 4}, mx::float32);
  EXPECT_EQ(eval_values(kernels::sum(cols, {0}, false, s)), std::vector<float>(4, float(n / 4)));
  const mx::array tenth = mx::full({n}, 0.1f);
  EXPECT_NEAR(eval_values(kernels::mean(tenth, {0}, false, s))[0], 0.1, 1e-7);
  // log(n) for n zeros, and a uniform softmax row of n.
  EXPECT_NEAR(eval_values(kernels::logsumexp(mx::zeros({n}), {0}, false, s))[0], std::log(n), 1e-5);
  EXPECT_NEAR(eval_values(kernels::softmax(mx::zeros({n}), 0, s))[7], 1.0 / n, 1e-6 / n);
}

}  // namespace

// The depthwise and pool kernels in either input layout: channels-first
// memory computed in planes against the channels-last path, the pools against
// a direct loop, and the layout each result keeps.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "kernel_checks.h"
#include "ops/kernels/depthwise.h"
#include "ops/kernels/pool.h"

using namespace korvane_ep;
using korvane_test::expect_pool_results;
using korvane_test::uniform;
using korvane_test::values;

namespace {

const auto kCpu = mx::default_stream(mx::Device::cpu);



// Equal within tol, a NaN matching only a NaN and an infinity only itself.
void expect_same(const std::vector<float>& got, const std::vector<float>& want, float tol) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    if (std::isnan(want[i]) || std::isinf(want[i])) {
      ASSERT_TRUE(std::isnan(want[i]) ? std::isnan(got[i]) : got[i] == want[i])
          << "at " << i << ": " << got[i] << " vs " << want[i];
      continue;
    }
    ASSERT_NEAR(got[i], want[i], tol * (1.0f + std::abs(want[i]))) << "at " << i;
  }
}

// ---- Depthwise -----------------------------------------------------------------

struct PlaneCase {
  mx::Shape x;  // channels-first [N, C, (H,) W]
  int32_t m;  // output channels
  kernels::DepthwiseWindow win;
};

mx::array to_last(const mx::array& a) {
  return a.ndim() == 3 ? mx::transpose(a, {0, 2, 1}) : mx::transpose(a, {0, 2, 3, 1});
}

TEST(DepthwisePlanes, ChannelsFirstInputMatchesTheChannelsLastPath) {
  const kernels::DepthwiseWindow k3{.kh = 3, .kw = 3, .top = 1, .left = 1, .bottom = 1, .right = 1};
  kernels::DepthwiseWindow k3s2 = k3;
  k3s2.sh = k3s2.sw = 2;
  const kernels::DepthwiseWindow k5{.kh = 5, .kw = 5, .top = 2, .left = 2, .bottom = 2, .right = 2};
  const kernels::DepthwiseWindow dilated{
      .kh = 3, .kw = 3, .sw = 3, .dh = 2, .dw = 2, .top = 0, .left = 3, .bottom = 2, .right = 1};
  const kernels::DepthwiseWindow wide_pads{
      .kh = 2, .kw = 2, .top = 3, .left = 3, .bottom = 3, .right = 3};
  const kernels::DepthwiseWindow one_d{.kw = 5, .sw = 2, .left = 2, .right = 1};
  const std::vector<PlaneCase> cases = {
      {{1, 8, 28, 28}, 8, k3},  // vector columns and a tail
      {{2, 5, 17, 41}, 5, k3s2},  // stride 2: even-element loads, odd width
      {{1, 3, 15, 33}, 3, k3s2},
      {{1, 4, 20, 19}, 4, k5},
      {{1, 6, 13, 50}, 12, dilated},  // multiplier 2, stride 3 columns
      {{1, 2, 3, 3}, 2, wide_pads},  // rows and columns wholly in the pads
      {{1, 1, 9, 30}, 3, k3},  // one input channel
      {{2, 7, 45}, 7, one_d},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    const PlaneCase& c = cases[i];
    const mx::array xf = uniform(c.x, 70 + i);
    const bool two = c.x.size() == 4;
    const mx::array w = uniform(two ? mx::Shape{c.win.kh, c.win.kw, c.m}
                                         : mx::Shape{c.win.kw, c.m},
                                     80 + i);
    const mx::array planes = kernels::depthwise_conv(to_last(xf), w, c.win, kCpu);
    const mx::array pixels = kernels::depthwise_conv(mx::contiguous(to_last(xf)), w, c.win, kCpu);
    mx::eval(planes, pixels);
    expect_same(values(planes), values(pixels), 1e-5f);
    // Channels-first memory: the channels-first view of the result is dense.
    const mx::array back =
        two ? mx::transpose(planes, {0, 3, 1, 2}) : mx::transpose(planes, {0, 2, 1});
    EXPECT_TRUE(back.flags().row_contiguous);
    // One channel: channels-last memory is channels-first too.
    EXPECT_EQ(pixels.flags().row_contiguous, c.x[1] > 1);
  }
}

// ---- Pools ---------------------------------------------------------------------

struct PoolCase {
  mx::Shape x;  // [N, C, H, W]
  kernels::PoolWindow win;
};

// The pools by their definition over row-major channels-first x.
std::vector<float> direct_pool(kernels::PoolKind kind, const std::vector<float>& x,
                               const mx::Shape& s, const kernels::PoolWindow& w) {
  const int64_t n = s[0], c = s[1], h = s[2], wd = s[3];
  const int64_t oh = (h + w.top + w.bottom - w.kh) / w.sh + 1;
  const int64_t ow = (wd + w.left + w.right - w.kw) / w.sw + 1;
  std::vector<float> y;
  for (int64_t p = 0; p < n * c; ++p) {
    for (int64_t oy = 0; oy < oh; ++oy) {
      for (int64_t ox = 0; ox < ow; ++ox) {
        float acc = kind == kernels::PoolKind::max ? -std::numeric_limits<float>::infinity() : 0;
        bool nan = false;
        int64_t inside = 0;
        for (int64_t i = 0; i < w.kh; ++i) {
          for (int64_t j = 0; j < w.kw; ++j) {
            const int64_t iy = oy * w.sh - w.top + i, ix = ox * w.sw - w.left + j;
            if (iy < 0 || iy >= h || ix < 0 || ix >= wd) continue;
            const float v = x[(p * h + iy) * wd + ix];
            ++inside;
            nan = nan || std::isnan(v);
            acc = kind == kernels::PoolKind::max ? std::max(acc, v) : acc + v;
          }
        }
        if (kind == kernels::PoolKind::average) acc /= static_cast<float>(inside);
        if (kind == kernels::PoolKind::average_with_pads) acc /= static_cast<float>(w.kh * w.kw);
        y.push_back(nan ? std::numeric_limits<float>::quiet_NaN() : acc);
      }
    }
  }
  return y;
}

// x's values in three layouts: row-major, channels-last memory and a view
// with H and W swapped in memory (gathered by the kernel).
std::vector<mx::array> layouts(const mx::array& x) {
  const mx::array last = mx::transpose(mx::contiguous(mx::transpose(x, {0, 2, 3, 1})), {0, 3, 1, 2});
  const mx::array swapped =
      mx::transpose(mx::contiguous(mx::transpose(x, {0, 1, 3, 2})), {0, 1, 3, 2});
  return {x, last, swapped};
}

const std::vector<PoolCase>& pool_cases() {
  static const std::vector<PoolCase> cases = {
      {{1, 3, 7, 6}, {.kh = 3, .kw = 3, .top = 1, .left = 1, .bottom = 1, .right = 1}},
      {{2, 10, 21, 37}, {.kh = 3, .kw = 3, .sh = 2, .sw = 2, .top = 1, .left = 1, .bottom = 1,
                         .right = 1}},  // stride-2 columns past a vector, 10 channels
      {{1, 16, 20, 40}, {.kh = 2, .kw = 2, .sh = 2, .sw = 2}},
      {{1, 4, 9, 30}, {.kh = 3, .kw = 2, .sw = 1, .top = 2, .left = 1, .bottom = 0, .right = 1}},
      {{1, 2, 3, 3}, {.kh = 2, .kw = 2, .top = 3, .left = 3, .bottom = 3, .right = 3}},  // windows in the pads
      {{2, 9, 7, 7}, {.kh = 7, .kw = 7}},  // a whole plane
      {{1, 5, 1, 33}, {.kh = 1, .kw = 33}},  // a whole one-row plane
  };
  return cases;
}

TEST(PoolKernel, MatchesTheDefinitionInEveryLayout) {
  const kernels::PoolKind kinds[] = {kernels::PoolKind::max, kernels::PoolKind::average,
                                     kernels::PoolKind::average_with_pads};
  for (size_t i = 0; i < pool_cases().size(); ++i) {
    const PoolCase& c = pool_cases()[i];
    std::vector<float> xv = values(uniform(c.x, 90 + i));
    // NaNs at lanes of the vector steps and of their tails.
    for (size_t at : {size_t{5}, size_t{17}, xv.size() - 2}) {
      if (at < xv.size()) xv[at] = std::numeric_limits<float>::quiet_NaN();
    }
    const mx::array x(xv.begin(), c.x, mx::float32);
    for (kernels::PoolKind kind : kinds) {
      const std::vector<float> want = direct_pool(kind, xv, c.x, c.win);
      const std::vector<mx::array> xs = layouts(x);
      for (size_t l = 0; l < xs.size(); ++l) {
        SCOPED_TRACE(testing::Message() << "case " << i << ", kind " << static_cast<int>(kind)
                                        << ", layout " << l);
        const mx::array y = kernels::pool2d(kind, xs[l], c.win, kCpu);
        mx::eval(y);
        expect_same(values(y), want, 1e-5f);
        // Channels-last in, channels-last out; row-major otherwise.
        const bool last = l == 1 && c.x[1] > 1 && y.shape(2) * y.shape(3) > 1;
        EXPECT_EQ(y.flags().row_contiguous, !last);
        if (last) EXPECT_TRUE(mx::transpose(y, {0, 2, 3, 1}).flags().row_contiguous);
      }
    }
  }
}

TEST(PoolKernel, RejectsWhatItCannotCompute) {
  const kernels::PoolWindow k3{.kh = 3, .kw = 3};
  EXPECT_THROW(kernels::pool2d(kernels::PoolKind::max, mx::zeros({1, 1, 2, 5}), k3, kCpu),
               std::invalid_argument)
      << "window larger than the padded input";
  EXPECT_THROW(kernels::pool2d(kernels::PoolKind::max, mx::zeros({1, 4, 4}), k3, kCpu),
               std::invalid_argument);
  EXPECT_THROW(
      kernels::pool2d(kernels::PoolKind::max, mx::zeros({1, 1, 4, 4}, mx::float16), k3, kCpu),
      std::invalid_argument);
  EXPECT_THROW(kernels::pool2d(kernels::PoolKind::average, mx::zeros({1, 1, 4, 4}),
                               {.kh = 3, .kw = 3, .sh = 0}, kCpu),
               std::invalid_argument);
  const int32_t huge = 1 << 29;
  EXPECT_THROW(kernels::pool2d(kernels::PoolKind::max, mx::zeros({1, 2, 4, 4}),
                               {.top = huge, .left = huge, .bottom = huge, .right = huge}, kCpu),
               std::invalid_argument)
      << "an output byte count past 2^63";
}

}  // namespace

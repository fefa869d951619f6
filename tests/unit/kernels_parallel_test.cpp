// The provider's CPU kernels spread over a pool give their serial results:
// shapes below, at and above their grains, pools of one thread and several.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "fake_pool.h"
#include "ops/kernels/conv_gemm.h"
#include "ops/kernels/depthwise.h"
#include "ops/kernels/qgemm.h"
#include "ops/kernels/unary.h"

using namespace korvane_ep;
using korvane_test::FakePool;

namespace {

mx::array random_array(const mx::Shape& shape, uint64_t seed) {
  return mx::random::uniform(-1.0f, 1.0f, shape, mx::float32, mx::random::key(seed));
}

std::vector<float> values(const mx::array& a) {
  mx::array c = mx::contiguous(a);
  mx::eval(c);
  return std::vector<float>(c.data<float>(), c.data<float>() + c.size());
}

// `make` evaluated serially, then under pools of 1, 2 and 4 threads; the pool
// is entered whenever `parallel` says the shape spans more than two grains.
void expect_serial_results(const std::function<std::vector<float>()>& make, bool parallel,
                           float tol) {
  const std::vector<float> want = make();
  for (size_t threads : {1, 2, 4}) {
    SCOPED_TRACE(threads);
    std::vector<float> got;
    size_t calls = 0;
    {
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

struct ConvCase {
  mx::Shape x, w;  // [N, H, W, C], [M, kh, kw, C]
  kernels::DepthwiseWindow win;
  bool parallel;
};

TEST(ParallelKernels, ConvolutionByTiles) {
  kernels::DepthwiseWindow pad1{.top = 1, .left = 1, .bottom = 1, .right = 1};
  kernels::DepthwiseWindow stride2{.sh = 2, .sw = 2, .top = 3, .left = 3, .bottom = 3, .right = 3};
  kernels::DepthwiseWindow dilated{.dh = 2, .dw = 2, .top = 2, .left = 2, .bottom = 2, .right = 2};
  const std::vector<ConvCase> cases = {
      {{1, 4, 4, 8}, {8, 3, 3, 8}, pad1, false},  // below the grain
      {{1, 32, 32, 64}, {64, 1, 1, 64}, {}, true},  // pointwise
      {{2, 24, 24, 16}, {32, 3, 3, 16}, pad1, true},  // tiles across the batch
      {{1, 80, 80, 3}, {16, 7, 7, 3}, stride2, true},  // three-channel runs
      {{1, 64, 64, 5}, {24, 3, 3, 5}, dilated, true},
  };
  const auto s = mx::default_stream(mx::Device::cpu);
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    const ConvCase& c = cases[i];
    const mx::array x = random_array(c.x, 10 + i), w = random_array(c.w, 20 + i);
    expect_serial_results([&] { return values(kernels::conv2d_gemm(x, w, c.win, s)); },
                          c.parallel, 1e-5f);
  }
}

TEST(ParallelKernels, ConvolutionMatchesMlxOnFewChannels) {
  // The masked copies of runs shorter than a vector, inside and at the pads.
  const auto s = mx::default_stream(mx::Device::cpu);
  for (int c : {1, 3, 5, 8, 11}) {
    SCOPED_TRACE(c);
    const mx::array x = random_array({1, 9, 9, c}, 30 + c), w = random_array({4, 3, 3, c}, 40 + c);
    kernels::DepthwiseWindow win{.top = 1, .left = 1, .bottom = 1, .right = 1};
    const std::vector<float> got = values(kernels::conv2d_gemm(x, w, win, s));
    const std::vector<float> want = values(mx::conv2d(x, w, {1, 1}, {1, 1}));
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) ASSERT_NEAR(got[i], want[i], 1e-4f) << i;
  }
}

struct DepthwiseCase {
  mx::Shape x, w;  // [N, H, W, C], [kh, kw, M]
  kernels::DepthwiseWindow win;
  bool parallel;
};

TEST(ParallelKernels, DepthwiseByRowsAndChannelBlocks) {
  kernels::DepthwiseWindow k3{.kh = 3, .kw = 3, .top = 1, .left = 1, .bottom = 1, .right = 1};
  kernels::DepthwiseWindow k3s2 = k3;
  k3s2.sh = k3s2.sw = 2;
  const std::vector<DepthwiseCase> cases = {
      {{1, 4, 4, 8}, {3, 3, 8}, k3, false},
      {{1, 56, 56, 32}, {3, 3, 32}, k3, true},  // many rows
      {{1, 2, 600, 200}, {3, 3, 200}, k3s2, true},  // one output row: channel blocks
      {{1, 3, 400, 24}, {3, 3, 72}, k3, true},  // a channel multiplier of 3
  };
  const auto s = mx::default_stream(mx::Device::cpu);
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    const DepthwiseCase& c = cases[i];
    const mx::array x = random_array(c.x, 50 + i), w = random_array(c.w, 60 + i);
    expect_serial_results([&] { return values(kernels::depthwise_conv(x, w, c.win, s)); },
                          c.parallel, 0.0f);
  }
}

TEST(ParallelKernels, UnaryByElementRanges) {
  const auto s = mx::default_stream(mx::Device::cpu);
  for (int n : {1000, 65536, 65536 + 3, 1 << 20}) {
    SCOPED_TRACE(n);
    const mx::array x = mx::multiply(random_array({n}, 70 + n), mx::array(20.0f));
    for (auto kind : {kernels::UnaryKind::exp, kernels::UnaryKind::sigmoid}) {
      expect_serial_results([&] { return values(kernels::unary(kind, x, s)); }, n >= 65536,
                            0.0f);
    }
  }
}

struct QGemmCase {
  int64_t m, n, k, block, bits;
  bool parallel;
};

TEST(ParallelKernels, QuantizedProductByWeightRows) {
  const std::vector<QGemmCase> cases = {
      {1, 64, 256, 32, 4, false},  // below the grain
      {1, 3000, 512, 32, 4, true},  // dot products
      {3, 2001, 256, 64, 8, true},
      {64, 700, 512, 32, 4, true},  // tiles of weight rows, or dequantized tiles and sgemm
      {130, 301, 300, 32, 4, true},  // passes of activation panels, a partial tile
      {9, 40, 256, 32, 4, false},  // one task's worth of tiles
  };
  for (const QGemmCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.m) + "x" + std::to_string(c.n));
    kernels::QGemmShape g{.k = c.k, .n = c.n, .block = c.block, .bits = c.bits};
    g.row_bytes = g.min_row_bytes();
    std::mt19937 rng(static_cast<uint32_t>(c.n));
    std::uniform_int_distribution<int> byte(0, 255);
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
    std::vector<uint8_t> w(static_cast<size_t>(c.n * g.row_bytes));
    for (auto& v : w) v = static_cast<uint8_t>(byte(rng));
    std::vector<float> scales(static_cast<size_t>(c.n * g.nblocks())), x(c.m * c.k);
    for (auto& v : scales) v = 0.01f + 0.05f * std::abs(unit(rng));
    for (auto& v : x) v = unit(rng);
    for (kernels::Isa isa : {kernels::Isa::portable, kernels::Isa::avx512}) {
      SCOPED_TRACE(kernels::isa_name(isa));
      expect_serial_results([&] {
        std::vector<float> y(static_cast<size_t>(c.m * c.n));
        kernels::qgemm(g, x.data(), c.m, w.data(), scales.data(), nullptr, y.data(), isa);
        return y;
      }, c.parallel, 1e-5f);
    }
  }
}

}  // namespace

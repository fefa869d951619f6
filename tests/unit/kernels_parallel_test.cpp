// The provider's CPU kernels spread over a pool give their serial results:
// shapes below, at and above their grains, pools of one thread and several.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "fake_pool.h"
#include "ops/kernels/concat.h"
#include "ops/kernels/conv_gemm.h"
#include "ops/kernels/dense_order.h"
#include "kernel_checks.h"
#include "ops/kernels/depthwise.h"
#include "ops/kernels/elementwise.h"
#include "ops/kernels/pool.h"
#include "ops/kernels/qgemm.h"
#include "ops/kernels/resample.h"
#include "ops/kernels/unary.h"

using namespace korvane_ep;
using korvane_test::expect_pool_results;
using korvane_test::uniform;
using korvane_test::values;
using korvane_test::FakePool;

namespace {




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
      {{1, 20, 20, 32}, {96, 3, 3, 32}, pad1, true},  // channels by pixels, transposed
      {{1, 24, 24, 128}, {160, 1, 1, 128}, {}, true},
  };
  const auto s = mx::default_stream(mx::Device::cpu);
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    const ConvCase& c = cases[i];
    const mx::array x = uniform(c.x, 10 + i), w = uniform(c.w, 20 + i);
    expect_pool_results([&] { return values(kernels::conv2d_gemm(x, w, c.win, s)); },
                          c.parallel, 1e-5f);
  }
}

TEST(ParallelKernels, ConvolutionMatchesMlxOnFewChannels) {
  // The masked copies of runs shorter than a vector, inside and at the pads.
  const auto s = mx::default_stream(mx::Device::cpu);
  for (int c : {1, 3, 5, 8, 11}) {
    SCOPED_TRACE(c);
    const mx::array x = uniform({1, 9, 9, c}, 30 + c), w = uniform({4, 3, 3, c}, 40 + c);
    kernels::DepthwiseWindow win{.top = 1, .left = 1, .bottom = 1, .right = 1};
    const std::vector<float> got = values(kernels::conv2d_gemm(x, w, win, s));
    const std::vector<float> want = values(mx::conv2d(x, w, {1, 1}, {1, 1}));
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) ASSERT_NEAR(got[i], want[i], 1e-4f) << i;
  }
}

// A channels-last view of NCHW data [N, C, H, W] (the channel block
// [c0, c0 + c) of it when c > 0): the layout Conv hands the kernel.
mx::array planar_view(const mx::Shape& nchw, uint64_t seed, int c0 = 0, int c = 0) {
  mx::array x = mx::transpose(uniform(nchw, seed), {0, 2, 3, 1});
  if (c > 0) x = mx::slice(x, {0, 0, 0, c0}, {nchw[0], nchw[2], nchw[3], c0 + c});
  mx::eval(x);
  return x;
}

struct PlanarCase {
  mx::Shape x, w;  // [N, C, H, W] fed as its channels-last view, [M, kh, kw, C']
  kernels::DepthwiseWindow win;
  bool parallel;
  int c0 = 0, c = 0;  // a channel block of the view when c > 0
};

TEST(ParallelKernels, ConvolutionReadsChannelPlanesInPlace) {
  // Channel planes read in place (pointwise) or by row runs (im2col) give the
  // row-major copy's numbers plus the bias, serially and on pools.
  kernels::DepthwiseWindow pad1{.top = 1, .left = 1, .bottom = 1, .right = 1};
  kernels::DepthwiseWindow stride2{.sh = 2, .sw = 2, .top = 3, .left = 3, .bottom = 3, .right = 3};
  kernels::DepthwiseWindow dilated{.dh = 2, .dw = 2, .top = 2, .left = 2, .bottom = 2, .right = 2};
  kernels::DepthwiseWindow uneven{.sh = 1, .sw = 2, .top = 0, .left = 2, .bottom = 3, .right = 1};
  kernels::DepthwiseWindow all_pad{.top = 4, .left = 4, .bottom = 4, .right = 4};
  kernels::DepthwiseWindow stride2_1x1{.sh = 2, .sw = 2};
  const std::vector<PlanarCase> cases = {
      {{1, 64, 32, 32}, {64, 1, 1, 64}, {}, true},  // pointwise, in place
      {{1, 128, 64, 64}, {160, 1, 1, 128}, {}, true},  // in place, channels by pixels
      {{2, 64, 24, 24}, {64, 1, 1, 64}, {}, true},  // in place across the batch
      {{1, 8, 1, 40}, {4, 1, 1, 8}, {}, false},  // one row
      {{1, 16, 20, 20}, {8, 1, 1, 16}, stride2_1x1, false},  // strided 1x1 by im2col
      {{1, 4, 4, 4}, {8, 3, 3, 4}, pad1, false},  // below the grain
      {{1, 3, 80, 80}, {16, 3, 3, 3}, pad1, true},  // three planes
      {{2, 8, 32, 32}, {32, 3, 3, 8}, pad1, true},
      {{1, 5, 64, 64}, {24, 7, 7, 5}, stride2, true},
      {{1, 6, 48, 48}, {32, 3, 3, 6}, dilated, true},
      {{1, 16, 72, 72}, {128, 3, 3, 16}, pad1, true},  // tiles ending inside a row
      {{1, 3, 17, 19}, {8, 3, 5, 3}, uneven, false},
      {{1, 2, 5, 5}, {4, 3, 3, 2}, all_pad, false},  // rows and columns wholly in the pads
      {{1, 16, 32, 32}, {64, 1, 1, 8}, {}, false, 4, 8},  // a channel block, in place
      {{2, 16, 32, 32}, {64, 3, 3, 8}, pad1, true, 8, 8},  // a channel block by im2col
  };
  const auto s = mx::default_stream(mx::Device::cpu);
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    const PlanarCase& c = cases[i];
    const mx::array x = planar_view(c.x, 80 + i, c.c0, c.c);
    ASSERT_FALSE(x.flags().row_contiguous);
    const mx::array w = uniform(c.w, 90 + i), b = uniform({c.w[0]}, 100 + i);
    const mx::array dense = mx::contiguous(x);
    const std::vector<float> want = values(mx::add(kernels::conv2d_gemm(dense, w, c.win, s), b));
    const std::vector<float> got = values(kernels::conv2d_gemm(x, w, c.win, s, b));
    ASSERT_EQ(got.size(), want.size());
    for (size_t j = 0; j < got.size(); ++j) {
      ASSERT_NEAR(got[j], want[j], 1e-5f * (1.0f + std::abs(want[j]))) << "at " << j;
    }
    expect_pool_results([&] { return values(kernels::conv2d_gemm(x, w, c.win, s, b)); },
                          c.parallel, 1e-5f);
  }
}

TEST(ParallelKernels, ConvolutionGathersOtherLayouts) {
  // Neither row-major nor planes (H and W swapped): gathered, then computed.
  const auto s = mx::default_stream(mx::Device::cpu);
  const mx::array x = mx::transpose(uniform({1, 12, 10, 6}, 110), {0, 2, 1, 3});
  const mx::array w = uniform({8, 3, 3, 6}, 111);
  kernels::DepthwiseWindow pad1{.top = 1, .left = 1, .bottom = 1, .right = 1};
  const std::vector<float> got = values(kernels::conv2d_gemm(x, w, pad1, s));
  const std::vector<float> want = values(mx::conv2d(x, w, {1, 1}, {1, 1}));
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) ASSERT_NEAR(got[i], want[i], 1e-4f) << i;
}

TEST(ParallelKernels, ConvolutionWithLargeWeightsWritesChannelPlanes) {
  // Weights of 2^14 floats or more: y's channels-first view is dense and the
  // values are MLX's plus the bias, from row-major x, planar x (a widening
  // product by channel blocks on pools) and both im2col forms (64-channel
  // rows by tiles ending inside image rows), with planes ending at batch
  // ends, serially and on pools.
  kernels::DepthwiseWindow pad1{.top = 1, .left = 1, .bottom = 1, .right = 1};
  struct Case {
    mx::Shape x, w;  // [N, H, W, C] (NCHW data when planar), [M, kh, kw, C]
    kernels::DepthwiseWindow win;
    bool planar, parallel = true;
  };
  const std::vector<Case> cases = {
      {{2, 28, 20, 256}, {64, 1, 1, 256}, {}, false},  // pointwise, row-major x
      {{2, 20, 28, 64}, {256, 1, 1, 64}, {}, true},    // pointwise, planes read in place
      {{1, 30, 30, 96}, {203, 1, 1, 96}, {}, true},    // widening: uneven channel blocks
      {{2, 18, 22, 64}, {64, 3, 3, 64}, pad1, false},  // im2col rows
      {{2, 22, 18, 64}, {64, 3, 3, 64}, pad1, true},   // im2col of planes
      {{3, 1, 1, 128}, {128, 1, 1, 128}, {}, false, false},  // one pixel: planes are rows
  };
  const auto s = mx::default_stream(mx::Device::cpu);
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    const Case& c = cases[i];
    const mx::array x =
        c.planar ? planar_view({c.x[0], c.x[3], c.x[1], c.x[2]}, 120 + i) : uniform(c.x, 120 + i);
    const mx::array w = uniform(c.w, 130 + i), b = uniform({c.w[0]}, 140 + i);
    const int pad = c.win.top;
    const std::vector<float> want =
        values(mx::add(mx::conv2d(mx::contiguous(x), w, {1, 1}, {pad, pad}), b));
    mx::array y = kernels::conv2d_gemm(x, w, c.win, s, b);
    mx::eval(y);
    const int64_t oh = y.shape(1), ow = y.shape(2), m = y.shape(3);
    if (oh * ow > 1) EXPECT_EQ(y.strides(), (mx::Strides{m * oh * ow, ow, 1, oh * ow}));
    expect_pool_results([&] { return values(kernels::conv2d_gemm(x, w, c.win, s, b)); },
                        c.parallel, 1e-4f, want);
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
    const mx::array x = uniform(c.x, 50 + i), w = uniform(c.w, 60 + i);
    expect_pool_results([&] { return values(kernels::depthwise_conv(x, w, c.win, s)); },
                          c.parallel, 0.0f);
  }
}

TEST(ParallelKernels, DepthwiseOnChannelsFirstByPlanesAndRowBlocks) {
  kernels::DepthwiseWindow k3{.kh = 3, .kw = 3, .top = 1, .left = 1, .bottom = 1, .right = 1};
  const std::vector<DepthwiseCase> cases = {
      {{1, 8, 4, 4}, {3, 3, 8}, k3, false},  // [N, C, H, W]
      {{1, 64, 56, 56}, {3, 3, 64}, k3, true},  // many planes
      {{1, 2, 300, 300}, {3, 3, 2}, k3, true},  // two planes: row blocks
      {{1, 3, 100, 100}, {3, 3, 9}, k3, true},  // a channel multiplier of 3
  };
  const auto s = mx::default_stream(mx::Device::cpu);
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    const DepthwiseCase& c = cases[i];
    const mx::array x = mx::transpose(uniform(c.x, 150 + i), {0, 2, 3, 1});
    const mx::array w = uniform(c.w, 160 + i);
    expect_pool_results([&] { return values(kernels::depthwise_conv(x, w, c.win, s)); },
                          c.parallel, 0.0f);
  }
}

// The bias is the outputs' start: the sum plus the bias, in either input
// layout, serial below the grain and over the pool from twice it (3x3 taps
// over 16x16 channels-first planes: 56 planes a task).
TEST(ParallelKernels, DepthwiseStartsFromTheBias) {
  kernels::DepthwiseWindow k3{.kh = 3, .kw = 3, .top = 1, .left = 1, .bottom = 1, .right = 1};
  struct BiasCase {
    mx::Shape x, w;  // [N, C, H, W] fed as its channels-last view, or [N, H, W, C]; [kh, kw, M]
    bool channels_first, parallel;
  };
  const std::vector<BiasCase> cases = {
      {{1, 55, 16, 16}, {3, 3, 55}, true, false},  // below the grain
      {{1, 56, 16, 16}, {3, 3, 56}, true, false},  // one grain
      {{1, 112, 16, 16}, {3, 3, 112}, true, true},  // two
      {{1, 232, 28, 28}, {3, 3, 232}, true, true},
      {{1, 4, 100, 100}, {3, 3, 12}, true, true},  // a multiplier of 3, row blocks
      {{1, 16, 16, 56}, {3, 3, 56}, false, false},  // 16 rows of one grain
      {{2, 16, 16, 56}, {3, 3, 56}, false, true},
      {{1, 3, 400, 24}, {3, 3, 72}, false, true},  // a multiplier of 3, channel blocks
  };
  const auto s = mx::default_stream(mx::Device::cpu);
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    const BiasCase& c = cases[i];
    const mx::array x = c.channels_first ? mx::transpose(uniform(c.x, 170 + i), {0, 2, 3, 1})
                                         : uniform(c.x, 170 + i);
    const mx::array w = uniform(c.w, 180 + i), bias = uniform({c.w[2]}, 190 + i);
    const std::vector<float> want = values(kernels::depthwise_conv(x, w, k3, s) + bias);
    expect_pool_results([&] { return values(kernels::depthwise_conv(x, w, k3, s, bias)); },
                        c.parallel, 1e-5f, want);
  }
  EXPECT_THROW(kernels::depthwise_conv(uniform({1, 4, 4, 8}, 1), uniform({3, 3, 8}, 2), k3, s,
                                       uniform({4}, 3)),
               std::invalid_argument);
}

struct PoolCase {
  mx::Shape x;  // [N, C, H, W]
  kernels::PoolWindow win;
  bool channels_last, parallel;
};

TEST(ParallelKernels, PoolsByPlanesRowsAndChannelBlocks) {
  const kernels::PoolWindow k3s2{
      .kh = 3, .kw = 3, .sh = 2, .sw = 2, .top = 1, .left = 1, .bottom = 1, .right = 1};
  const kernels::PoolWindow whole{.kh = 28, .kw = 28};
  const std::vector<PoolCase> cases = {
      {{1, 3, 7, 6}, {.kh = 3, .kw = 3, .top = 1, .left = 1, .bottom = 1, .right = 1}, false,
       false},
      {{1, 32, 112, 112}, k3s2, false, true},  // planes
      {{1, 32, 112, 112}, k3s2, true, true},  // rows of pixels
      {{1, 256, 28, 28}, whole, false, true},  // whole planes
      {{1, 256, 28, 28}, whole, true, true},  // one pixel: channel blocks
  };
  const auto s = mx::default_stream(mx::Device::cpu);
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    const PoolCase& c = cases[i];
    mx::array x = uniform(c.x, 170 + i);
    if (c.channels_last) {
      x = mx::transpose(mx::contiguous(mx::transpose(x, {0, 2, 3, 1})), {0, 3, 1, 2});
    }
    for (auto kind : {kernels::PoolKind::max, kernels::PoolKind::average}) {
      expect_pool_results([&] { return values(kernels::pool2d(kind, x, c.win, s)); },
                            c.parallel, 0.0f);
    }
  }
}

TEST(ParallelKernels, UnaryByElementRanges) {
  const auto s = mx::default_stream(mx::Device::cpu);
  for (int n : {1000, 65536, 65536 + 3, 1 << 20}) {
    SCOPED_TRACE(n);
    const mx::array x = mx::multiply(uniform({n}, 70 + n), mx::array(20.0f));
    for (auto kind : {kernels::UnaryKind::exp, kernels::UnaryKind::sigmoid}) {
      expect_pool_results([&] { return values(kernels::unary(kind, x, s)); }, n >= 65536,
                            0.0f);
    }
  }
}

struct RowMajorCase {
  const char* what;
  std::function<mx::array()> view;
  bool parallel;
};

TEST(ParallelKernels, RowMajorCopyByLeadingBlocks) {
  const mx::array nhwc = uniform({1, 40, 40, 96}, 80);
  const mx::array wide = uniform({600, 600}, 81);
  const mx::array cube = uniform({40, 50, 60}, 82);
  const mx::array line = uniform({1, 300}, 83);
  const mx::array batch = uniform({2, 48, 48, 24}, 84);
  const mx::array odd = uniform({1, 37, 70, 53}, 85);
  const std::vector<RowMajorCase> cases = {
      {"channels-last to channels-first, below the grain",
       [&] { return mx::transpose(mx::slice(nhwc, {0, 0, 0, 0}, {1, 8, 8, 4}), {0, 3, 1, 2}); },
       false},
      {"at the grain",
       [&] { return mx::transpose(mx::slice(nhwc, {0, 0, 0, 0}, {1, 32, 32, 64}), {0, 3, 1, 2}); },
       false},
      {"96 channels", [&] { return mx::transpose(nhwc, {0, 3, 1, 2}); }, true},
      {"a batch of two", [&] { return mx::transpose(batch, {0, 3, 1, 2}); }, true},
      {"channels not a multiple of the block",
       [&] { return mx::transpose(odd, {0, 3, 1, 2}); }, true},
      {"every other column",
       [&] { return mx::slice(wide, {0, 0}, {600, 600}, {1, 2}); }, true},
      {"no unit-stride pair", [&] { return mx::transpose(cube, {2, 0, 1}); }, true},
      {"broadcast rows", [&] { return mx::broadcast_to(line, {400, 300}); }, true},
  };
  const auto s = mx::default_stream(mx::Device::cpu);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const mx::array v = c.view();
    const std::vector<float> want = values(v);
    expect_pool_results([&] { return values(kernels::row_major(v, s)); }, c.parallel, 0.0f);
    EXPECT_EQ(values(kernels::row_major(v, s)), want);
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
      expect_pool_results([&] {
        std::vector<float> y(static_cast<size_t>(c.m * c.n));
        kernels::qgemm(g, x.data(), c.m, w.data(), scales.data(), nullptr, y.data(), isa);
        return y;
      }, c.parallel, 1e-5f);
    }
  }
}

enum class Layout { row_major, channels_last, strided };

// Random float32 [N, C, ...] laid out as asked: channels-last is the
// channels-first view of [N, ..., C]; strided takes every other element of
// the last axis.
mx::array laid_out(const mx::Shape& shape, Layout layout, uint64_t seed) {
  mx::Shape wide = shape;
  if (layout == Layout::strided) wide.back() *= 2;
  if (layout != Layout::channels_last) {
    mx::array a = uniform(wide, seed);
    if (layout == Layout::strided) {
      mx::Shape step(wide.size(), 1);
      step.back() = 2;
      a = mx::slice(a, mx::Shape(wide.size(), 0), wide, step);
    }
    mx::eval(a);
    return a;
  }
  mx::Shape last{shape[0]};
  std::vector<int> perm{0, static_cast<int>(shape.size()) - 1};
  for (size_t d = 2; d < shape.size(); ++d) {
    last.push_back(shape[d]);
    perm.push_back(static_cast<int>(d) - 1);
  }
  last.push_back(shape[1]);
  mx::array a = mx::transpose(uniform(last, seed), perm);
  mx::eval(a);
  return a;
}

// Half-pixel positions of `out` samples over an axis of `in` (none when
// out == in and `keep`).
kernels::ResampleAxis half_pixel(int32_t in, int32_t out, bool linear, bool keep = false) {
  kernels::ResampleAxis a;
  a.in = in;
  if (keep) return a;
  auto clamp = [in](double v) { return static_cast<int32_t>(std::clamp(v, 0.0, in - 1.0)); };
  for (int32_t j = 0; j < out; ++j) {
    const double c = (j + 0.5) * in / out - 0.5, f = std::floor(c);
    if (!linear) {
      a.low.push_back(clamp(std::ceil(c - 0.5)));
      continue;
    }
    a.low.push_back(clamp(f));
    a.high.push_back(clamp(f + 1));
    a.w_high.push_back(static_cast<float>(c - f));
    a.w_low.push_back(static_cast<float>(1.0 - (c - f)));
  }
  return a;
}

// The axis resampled by MLX's gathers, multiplies and add.
mx::array mlx_resample(const mx::array& x, int axis, const kernels::ResampleAxis& a, bool linear) {
  if (a.low.empty()) return x;
  const auto out = static_cast<int32_t>(a.low.size());
  const mx::array lo = mx::take(x, mx::array(a.low.data(), {out}, mx::int32), axis);
  if (!linear) return lo;
  mx::Shape ws(x.ndim(), 1);
  ws[axis] = out;
  const mx::array hi = mx::take(x, mx::array(a.high.data(), {out}, mx::int32), axis);
  return mx::add(mx::multiply(lo, mx::array(a.w_low.data(), ws, mx::float32)),
                 mx::multiply(hi, mx::array(a.w_high.data(), ws, mx::float32)));
}

struct ResampleCase {
  mx::Shape x;  // [N, C, (H,) W]
  Layout layout;
  bool linear;
  int32_t oh, ow;  // oh == H keeps the height
  bool parallel;
};

TEST(ParallelKernels, ResizeMatchesMlxGathersInEitherLayout) {
  using L = Layout;
  const std::vector<ResampleCase> cases = {
      {{1, 3, 5, 7}, L::row_major, false, 10, 14, false},
      {{1, 3, 5, 7}, L::channels_last, true, 10, 14, false},
      {{2, 16, 40, 40}, L::channels_last, true, 80, 80, true},
      {{1, 16, 32, 16}, L::row_major, false, 64, 32, false},  // rows at the grain
      {{1, 64, 40, 40}, L::row_major, true, 80, 80, true},
      {{1, 32, 40, 40}, L::channels_last, false, 80, 80, true},
      {{1, 4, 7, 9}, L::channels_last, true, 10, 13, false},  // non-integer scales
      {{1, 4, 9, 9}, L::row_major, true, 4, 5, false},  // down
      {{1, 8, 6, 6}, L::channels_last, true, 6, 11, false},  // width only
      {{1, 4, 6, 8}, L::strided, true, 12, 16, false},
      {{2, 5, 9}, L::row_major, true, 1, 20, false},
      {{2, 5, 9}, L::channels_last, false, 1, 4, false},
  };
  const auto s = mx::default_stream(mx::Device::cpu);
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    const ResampleCase& c = cases[i];
    const bool four = c.x.size() == 4;
    const mx::array x = laid_out(c.x, c.layout, 80 + i);
    const int32_t h = four ? c.x[2] : 1;
    const kernels::ResampleAxis ha = half_pixel(h, c.oh, c.linear, c.oh == h);
    const kernels::ResampleAxis wa = half_pixel(c.x.back(), c.ow, c.linear);
    const mx::array want = four ? mlx_resample(mlx_resample(x, 2, ha, c.linear), 3, wa, c.linear)
                                : mlx_resample(x, 2, wa, c.linear);
    const mx::array got = kernels::resample(x, c.linear, ha, wa, s);
    mx::eval(got);
    const bool last = c.layout == L::channels_last;
    EXPECT_TRUE(kernels::is_dense_in(
        got, last ? kernels::DenseOrder::channels_last : kernels::DenseOrder::row_major));
    EXPECT_EQ(values(got), values(want));
    expect_pool_results([&] { return values(kernels::resample(x, c.linear, ha, wa, s)); },
                          c.parallel, 0.0f);
  }
}

TEST(ParallelKernels, ResizeRejectsPositionsOutsideTheAxis) {
  const auto s = mx::default_stream(mx::Device::cpu);
  const mx::array x = uniform({1, 2, 4, 4}, 1);
  kernels::ResampleAxis w = half_pixel(4, 8, true);
  const kernels::ResampleAxis keep = half_pixel(4, 4, true, true);
  w.high[7] = 4;
  EXPECT_THROW(kernels::resample(x, true, keep, w, s), std::invalid_argument);
  w = half_pixel(4, 8, true);
  w.w_low.pop_back();
  EXPECT_THROW(kernels::resample(x, true, keep, w, s), std::invalid_argument);
  w = half_pixel(4, 8, false);
  w.low[0] = -1;
  EXPECT_THROW(kernels::resample(x, false, keep, w, s), std::invalid_argument);
  EXPECT_THROW(kernels::resample(x, false, half_pixel(5, 8, false), half_pixel(4, 8, false), s),
               std::invalid_argument);
}

TEST(ParallelKernels, ResizeReplayedOnOtherExtentsFailsInsteadOfReadingPastThem) {
  const auto s = mx::default_stream(mx::Device::cpu);
  const kernels::ResampleAxis h = half_pixel(8, 16, true), w = half_pixel(8, 16, true);
  auto f = mx::compile(
      [&](const std::vector<mx::array>& in) {
        return std::vector<mx::array>{kernels::resample(in[0], true, h, w, s)};
      },
      /*shapeless=*/true);
  mx::array y = f({uniform({1, 2, 8, 8}, 2)})[0];
  EXPECT_EQ(values(y).size(), 2u * 16 * 16);
  EXPECT_THROW(mx::eval(f({uniform({1, 2, 4, 4}, 3)})[0]), std::runtime_error);
}

struct ConcatCase {
  std::vector<mx::Shape> parts;
  std::vector<Layout> layouts;
  int axis;
  bool channels_last;  // the result's order
  bool parallel;
};

TEST(ParallelKernels, ConcatKeepsASharedOrder) {
  using L = Layout;
  const std::vector<ConcatCase> cases = {
      {{{1, 16, 8, 8}, {1, 16, 8, 8}}, {L::channels_last, L::channels_last}, 1, true, false},
      {{{1, 16, 80, 80}, {1, 16, 80, 80}, {1, 16, 80, 80}, {1, 16, 80, 80}},
       {L::channels_last, L::channels_last, L::channels_last, L::channels_last}, 1, true, true},
      {{{1, 64, 10, 40}, {1, 64, 30, 40}}, {L::channels_last, L::channels_last}, 2, true, true},
      {{{2, 3, 100, 90}, {2, 5, 100, 90}}, {L::row_major, L::row_major}, 1, false, true},
      {{{4, 3, 9000}, {4, 3, 1}, {4, 3, 0}}, {L::row_major, L::row_major, L::row_major}, 2, false,
       true},
      {{{1, 3, 4, 5}, {2, 3, 4, 5}}, {L::row_major, L::row_major}, 0, false, false},
      {{{1, 32, 40, 40}, {1, 32, 40, 40}}, {L::channels_last, L::row_major}, 1, false, true},
      {{{1, 32, 80, 20}, {1, 32, 80, 30}}, {L::strided, L::channels_last}, 3, false, true},
  };
  const auto s = mx::default_stream(mx::Device::cpu);
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    const ConcatCase& c = cases[i];
    std::vector<mx::array> parts;
    for (size_t k = 0; k < c.parts.size(); ++k) {
      parts.push_back(laid_out(c.parts[k], c.layouts[k], 100 + 10 * i + k));
    }
    const mx::array got = kernels::concatenate(parts, c.axis, s);
    mx::eval(got);
    EXPECT_TRUE(kernels::is_dense_in(got, c.channels_last ? kernels::DenseOrder::channels_last
                                                          : kernels::DenseOrder::row_major));
    EXPECT_EQ(values(got), values(mx::concatenate(parts, c.axis)));
    expect_pool_results([&] { return values(kernels::concatenate(parts, c.axis, s)); },
                          c.parallel, 0.0f);
  }
}

}  // namespace

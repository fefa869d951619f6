// Conv's lowering on the CPU backend (one MLX call for group 1, the
// provider's depthwise kernel for group == C, one MLX call per group
// otherwise) against MLX's own grouped convolution, the channels-first
// view it binds, and the buffer cache's limit.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bindings/mlx_cache.h"
#include "engine/context.h"
#include "engine/plan.h"
#include "fake_ort.h"
#include "ops/kernels/depthwise.h"
#include "registry/translate.h"

using namespace korvane_ep;

namespace {

// One convolution form. k, strides and dilations hold one value per spatial axis and pads holds
// two, so a Conv1D case has lists of 1, 1, 1 and 2.
struct ConvCase {
  const char* label;
  std::vector<int32_t> x;  // [N, C, (H,) W]
  // m is the number of output channels. The weight's shape is derived from m, group and k, so m
  // and x[1] must both be multiples of group.
  int32_t m, group;
  std::vector<int32_t> k, strides, pads, dilations;  // pads: begins, then ends
};

// Two tests below pick entries 4 and 5 by position and build 3x3 depthwise weights for them, so a
// new case belongs after those two.
const ConvCase kCases[] = {
    {"group 1", {2, 3, 7, 6}, 4, 1, {3, 3}, {1, 1}, {1, 1, 1, 1}, {1, 1}},
    {"group 2, stride 2, uneven pads", {1, 4, 9, 8}, 6, 2, {3, 2}, {2, 2}, {1, 0, 2, 1}, {1, 1}},
    {"group 2, dilation 2", {2, 6, 8, 8}, 4, 2, {3, 3}, {1, 1}, {2, 2, 2, 2}, {2, 2}},
    {"group 3 of 9 channels, 5x5", {1, 9, 11, 10}, 6, 3, {5, 5}, {1, 2}, {2, 2, 2, 2}, {1, 1}},
    {"depthwise 3x3", {2, 16, 9, 9}, 16, 16, {3, 3}, {1, 1}, {1, 1, 1, 1}, {1, 1}},
    {"depthwise 3x3, stride 2, odd width", {1, 13, 10, 11}, 13, 13, {3, 3}, {2, 2}, {1, 1, 1, 1},
     {1, 1}},
    {"depthwise, dilation 2, uneven pads", {1, 8, 9, 7}, 8, 8, {3, 2}, {1, 2}, {0, 2, 3, 1},
     {2, 3}},
    {"depthwise, multiplier 3", {1, 5, 6, 6}, 15, 5, {3, 3}, {1, 1}, {1, 1, 1, 1}, {1, 1}},
    {"depthwise, pads wider than the kernel", {1, 4, 3, 3}, 4, 4, {2, 2}, {1, 1}, {3, 3, 3, 3},
     {1, 1}},
    {"Conv1D group 1", {2, 3, 12}, 5, 1, {3}, {2}, {1, 1}, {1}},
    {"Conv1D group 2", {1, 4, 10}, 6, 2, {3}, {2}, {1, 2}, {2}},
    {"Conv1D depthwise", {2, 7, 15}, 7, 7, {5}, {1}, {2, 2}, {1}},
};

// The key makes the values repeat from run to run. Numbers are drawn in float32 and then cast, so
// a half-precision array holds the rounded form of the same draw.
mx::array random(const std::vector<int32_t>& shape, uint64_t seed, mx::Dtype dt = mx::float32) {
  auto key = mx::random::key(seed);
  return mx::astype(mx::random::normal(mx::Shape(shape.begin(), shape.end()), mx::float32, key),
                    dt);
}

// MLX convolutions take channels-last data. The same permutation serves the weights: [M, C/group,
// kH, kW] becomes [M, kH, kW, C/group].
mx::array to_last(const mx::array& a) {
  return a.ndim() == 3 ? mx::transpose(a, {0, 2, 1}) : mx::transpose(a, {0, 2, 3, 1});
}
mx::array to_first(const mx::array& a) {
  return a.ndim() == 3 ? mx::transpose(a, {0, 2, 1}) : mx::transpose(a, {0, 3, 1, 2});
}

// MLX's own grouped convolution, channels-first in and out.
mx::array reference(const mx::array& x, const mx::array& w, const ConvCase& c) {
  const size_t n = c.k.size();
  // Pads are split at the number of spatial axes: {1, 0, 2, 1} gives lo {1, 0} and hi {2, 1}, that
  // is 1 above, 2 below, 0 left and 1 right.
  std::vector<int> lo(c.pads.begin(), c.pads.begin() + n), hi(c.pads.begin() + n, c.pads.end());
  return to_first(mx::conv_general(to_last(x), to_last(w), c.strides, lo, hi, c.dilations,
                                   std::vector<int>(n, 1), c.group));
}

void expect_close(const mx::array& got, const mx::array& want, float tol) {
  // The shapes are compared first because the subtraction below would broadcast, and a wrong shape
  // could pass unnoticed. ASSERT leaves only this helper, not the calling test.
  ASSERT_EQ(got.shape(), want.shape());
  mx::array diff = mx::max(mx::abs(mx::astype(got, mx::float32) - mx::astype(want, mx::float32)));
  mx::eval(diff);
  EXPECT_LE(diff.item<float>(), tol);
}

// Members are built in order of declaration, so api and plan must stay above ctx, whose
// initializer uses both. Calls to run within one test share this context and bind the same names
// again.
struct ConvLowering : ::testing::Test {
  std::unique_ptr<OrtApi> api = fake_ort::make_kernel_api();
  Plan plan{{}};
  TranslationContext ctx{plan, api.get(), nullptr, mx::default_stream(mx::Device::cpu)};

  mx::array run(const ConvCase& c, const mx::array& x, const mx::array& w) {
    NodeDesc node("Conv", "", 17, ShapeSafety::safe());
    for (const char* name : {"x", "w"}) {
      TensorRef t;
      t.name = name;
      t.kind = TensorKind::Intermediate;
      node.inputs.push_back(t);
    }
    ctx.bind("x", x);
    ctx.bind("w", w);
    node.outputs.push_back({"y", 0, 1, false});
    // No kernel_shape attribute is set, so the lowering has to take the window from the weight's
    // shape.
    node.int_attrs["group"] = c.group;
    node.ints_attrs["strides"] = {c.strides.begin(), c.strides.end()};
    node.ints_attrs["pads"] = {c.pads.begin(), c.pads.end()};
    node.ints_attrs["dilations"] = {c.dilations.begin(), c.dilations.end()};
    Status s = translate(ctx, node);
    EXPECT_TRUE(s.ok()) << s.error();
    const mx::array* y = ctx.lookup("y");
    // A missing output becomes a scalar, which then fails the caller's shape comparison instead of
    // dereferencing null.
    return y != nullptr ? *y : mx::array(0.0f);
  }
};

TEST_F(ConvLowering, EveryFormMatchesMlxGroupedConvolution) {
  uint64_t seed = 1;
  for (const ConvCase& c : kCases) {
    SCOPED_TRACE(c.label);
    // W is [M, C/group, kernel...]: 6 outputs from 4 channels in 2 groups with a 3x2 kernel give
    // [6, 2, 3, 2]; the depthwise case with multiplier 3 gives [15, 1, 3, 3].
    std::vector<int32_t> w_shape{c.m, c.x[1] / c.group};
    w_shape.insert(w_shape.end(), c.k.begin(), c.k.end());
    mx::array x = random(c.x, seed++);
    mx::array w = random(w_shape, seed++);
    expect_close(run(c, x, w), reference(x, w, c), 1e-4f);
  }
}

TEST_F(ConvLowering, DepthwiseInHalfPrecisionKeepsTheType) {
  const ConvCase& c = kCases[5];
  for (mx::Dtype dt : {mx::float16, mx::bfloat16}) {
    mx::array x = random(c.x, 11, dt);
    mx::array w = random({c.m, 1, 3, 3}, 12, dt);
    mx::array y = run(c, x, w);
    // Checked separately because expect_close casts both sides to float32 and would hide a changed
    // type.
    EXPECT_EQ(y.dtype(), dt);
    // The reference runs in float32 on the already rounded inputs, so the tolerance covers only
    // the error of the half-precision computation. It is wider for bfloat16, which has fewer
    // mantissa bits.
    expect_close(y, reference(mx::astype(x, mx::float32), mx::astype(w, mx::float32), c),
                 dt == mx::float16 ? 2e-2f : 1e-1f);
  }
}

// The output keeps the input's layout: channels-first data gives a dense
// channels-first result; channels-last data (a convolution's result) a
// channels-first view of channels-last data, so the next convolution's
// transpose is a view of the same buffer and copies nothing. A strided
// (transposed) input still reads right.
TEST_F(ConvLowering, ConsecutiveConvolutionsShareTheChannelsLastBuffer) {
  // 16 channels in and out, stride 1 and padding 1 around a 3x3 kernel keep the shape [2, 16, 9,
  // 9], so the output can be fed through the same weights again.
  const ConvCase& c = kCases[4];
  mx::array x = random(c.x, 21);
  mx::array w = random({c.m, 1, 3, 3}, 22);
  mx::array y = run(c, x, w);
  // MLX is lazy: the layout flags and the data pointer are meaningful only once the array has been
  // evaluated.
  mx::eval(y);
  EXPECT_TRUE(y.flags().row_contiguous);
  const mx::array twice = reference(reference(x, w, c), w, c);
  expect_close(run(c, y, w), twice, 1e-4f);

  // Imitates the output of an earlier convolution: dense channels-last data seen through a
  // channels-first transpose.
  mx::array yl = run(c, to_first(mx::contiguous(to_last(x))), w);
  mx::eval(yl);
  EXPECT_FALSE(yl.flags().row_contiguous);
  // Transposing back gives a dense array again, so contiguous has nothing to copy. The equal data
  // pointers below show that the buffer is shared.
  mx::array back = mx::contiguous(to_last(yl));
  mx::eval(back);
  EXPECT_EQ(back.data<float>(), yl.data<float>());
  expect_close(run(c, yl, w), twice, 1e-4f);
  // The data is drawn with height and width swapped and transposed back, which gives the case's
  // shape with strides that are not row-contiguous.
  mx::array xt = mx::transpose(random({c.x[0], c.x[1], c.x[3], c.x[2]}, 23), {0, 1, 3, 2});
  expect_close(run(c, xt, w), reference(xt, w, c), 1e-4f);
}

TEST(DepthwiseKernel, RejectsWhatItCannotCompute) {
  const auto s = mx::default_stream(mx::Device::cpu);
  kernels::DepthwiseWindow win;
  win.kh = win.kw = 3;
  // The kernel works channels-last: the input has 2x2 pixels and C = 4 channels, and the weights
  // are [kh, kw, M]. M = 6 is not a multiple of 4.
  const mx::array x = mx::zeros({1, 2, 2, 4});
  EXPECT_THROW(kernels::depthwise_conv(x, mx::zeros({3, 3, 6}), win, s), std::invalid_argument)
      << "M not a multiple of C";
  EXPECT_THROW(kernels::depthwise_conv(x, mx::zeros({3, 3, 4}), win, s), std::invalid_argument)
      << "window larger than the input";
  EXPECT_THROW(kernels::depthwise_conv(mx::zeros({1, 2, 2, 4}, mx::float16),
                                       mx::zeros({3, 3, 4}, mx::float16), win, s),
               std::invalid_argument);
}

TEST(MlxCache, LimitFromMemoryOrSwitch) {
  constexpr uint64_t GiB = uint64_t{1} << 30;
  // physical is in bytes, mib is the switch in MiB with nullopt for unset, and want is in bytes.
  struct Row {
    uint64_t physical;
    std::optional<uint64_t> mib;
    uint64_t want;
  };
  // Unset, the limit is a sixteenth of memory held between two bounds: 23 GiB gives 1472 MiB, 2
  // GiB would give 128 MiB and is raised to the minimum, 512 GiB would give 32 GiB and is cut to
  // the maximum. A set switch bypasses the bounds, so 0 stays 0. The largest switch value yields
  // 2^64 - 2^20, the highest whole number of MiB that fits.
  const Row rows[] = {
      {23 * GiB, std::nullopt, 23 * GiB / 16},
      {2 * GiB, std::nullopt, mlx_cache::kMinBytes},
      {0, std::nullopt, mlx_cache::kMinBytes},
      {512 * GiB, std::nullopt, mlx_cache::kMaxBytes},
      {23 * GiB, 0, 0},
      {23 * GiB, 100, uint64_t{100} << 20},
      {23 * GiB, UINT64_MAX, (UINT64_MAX >> 20) << 20},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(mlx_cache::cache_limit(r.physical, r.mib), r.want) << r.physical;
  }
}

}  // namespace

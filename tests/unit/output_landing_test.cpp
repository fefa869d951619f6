// Results of the provider's kernels written straight into a registered host
// buffer: the bytes land there, only where they fit it exactly, only once,
// and no array holds the buffer once the arrays and the registration end.
#include <gtest/gtest.h>

#include <vector>

#include "bindings/mlx.h"
#include "ops/kernels/elementwise.h"
#include "ops/kernels/unary.h"

using namespace korvane_ep;

namespace {

const mx::Stream kCpu = mx::default_stream(mx::Device::cpu);

mx::array random_array(const mx::Shape& shape, uint64_t seed) {
  mx::array a = mx::random::uniform(-1.0f, 1.0f, shape, mx::float32, mx::random::key(seed));
  mx::eval(a);
  return a;
}

std::vector<float> values(const mx::array& a) {
  mx::array c = mx::contiguous(a);
  mx::eval(c);
  return std::vector<float>(c.data<float>(), c.data<float>() + c.size());
}

// A host buffer prefilled with a value no result holds.
std::vector<float> buffer(size_t n) { return std::vector<float>(n, -777.0f); }

struct LandCase {
  const char* what;
  std::function<mx::array()> make;
};

TEST(OutputLanding, KernelsWriteTheirResultIntoTheRegisteredBuffer) {
  const mx::array a = random_array({2, 3, 40, 40}, 1), b = random_array({2, 3, 40, 40}, 2);
  const mx::array row = random_array({40}, 3);
  const mx::array nhwc = random_array({2, 40, 40, 3}, 4);
  const mx::array nchw_view = mx::transpose(nhwc, {0, 3, 1, 2});
  const mx::array every_other = mx::slice(a, {0, 0, 0, 0}, {2, 3, 40, 40}, {1, 1, 1, 2});
  const std::vector<LandCase> cases = {
      {"add", [&] { return kernels::add(a, b, kCpu); }},
      {"broadcast multiply", [&] { return kernels::multiply(a, row, kCpu); }},
      {"unary", [&] { return kernels::unary(kernels::UnaryKind::exp, a, kCpu); }},
      {"unary of every other column",
       [&] { return kernels::unary(kernels::UnaryKind::exp, every_other, kCpu); }},
      {"row-major copy of a channels-last view", [&] { return kernels::row_major(nchw_view, kCpu); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<float> want = values(c.make());
    mx::array y = c.make();
    std::vector<float> dst = buffer(y.size());
    const uint64_t borrows = live_borrows();
    {
      OutputLandings landings;
      ASSERT_TRUE(landings.add({y}, dst.data(), y.nbytes()));
      mx::eval(y);
    }
    EXPECT_EQ(y.data<float>(), dst.data());
    EXPECT_EQ(dst, want);
    y = mx::array(0.0f);
    EXPECT_EQ(live_borrows(), borrows) << "nothing holds the buffer";
  }
}

// A channels-last operand keeps the sum channels-last: the sum is not written
// into the row-major buffer, the row-major copy of it is.
TEST(OutputLanding, OnlyARowMajorResultLands) {
  const mx::array x = mx::transpose(random_array({1, 20, 20, 24}, 5), {0, 3, 1, 2});
  const mx::array b = random_array({1, 24, 1, 1}, 6);
  const std::vector<float> want = values(mx::add(x, b));
  mx::array sum = kernels::add(x, b, kCpu);
  mx::array flat = kernels::row_major(sum, kCpu);
  std::vector<float> dst = buffer(flat.size());
  {
    OutputLandings landings;
    ASSERT_TRUE(landings.add({flat, sum}, dst.data(), flat.nbytes()));
    mx::eval(flat);
  }
  EXPECT_NE(sum.data<float>(), dst.data());
  EXPECT_EQ(flat.data<float>(), dst.data());
  EXPECT_EQ(dst, want);
}

// Sharing one buffer, the first producer that asks takes it; a result of
// another size is never written into it.
TEST(OutputLanding, ABufferIsHandedOutOnceAndOnlyWhereItFits) {
  const mx::array a = random_array({64, 64}, 7), b = random_array({64, 64}, 8);
  {
    mx::array first = kernels::add(a, b, kCpu), second = kernels::multiply(a, b, kCpu);
    std::vector<float> dst = buffer(first.size());
    OutputLandings landings;
    ASSERT_TRUE(landings.add({first, second}, dst.data(), first.nbytes()));
    EXPECT_FALSE(landings.add({second}, dst.data(), first.nbytes())) << "registered already";
    mx::eval(first);
    mx::eval(second);
    EXPECT_EQ(first.data<float>(), dst.data());
    EXPECT_NE(second.data<float>(), dst.data());
    EXPECT_EQ(dst, values(mx::add(a, b)));
  }
  {
    mx::array y = kernels::add(a, b, kCpu);
    std::vector<float> dst = buffer(y.size() - 1);
    OutputLandings landings;
    ASSERT_TRUE(landings.add({y}, dst.data(), dst.size() * sizeof(float)));
    mx::eval(y);
    EXPECT_NE(y.data<float>(), dst.data());
    EXPECT_EQ(dst, buffer(dst.size())) << "the smaller buffer is untouched";
  }
  // Once the scope ends, nothing lands.
  mx::array late = kernels::add(a, b, kCpu);
  std::vector<float> dst = buffer(late.size());
  { OutputLandings landings; ASSERT_TRUE(landings.add({late}, dst.data(), late.nbytes())); }
  mx::eval(late);
  EXPECT_NE(late.data<float>(), dst.data());
}

}  // namespace

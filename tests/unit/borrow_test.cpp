#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <vector>

#include "bindings/mlx.h"

namespace korvane_ep {
namespace {

// Host bytes at the start of a page whose preceding page is inaccessible:
// a read of anything before the bytes (an allocator header) faults.
class GuardedBytes {
 public:
  explicit GuardedBytes(size_t bytes) {
    page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    size_ = page_ + (bytes + page_ - 1) / page_ * page_;
    void* p = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    base_ = p == MAP_FAILED ? nullptr : static_cast<uint8_t*>(p);
    if (base_ != nullptr) mprotect(base_, page_, PROT_NONE);
  }
  ~GuardedBytes() {
    if (base_ != nullptr) munmap(base_, size_);
  }
  float* floats() { return reinterpret_cast<float*>(base_ + page_); }

 private:
  uint8_t* base_ = nullptr;
  size_t page_ = 0;
  size_t size_ = 0;
};

void settle() { mx::synchronize(mx::default_stream(mx::Device::cpu)); }

TEST(BorrowArray, ReadsInPlaceOnlyWhereSafe) {
  alignas(64) float aligned[4] = {1, 2, 3, 4};
  auto a = borrow_array(aligned, {4}, mx::float32);
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->data<float>(), aligned);
  EXPECT_FALSE(a->is_donatable());

  alignas(64) unsigned char bytes[64] = {};
  EXPECT_FALSE(borrow_array(bytes + 4, {4}, mx::float32).has_value());  // less aligned than MLX's
  EXPECT_FALSE(borrow_array(bytes, {4}, mx::bool_).has_value());        // bytes beyond 0 and 1
  EXPECT_FALSE(borrow_array(nullptr, {0}, mx::float32).has_value());
}

// Every operation MLX may run in place on an input it holds alone: the
// result is right, the caller's bytes stay as they were, nothing reads
// before them, and no array over them outlives the results.
TEST(BorrowArray, NeverWrittenNorDonated) {
  constexpr int n = 64;
  using Op = std::function<mx::array(const mx::array&)>;
  struct Case {
    const char* name;
    Op op;
    float first;  // the result's first element, from x[i] = i + 1
  } cases[] = {
      {"exp", [](const mx::array& x) { return mx::exp(x); }, std::exp(1.0f)},
      {"negative", [](const mx::array& x) { return mx::negative(x); }, -1.0f},
      {"add", [](const mx::array& x) { return mx::add(x, mx::array(1.0f)); }, 2.0f},
      {"multiply self", [](const mx::array& x) { return mx::multiply(x, x); }, 1.0f},
      {"same-width cast",
       [](const mx::array& x) { return mx::astype(mx::astype(x, mx::int32), mx::float32); }, 1.0f},
      {"slice update",
       [](const mx::array& x) {
         return mx::slice_update(x, mx::full({2}, 9.0f), mx::Shape{0}, mx::Shape{2});
       },
       9.0f},
      {"scatter",
       [](const mx::array& x) {
         return mx::put_along_axis(x, mx::array({0, 1}, {2}), mx::full({2}, 7.0f), 0);
       },
       7.0f},
      {"reshape then exp",
       [](const mx::array& x) { return mx::reshape(mx::exp(mx::reshape(x, {8, 8})), {-1}); },
       std::exp(1.0f)},
      {"contiguous of a view",
       [](const mx::array& x) { return mx::contiguous(mx::transpose(mx::reshape(x, {8, 8}))); },
       1.0f},
      {"cumsum", [](const mx::array& x) { return mx::cumsum(x, 0); }, 1.0f},
      {"where", [](const mx::array& x) { return mx::where(mx::greater(x, mx::array(0.0f)), x, x); },
       1.0f},
  };
  for (const Case& c : cases) {
    GuardedBytes host(n * sizeof(float));
    float* x = host.floats();
    for (int i = 0; i < n; ++i) x[i] = static_cast<float>(i + 1);
    uint64_t before = live_borrows();
    {
      mx::array out = [&] {
        auto borrowed = borrow_array(x, {n}, mx::float32);
        EXPECT_TRUE(borrowed.has_value());
        return c.op(*borrowed);  // the result's graph holds the only reference
      }();
      mx::eval(out);
      EXPECT_NEAR(out.data<float>()[0], c.first, 1e-5f) << c.name;
      EXPECT_NE(out.data<float>(), x) << c.name;
    }
    settle();
    for (int i = 0; i < n; ++i) ASSERT_EQ(x[i], static_cast<float>(i + 1)) << c.name << " at " << i;
    EXPECT_EQ(live_borrows(), before) << c.name;
  }
}

}  // namespace
}  // namespace korvane_ep

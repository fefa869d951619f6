#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "ops/kernels/allocate.h"

namespace korvane_ep::kernels {
namespace {

// MLX's CPU allocator answers an allocation it cannot make with a null buffer.
// A failed allocation leaves MLX's memory count raised for good, so the probe
// runs in a child process.
TEST(KernelAllocation, AFailedAllocationThrowsInsteadOfGivingANullBuffer) {
#if defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer's allocator aborts on a request over its maximum instead
  // of answering with a null buffer, so the probe cannot run under it.
  GTEST_SKIP() << "an impossible allocation aborts under AddressSanitizer";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        try {
          allocate_output(size_t{1} << 60, "probe");
        } catch (const std::runtime_error& e) {
          std::fputs(e.what(), stderr);
          std::exit(0);
        }
        std::exit(1);
      },
      testing::ExitedWithCode(0),
      "\\[probe\\] cannot allocate its output of 1152921504606846976 bytes");
  mx::allocator::Data small = allocate_output(64, "small");
  EXPECT_NE(small.buffer().ptr(), nullptr);
}

}  // namespace
}  // namespace korvane_ep::kernels

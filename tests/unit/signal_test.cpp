// The mel filter bank on the host: band edges that ONNX Runtime's CPU provider
// rejects (a zero sample rate, edges far outside the spectrum) still write only
// inside the matrix.
#include "ops/signal/signal.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace korvane_ep;

namespace {

TEST(MelWeights, TwoBandsOverEightPoints) {
  auto w = signal::mel_weights(2, 8, 8000, 0.0, 4000.0);
  std::vector<float> want{1, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(w, want);
}

TEST(MelWeights, EdgesOutsideTheSpectrumStayInside) {
  struct Case {
    int32_t bins, dft_length, rate;
    double lo, hi;
  };
  for (const Case& c :
       {Case{4, 8, 0, 0.0, 4000.0}, Case{3, 16, 1, 0.0, 3.0e38}, Case{3, 16, 8000, -3.0e38, 3.0e38},
        Case{5, 0, 8000, 0.0, 4000.0}, Case{2, 16, -8000, 0.0, 4000.0}}) {
    auto w = signal::mel_weights(c.bins, c.dft_length, c.rate, c.lo, c.hi);
    ASSERT_EQ(w.size(), static_cast<size_t>((c.dft_length / 2 + 1) * c.bins));
    for (float v : w) EXPECT_TRUE(std::isfinite(v) && v >= 0.0f && v <= 1.0f) << v;
  }
}

}  // namespace

// Claims of Dropout and MeanVarianceNormalization: which forms are claimed
// and the exact decline texts.
#include <gtest/gtest.h>

#include <optional>

#include "claim_table.h"

using namespace korvane_ep;

namespace {

using namespace claim_cases;
using claim_table::Case;
using claim_table::check_table;

// The Dropout mask is optional, but when present it must be bool and match the input shape
// exactly: [3, 2] fails against [2, 3] despite the equal element count. For rank 4, normalization
// axes run from -4 to 3, so {1, -1} means 1 and 3, while 4 is out of range.
TEST(StragglersClaims, DropoutAndMeanVarianceNormalization) {
  check_table({
      {"Dropout", 13, {{F32, {2, 3}}}, {{F32, {2, 3}}, {BOOL, {2, 3}}}, {}, std::nullopt},
      {"Dropout", 13, {{F64, {2}}}, {{F64, {2}}}, {},
       "input/output must share one MLX-supported dtype, got fp64 -> fp64"},
      {"Dropout", 13, {{F32, {2}}}, {{F32, {2}}, {BOOL, {2}}, {BOOL, {2}}}, {},
       "expects at least 1 input and 1-2 outputs, got 1in/3out"},
      {"Dropout", 13, {{F32, {2, 3}}}, {{F32, {2, 3}}, {U8, {2, 3}}}, {},
       "mask must be bool with input shape [2, 3], got dtype uint8 shape [2, 3]"},
      {"Dropout", 13, {{F32, {2, 3}}}, {{F32, {2, 3}}, {BOOL, {3, 2}}}, {},
       "mask must be bool with input shape [2, 3], got dtype bool shape [3, 2]"},
      {"MeanVarianceNormalization", 13, {{F32, {1, 2, 3, 4}}}, {{F32, {1, 2, 3, 4}}},
       [](fake_graph::Node& n) { n.attr_ints("axes", {1, -1}); }, std::nullopt},
      {"MeanVarianceNormalization", 13, {{F32, {1, 2, 3, 4}}}, {{F32, {1, 2, 3, 4}}},
       [](fake_graph::Node& n) { n.attr_ints("axes", {0, 4}); },
       "axes [0, 4] contain a value out of range for rank 4"},
      {"MeanVarianceNormalization", 13, {{I32, {2}}}, {{I32, {2}}}, {},
       "input/output must share one float dtype, got int32 -> int32"},
      {"MeanVarianceNormalization", 13, {{F32, {}}}, {{F32, {}}}, {},
       "input must have rank >= 1 (got a scalar)"},
  });
}

// Dropout is an identity only in inference form: training_mode absent, a
// constant false, or a constant ratio of 0.
TEST(StragglersClaims, DropoutTrainingMode) {
  const std::string training =
      "training_mode must be absent or a constant false (or ratio a constant 0) — training "
      "Dropout stays on CPU";
  // The empty shape makes a scalar holding one value, and constant() makes that value readable
  // when the claim is decided.
  auto ratio = [](float r) {
    return claim_table::constant(fake_graph::TensorData::of<float>(F32, {}, {r}));
  };
  // ONNX stores a bool tensor as one byte per element, so the flag goes in as a uint8_t of 0 or 1
  // tagged BOOL.
  auto mode = [](bool t) {
    return claim_table::constant(fake_graph::TensorData::of<uint8_t>(BOOL, {}, {uint8_t(t)}));
  };
  const claim_table::In x = claim_table::x(F32, {2});
  // The second row passes training_mode as a run-time input, so its value is unknown at claim time
  // and it is declined like a constant true. In the last row a ratio of 0 drops nothing, so even a
  // constant true is claimed.
  check_table({
      {"Dropout", 13, {x, ratio(0.5f), mode(true)}, {{F32, {2}}}, {}, training},
      {"Dropout", 13, {x, ratio(0.5f), claim_table::x(BOOL, {})}, {{F32, {2}}}, {}, training},
      {"Dropout", 13, {x, ratio(0.5f), mode(false)}, {{F32, {2}}}, {}, std::nullopt},
      {"Dropout", 13, {x, ratio(0.0f), mode(true)}, {{F32, {2}}}, {}, std::nullopt},
  });
}

}  // namespace

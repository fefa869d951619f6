// The loss and Optional claims where ONNX Runtime never shows them: forms its
// type checks reject before partitioning.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "claim_cases.h"
#include "claim_table.h"
#include "fake_ort.h"

using namespace korvane_ep;

namespace {

using namespace claim_cases;
using namespace claim_table;

TEST(MiscLossClaims, Forms) {
  auto reduction = [](const char* r) {
    return [r](fake_graph::Node& n) { n.attr_string("reduction", r); };
  };
  const char* kTypes = "scores must be rank >= 2 float and targets must be int32/int64";
  check_table({
      {"NegativeLogLikelihoodLoss", 13, {x(F32, {2, 3}), x(I64, {2})}, {{F32, {}}}, {},
       std::nullopt},
      {"NegativeLogLikelihoodLoss", 13, {x(F16, {2, 3, 4}), x(I32, {2, 4}), x(F16, {3})},
       {{F16, {2, 4}}}, reduction("none"), std::nullopt},
      {"NegativeLogLikelihoodLoss", 13, {x(F32, {2, 3})}, {{F32, {}}}, {},
       "expects 2 or 3 inputs, got 1"},
      {"NegativeLogLikelihoodLoss", 13, {x(F32, {2, 3}), x(I64, {2})}, {{F32, {}}, {F32, {2, 3}}},
       {}, "expects 1 to 1 outputs, got 2"},
      {"SoftmaxCrossEntropyLoss", 13, {x(F32, {2, 3}), x(I64, {2})}, {{F32, {}}, {F32, {2, 3}}},
       {}, std::nullopt},
      {"SoftmaxCrossEntropyLoss", 13, {x(F32, {2, 3}), x(I64, {2}), absent()}, {{F32, {}}}, {},
       std::nullopt},
      {"NegativeLogLikelihoodLoss", 13, {x(F64, {2, 3}), x(I64, {2})}, {{F64, {}}}, {}, kTypes},
      {"NegativeLogLikelihoodLoss", 13, {x(F32, {2, 3}), x(U8, {2})}, {{F32, {}}}, {}, kTypes},
      {"NegativeLogLikelihoodLoss", 13, {x(F32, {3}), x(I64, {})}, {{F32, {}}}, {}, kTypes},
      {"SoftmaxCrossEntropyLoss", 13, {x(F32, {2, 3}), x(I64, {2}), x(F16, {3})}, {{F32, {}}}, {},
       "weight must be rank-1 with the scores dtype"},
      {"SoftmaxCrossEntropyLoss", 13, {x(F32, {2, 3}), x(I64, {2}), x(F32, {1, 3})}, {{F32, {}}},
       {}, "weight must be rank-1 with the scores dtype"},
      {"SoftmaxCrossEntropyLoss", 13, {x(F32, {2, 3}), x(I64, {2})}, {{F32, {}}},
       reduction("average"), "reduction must be mean, sum, or none (got average)"},
  });
}

TEST(MiscOptionalClaims, TensorForms) {
  check_table({
      {"OptionalHasElement", 18, {x(F32, {2})}, {{BOOL, {}}}, {}, std::nullopt},
      {"OptionalHasElement", 18, {x(F32, {2})}, {{I64, {}}}, {},
       "OptionalHasElement: output must be a scalar bool tensor, got int64 shape []"},
      {"OptionalHasElement", 18, {x(F32, {2})}, {{BOOL, {1}}}, {},
       "OptionalHasElement: output must be a scalar bool tensor, got bool shape [1]"},
      {"OptionalHasElement", 18, {absent()}, {{BOOL, {}}}, {},
       "OptionalHasElement: input is absent"},
      {"OptionalGetElement", 18, {x(F32, {2})}, {{F32, {2}}}, {}, std::nullopt},
      {"OptionalGetElement", 18, {x(F64, {2})}, {{F64, {2}}}, {},
       "input/output must share an MLX-supported dtype"},
      {"OptionalGetElement", 18, {absent()}, {{F32, {2}}}, {},
       "requires one present input and one output"},
  });
}

}  // namespace

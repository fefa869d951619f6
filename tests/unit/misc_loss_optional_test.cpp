// The loss, Optional and TfIdfVectorizer claims where ONNX Runtime never
// shows them: forms its type checks reject before partitioning, and the pool
// checks of TfIdfVectorizer.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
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

// The two losses differ in their outputs: a second output of the scores' shape is claimed for
// SoftmaxCrossEntropyLoss but declined for NegativeLogLikelihoodLoss. With reduction "none" the
// loss keeps the targets' shape: scores {2, 3, 4} drop the class axis of 3 and give {2, 4}, and
// the weight has one entry per class, {3}.
TEST(MiscLossClaims, Forms) {
  auto reduction = [](const char* r) {
    // Captures the pointer, not the text, so the argument must outlive the closure; the string
    // literals passed below do.
    return [r](fake_graph::Node& n) { n.attr_string("reduction", r); };
  };
  // One text covers three separate causes below: fp64 scores, uint8 targets and rank-1 scores.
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

// A plain tensor stands in the optional's place here. For OptionalHasElement a scalar means rank
// 0, so shape [1] is declined although it also holds one element. The fp64 row of
// OptionalGetElement has equal dtypes on both sides and is declined because the dtype itself is
// unsupported.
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

// A FLOATS attribute as ONNX Runtime hands it out.
void attr_floats(fake_graph::Node& n, const char* name, const std::vector<float>& v) {
  // The string serves as a byte buffer sized in bytes, so two floats take 8. Its length comes from
  // `size()`, since float data may contain zero bytes.
  std::string raw(v.size() * sizeof(float), '\0');
  std::memcpy(raw.data(), v.data(), raw.size());
  n.attr_raw(name, ORT_OP_ATTR_FLOATS, raw);
}

// The defaults form a valid pool that each test case bends in one respect. Counts {0, 2} are start
// offsets into the pool: 1-grams begin at 0 and 2-grams at 2, so {1, 2, 1, 2} reads as [1], [2]
// and [1, 2]. Those three n-grams match the three indexes and give an output width of 3.
struct Tfidf {
  std::vector<int64_t> counts{0, 2};
  std::vector<int64_t> pool{1, 2, 1, 2};
  std::vector<int64_t> indexes{0, 1, 2};
  int64_t min_gram = 1, max_gram = 2;
  std::optional<std::vector<float>> weights;
  bool weights_as_ints = false;
  std::function<void(fake_graph::Node&)> attrs() const {
    // The closure holds its own copy, so it stays valid after the object it was built from changes
    // or goes away.
    Tfidf t = *this;
    return [t](fake_graph::Node& n) {
      n.attr_string("mode", "TF");
      n.attr_int("min_gram_length", t.min_gram);
      n.attr_int("max_gram_length", t.max_gram);
      n.attr_int("max_skip_count", 0);
      n.attr_ints("ngram_counts", t.counts);
      n.attr_ints("pool_int64s", t.pool);
      n.attr_ints("ngram_indexes", t.indexes);
      if (t.weights) attr_floats(n, "weights", *t.weights);
      // Writes the same attribute name with integer type, to reach the check on the attribute's
      // type.
      if (t.weights_as_ints) n.attr_ints("weights", {1});
    };
  }
};

Case tfidf(const Tfidf& t, Shape out, std::optional<std::string> decline, Shape in = {4}) {
  return {"TfIdfVectorizer", 9, {x(I64, std::move(in))}, {{F32, std::move(out)}}, t.attrs(),
          std::move(decline)};
}

TEST(MiscTfidfClaims, PoolAndShapes) {
  Tfidf ok;
  Tfidf dup;
  // With both offsets 0 there are no 1-grams, and the pool reads as [1, 2] twice. Two indexes keep
  // the count check satisfied, leaving the duplicate as the only fault.
  dup.counts = {0, 0};
  dup.indexes = {0, 1};
  Tfidf partial;
  // Three 1-grams leave one pool value for the 2-grams, which is half an item.
  partial.counts = {0, 3};
  partial.pool = {1, 2, 3, 4};
  Tfidf backwards;
  backwards.counts = {3, 1};
  Tfidf negative;
  negative.counts = {-1, 2};
  Tfidf short_counts;
  // Asks for 3-grams while the counts hold offsets for lengths 1 and 2 only.
  short_counts.max_gram = 3;
  Tfidf few_indexes;
  few_indexes.indexes = {0, 1};
  Tfidf bad_weights;
  bad_weights.weights_as_ints = true;
  Tfidf weighted;
  // Two weights against three n-grams are still claimed.
  weighted.weights = std::vector<float>{1, 2};  // length checked by the lowering
  check_table({
      tfidf(ok, {3}, std::nullopt),
      tfidf(ok, {2, 3}, std::nullopt, {2, 4}),
      tfidf(weighted, {3}, std::nullopt),
      tfidf(ok, {4}, "output shape must be [3], got [4]"),
      tfidf(ok, {3}, "input and output shapes must be static", {-1}),
      tfidf(ok, {0, 3}, "rank-2 input batch dimension must be positive", {0, 4}),
      tfidf(ok, {3}, "input must have rank 1 or 2", {1, 2, 4}),
      tfidf(dup, {2}, "duplicate 2-gram in pool_int64s"),
      tfidf(partial, {3}, "pool_int64s items do not form whole 2-grams"),
      tfidf(backwards, {3}, "ngram_counts are not monotonic offsets within pool_int64s"),
      tfidf(negative, {3}, "ngram_counts values must be non-negative"),
      tfidf(short_counts, {3}, "max_gram_length must be within ngram_counts"),
      tfidf(few_indexes, {2}, "pooled n-gram count (3) must equal ngram_indexes size (2)"),
      tfidf(bad_weights, {3}, "weights must be a FLOATS attribute"),
  });
}

}  // namespace

#include <gtest/gtest.h>

#include <cstdlib>

#include "engine/context.h"
#include "engine/memory_budget.h"
#include "fake_ort.h"
#include "plan_builders.h"

namespace korvane_ep {
namespace {

using test::node;
using test::ref;

constexpr uint64_t kNone = ~uint64_t{0};

// Sets the budget switch for one test.
struct BudgetSwitch {
  explicit BudgetSwitch(const char* value) { setenv(kMemoryBudgetSwitch, value, 1); }
  ~BudgetSwitch() { unsetenv(kMemoryBudgetSwitch); }
};

// The default takes half the least room; a budget from the switch is capped
// at the least room, since past it MLX's allocations fail.
TEST(MemoryBudget, DefaultAndSwitchBudgetsKeepWithinTheTightestLimit) {
  constexpr uint64_t G = 1ull << 30;
  struct Row {
    MemoryRoom room;
    uint64_t want_default, want_capped_at_100g;
  };
  const Row rows[] = {
      {{16 * G, kNone, kNone, kNone}, 8 * G, 16 * G},
      {{16 * G, 4 * G, kNone, kNone}, 2 * G, 4 * G},
      {{16 * G, kNone, 6 * G, kNone}, 3 * G, 6 * G},
      {{16 * G, kNone, 6 * G, 3 * G}, 1536ull << 20, 3 * G},
      {{16 * G, 4 * G, 0, kNone}, 0, 0},
      {{kNone, kNone, kNone, kNone}, kNone / 2, 100 * G},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(default_memory_budget(r.room), r.want_default);
    EXPECT_EQ(capped_memory_budget(100 * G, r.room), r.want_capped_at_100g);
  }
}

TEST(MemoryBudget, SwitchSetsTheBudgetWhenItIsAPositiveNumber) {
  uint64_t dflt = memory_budget();
  EXPECT_GT(dflt, 0u);
  {
    BudgetSwitch s("4096");
    EXPECT_EQ(memory_budget(), 4096u);
  }
  for (const char* ignored : {"0", "12x", "", "-5"}) {
    BudgetSwitch s(ignored);
    EXPECT_EQ(memory_budget(), dflt) << ignored;
  }
}

// Views of another buffer and materialised arrays cost nothing; each array
// is counted once, siblings included.
TEST(MemoryBudget, PendingSizerCountsWhatAnEvaluationAllocates) {
  mx::array zeros = mx::zeros({1000}, mx::float32);  // fills a buffer of its own
  mx::array sum = mx::add(zeros, zeros);
  mx::array wide = mx::broadcast_to(mx::reshape(sum, {1, 1000}), {8, 1000});
  mx::array prod = mx::exp(wide);
  PendingSizer sizer;
  EXPECT_EQ(sizer.add({prod}), 4000u * 3 + 32000u);  // zeros, sum, its reshape, exp
  EXPECT_EQ(sizer.add({prod, sum}), 0u);

  mx::eval(sum);
  EXPECT_EQ(PendingSizer{}.add({mx::exp(sum)}), 4000u);

  auto parts = mx::split(mx::exp(mx::zeros({4, 10}, mx::float32)), 2, 0);
  EXPECT_EQ(PendingSizer{}.add({parts[0]}), 320u) << "zeros and exp; the halves are views of exp";
  EXPECT_EQ(PendingSizer{}.add({mx::divmod(sum, sum)[0]}), 8000u) << "both outputs of divmod";

  EXPECT_EQ(array_bytes({2147483647, 2147483647, 2147483647}, 4), kNone);
  EXPECT_EQ(array_bytes({3, 0, 2147483647}, 4), 0u);
}

// The live peak: an intermediate is released when its last consumer is
// produced; roots stay; a view holds its source while the view is used.
TEST(MemoryBudget, PeakCountsOnlyWhatIsLiveAtOnce) {
  constexpr uint64_t kUnit = 4000;  // one [1000] float32 array
  mx::array x = mx::ones({1000}, mx::float32);
  mx::eval(x);

  // A chain of 10: two links live at a time, though the arrays sum to 10.
  // The crossing names the add() whose array first passes the budget.
  int first = 0, second = 0;
  mx::array y = x;
  for (int i = 0; i < 5; ++i) y = mx::exp(y);
  PendingSizer chain;
  EXPECT_EQ(chain.add({y}, &first), 5 * kUnit);
  mx::array z = y;
  for (int i = 0; i < 5; ++i) z = mx::exp(z);
  EXPECT_EQ(chain.add({z}, &second), 5 * kUnit);
  EXPECT_EQ(chain.peak({z}).bytes, 2 * kUnit);
  EXPECT_EQ(chain.peak({z}, 2 * kUnit).crossing, nullptr);
  EXPECT_EQ(chain.peak({y, z}, kUnit).crossing, &first);
  // y kept as a root: it and two links of the second half.
  EXPECT_EQ(chain.peak({y, z}, 2 * kUnit).crossing, &second);
  EXPECT_EQ(chain.peak({y, z}).bytes, 3 * kUnit);

  // Fan-out: a feeds four branches summed in a chain; a lives until the last
  // branch, each branch until its sum.
  mx::array a = mx::exp(x);
  mx::array sum = mx::add(a, mx::array(0.0f));
  for (int i = 1; i < 4; ++i) sum = mx::add(sum, mx::add(a, mx::array(static_cast<float>(i))));
  EXPECT_EQ(peak_bytes({sum}), 4 * kUnit) << "a, the running sum, a branch, the next sum";

  // A wide graph of independent outputs: every root stays.
  std::vector<mx::array> outs;
  for (int i = 0; i < 100; ++i) outs.push_back(mx::exp(mx::add(x, mx::array(static_cast<float>(i)))));
  EXPECT_EQ(peak_bytes(outs), 101 * kUnit) << "99 outputs, the last one and its input";

  // A view holds its source: exp(a) lives until the half of it is consumed.
  mx::array half = mx::slice(mx::exp(x), {0}, {500});
  EXPECT_EQ(peak_bytes({mx::exp(mx::exp(half))}), kUnit + kUnit / 2);
  EXPECT_EQ(peak_bytes({half}), kUnit) << "a root view keeps its source";

  // Materialised arrays cost nothing.
  EXPECT_EQ(peak_bytes({x}), 0u);
}

TEST(MemoryBudget, ExtentsFromAModelAreRangeAndBudgetChecked) {
  BudgetSwitch s("1000");
  auto ok = admit_extents({10, 25}, 4, "Pad output");
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ(*ok, (std::vector<int32_t>{10, 25}));
  EXPECT_EQ(admit_extents({10, 26}, 4, "Pad output").error(),
            "MLX: Pad output of dims [10, 26] needs more memory than the budget allows (1040 "
            "bytes, over 1000 bytes; KORVANE_EP_MEMORY_BUDGET)");
  EXPECT_EQ(admit_extents({2, 2147483648}, 0, "Pad output").error(),
            "MLX: Pad output of dims [2, 2147483648] has a dimension outside MLX's range [0, "
            "2147483647]");
  EXPECT_EQ(admit_extents({-1}, 4, "Conv output").error(),
            "MLX: Conv output of dims [-1] has a dimension outside MLX's range [0, 2147483647]");

  EXPECT_EQ(*finite_extent(7.0, "Resize extent"), 7);
  for (double bad : {1.0 / 0.0, -1.0 / 0.0, 0.0 / 0.0, -1.0, 4294967296.0}) {
    EXPECT_FALSE(finite_extent(bad, "Resize extent").ok()) << bad;
  }
}

struct BudgetedRun : ::testing::Test {
  std::unique_ptr<OrtApi> api = fake_ort::make_kernel_api();
  fake_ort::KernelContext kc;

  void SetUp() override {
    kc.inputs = {fake_ort::Tensor::of<float>({2, 2}, 1, {1, 2, 3, 4})};
    kc.output_types = {1, 1};
    kc.output_widths = {4, 4};
  }
};

// x + x -> s, s * s -> y: 16 bytes each. A budget of 20 bytes holds either
// but not s and y at once, which Mul needs: it is named (its arrays are y and
// y's copy out), and nothing is evaluated or written.
TEST_F(BudgetedRun, TheNodeThatCrossesTheBudgetFailsTheRunBeforeEvaluation) {
  auto x = ref("x", TensorKind::GraphInput, 0);
  std::vector<NodeDesc> nodes;
  nodes.push_back(node("Add", {x, x}, {{"s", 1, 1, false}}));
  nodes.push_back(node("Mul", {ref("s", TensorKind::Intermediate), ref("s", TensorKind::Intermediate)},
                       {{"y", 0, 1, true}}));
  Plan plan(std::move(nodes));
  BudgetSwitch s("20");
  TranslationContext ctx(plan, api.get(), kc.handle(), mx::default_stream(mx::Device::cpu));
  Status st = ctx.execute();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(),
            "MLX: node with output \"y\" (Mul, domain ai.onnx) exceeds the memory budget: its arrays need 32 bytes, "
            "the run's 32 bytes, over the budget of 20 bytes (KORVANE_EP_MEMORY_BUDGET)");
  EXPECT_EQ(kc.get_output_calls, 0);
  const mx::array* sum = ctx.lookup("s");
  ASSERT_NE(sum, nullptr);
  EXPECT_FALSE(sum->is_available()) << "nothing was evaluated";
}

}  // namespace
}  // namespace korvane_ep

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

TEST(MemoryBudget, DefaultIsHalfTheTightestLimit) {
  struct Row {
    uint64_t physical, cgroup, room, want;
  };
  const Row rows[] = {
      {16ull << 30, kNone, kNone, 8ull << 30},
      {16ull << 30, 4ull << 30, kNone, 2ull << 30},
      {16ull << 30, kNone, 6ull << 30, 3ull << 30},
      {16ull << 30, 4ull << 30, 0, 0},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(default_memory_budget(r.physical, r.cgroup, r.room), r.want);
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
  EXPECT_EQ(pending_bytes({mx::exp(sum)}), 4000u);

  auto parts = mx::split(mx::exp(mx::zeros({4, 10}, mx::float32)), 2, 0);
  EXPECT_EQ(pending_bytes({parts[0]}), 320u) << "zeros and exp; the halves are views of exp";
  EXPECT_EQ(pending_bytes({mx::divmod(sum, sum)[0]}), 8000u) << "both outputs of divmod";

  EXPECT_EQ(array_bytes({2147483647, 2147483647, 2147483647}, 4), kNone);
  EXPECT_EQ(array_bytes({3, 0, 2147483647}, 4), 0u);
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

// x + x -> s, s * s -> y: 16 bytes each. A budget of 20 bytes lets Add
// through and stops Mul before anything is evaluated or written.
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
            "MLX: Mul node with output 'y' exceeds the memory budget: its arrays need 16 bytes, "
            "the run's 32 bytes, over the budget of 20 bytes (KORVANE_EP_MEMORY_BUDGET)");
  EXPECT_EQ(kc.get_output_calls, 0);
  const mx::array* sum = ctx.lookup("s");
  ASSERT_NE(sum, nullptr);
  EXPECT_FALSE(sum->is_available()) << "nothing was evaluated";
}

}  // namespace
}  // namespace korvane_ep

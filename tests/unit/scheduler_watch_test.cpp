#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include <mlx/backend/cpu/encoder.h>
#include <mlx/primitives.h>

#include "bindings/mlx.h"
#include "bindings/mlx_scheduler.h"

namespace korvane_ep {
namespace {

std::atomic<bool> g_task_failed{false};

// Copies its input on the stream thread, or throws there when told to.
class StreamTask : public mx::UnaryPrimitive {
 public:
  StreamTask(mx::Stream s, bool fails, bool waits)
      : mx::UnaryPrimitive(s), fails_(fails), waits_(waits) {}

  void eval_cpu(const std::vector<mx::array>& in, mx::array& out) override {
    // The step after the failing one waits until the stream holds the
    // failure, so that its own queueing is the one that meets it.
    if (waits_) {
      for (int i = 0; i < 1000 && !g_task_failed; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      g_task_failed = false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    out.set_data(mx::allocator::malloc(out.nbytes()));
    auto& enc = mx::cpu::get_command_encoder(stream());
    enc.dispatch([x = in[0].data<float>(), y = out.data<float>(), n = out.size(), f = fails_] {
      if (f) {
        g_task_failed = true;
        throw std::runtime_error("stream task failed");
      }
      std::copy(x, x + n, y);
    });
  }
  void eval_gpu(const std::vector<mx::array>&, mx::array&) override {}
  const char* name() const override { return "StreamTask"; }
  bool is_equivalent(const mx::Primitive&) const override { return false; }

 private:
  bool fails_;
  bool waits_;
};

mx::array chain(int length, int failing_at) {
  mx::Stream s = mx::default_stream(mx::Device::cpu);
  mx::array a = mx::full({4}, 1.0f);
  for (int i = 0; i < length; ++i) {
    a = mx::array({4}, mx::float32,
                  std::make_shared<StreamTask>(s, i == failing_at, i == failing_at + 1), {a});
  }
  return a;
}

}  // namespace

// Tasks that fail on the stream thread, met at every position of MLX's
// counting, leave no task counted for good (unwatched, 40 such failures leave
// several, and past ten every evaluation waits forever); an evaluation after
// them completes.
TEST(SchedulerWatch, FailingTasksLeaveNoCountBehind) {
  for (int failures = 0; failures < 40; ++failures) {
    mlx::VectorArray list;
    list.append(chain(14 + failures % 10, 3 + failures % 7));
    ASSERT_FALSE(mlx::eval(list).ok()) << failures;
    ASSERT_EQ(mlx::scheduler_tasks_in_flight(), 0) << "after failure " << failures;
  }
  mlx::VectorArray list;
  list.append(chain(60, -1));
  ASSERT_TRUE(mlx::eval(list).ok());
  EXPECT_EQ(list.get(0).data<float>()[3], 1.0f);
  EXPECT_EQ(mlx::scheduler_tasks_in_flight(), 0);
}

}  // namespace korvane_ep

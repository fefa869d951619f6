/*
 * Exercises GPU capture in MlxTracer against a platform table whose capture and getenv entries are
 * fixture lambdas. Taking the guard from begin_gpu_capture and dropping it plays one evaluation; a
 * non-empty guard means that evaluation was captured. The lambdas note the paths started and the
 * number of stops, and the tests compare these with the log lines and the tracer's own count. The
 * last two tests bypass the fixture.
 */
#include <gtest/gtest.h>

#include "trace_fakes.h"
#include "trace/tracer.h"

namespace korvane_ep::trace {
namespace {

using logging::Level;

class CaptureTest : public ::testing::Test {
 protected:
  // The lambdas hold `this` and read the fixture's fields when called, so the tracer must not
  // outlive the fixture. `available` is copied, since it is a parameter that is gone once this
  // returns.
  std::unique_ptr<MlxTracer> tracer(const testing::Env& env, bool available = true) {
    Platform p = testing::platform_logging_to(log);
    p.capture.is_available = [available] { return available; };
    p.capture.start_capture = [this](const char* path) {
      started.emplace_back(path);
      return start_status;
    };
    p.capture.stop_capture = [this] { ++stops; };
    p.getenv = [this](const char* name) -> const char* {
      // A null field makes the variable look unset to the tracer.
      return std::string_view(name) == "MTL_CAPTURE_ENABLED" && mtl_capture_enabled ? mtl_capture_enabled : nullptr;
    };
    return MlxTracer::from_switches(testing::switches_of(env), std::move(p));
  }

  // Runs n evaluations as eager execution does; returns the indices captured.
  std::vector<int> evaluate(MlxTracer& t, int n) {
    std::vector<int> captured;
    for (int i = 0; i < n; ++i) {
      auto guard = t.begin_gpu_capture();
      if (guard) {
        captured.push_back(i);
        // The guard lives to the end of the loop body, so a stop seen here would have come too
        // early. This holds for one capture per reset of `stops`.
        EXPECT_EQ(stops, 0);
      }
    }
    return captured;
  }

  std::shared_ptr<testing::LogLines> log = std::make_shared<testing::LogLines>();
  std::vector<std::string> started;
  int start_status = 0;
  int stops = 0;
  const char* mtl_capture_enabled = "1";
};

TEST_F(CaptureTest, CapturesTheFirstEvaluationByDefault) {
  auto t = tracer({{"KORVANE_EP_GPU_CAPTURE", "1"}});
  // The default index is 0, so the two later evaluations show that the capture is not repeated.
  EXPECT_EQ(evaluate(*t, 3), std::vector<int>{0});
  EXPECT_EQ(started, std::vector<std::string>{"mlx_capture.gputrace"});
  EXPECT_EQ(stops, 1);
  EXPECT_EQ(log->at(Level::Info),
            (std::vector<std::string>{
                "Metal GPU capture STARTED \u2192 mlx_capture.gputrace (eval #0)",
                "Metal GPU capture STOPPED \u2192 wrote mlx_capture.gputrace (open in Xcode: `open "
                "mlx_capture.gputrace`)"}));
  EXPECT_TRUE(t->capture_done());
  // Capture runs without tracing.
  EXPECT_FALSE(t->tracing());
}

TEST_F(CaptureTest, CapturesEvaluationN) {
  // The index counts from zero: evaluations 0 and 1 pass, the third is captured, and counting goes
  // on to 5.
  auto t = tracer({{"KORVANE_EP_GPU_CAPTURE", "/tmp/x.gputrace"}, {"KORVANE_EP_GPU_CAPTURE_EVAL", "2"}});
  EXPECT_EQ(evaluate(*t, 5), std::vector<int>{2});
  EXPECT_EQ(started, std::vector<std::string>{"/tmp/x.gputrace"});
  EXPECT_EQ(t->evaluation_count(), 5u);
  ASSERT_FALSE(log->at(Level::Info).empty());
  EXPECT_EQ(log->at(Level::Info)[0], "Metal GPU capture STARTED \u2192 /tmp/x.gputrace (eval #2)");
}

TEST_F(CaptureTest, RefusalsWarnOnceAndNeverCapture) {
  const std::string rerun =
      "GPU capture requires MTL_CAPTURE_ENABLED=1 to be exported before the process starts (the Metal capture "
      "layer must be inserted at device creation); skipping capture. Re-run with: MTL_CAPTURE_ENABLED=1 "
      "KORVANE_EP_GPU_CAPTURE=my.gputrace ...";
  struct Case {
    const char* what;
    bool available;
    const char* mtl;
    int start_status;
    std::string warn;
    // Calls expected to reach start_capture: 0 when a check refuses beforehand, 1 when the start
    // itself fails.
    size_t starts;
  };
  const Case cases[] = {
      {"Metal unavailable", false, "1", 0,
       "GPU capture requested but Metal is unavailable (mlx_metal_is_available=false); skipping", 0},
      {"MTL_CAPTURE_ENABLED unset", true, nullptr, 0, rerun, 0},
      {"MTL_CAPTURE_ENABLED not exactly 1", true, "true", 0, rerun, 0},
      {"start refused", true, "1", 1,
       "GPU capture start FAILED for my.gputrace (capture requires MTL_CAPTURE_ENABLED=1 in the environment and a "
       "path ending in .gputrace)",
       1},
  };
  for (const auto& c : cases) {
    // The cases share the fixture, so leftovers of one would spoil the counts of the next.
    log->lines.clear();
    started.clear();
    stops = 0;
    mtl_capture_enabled = c.mtl;
    start_status = c.start_status;
    auto t = tracer({{"KORVANE_EP_GPU_CAPTURE", "my.gputrace"}}, c.available);
    EXPECT_TRUE(evaluate(*t, 4).empty()) << c.what;
    // Four evaluations must leave exactly one warning.
    EXPECT_EQ(log->at(Level::Warn), std::vector<std::string>{c.warn}) << c.what;
    EXPECT_TRUE(log->at(Level::Info).empty()) << c.what;
    EXPECT_EQ(started.size(), c.starts) << c.what;
    EXPECT_EQ(stops, 0) << c.what;
    // A refusal also finishes the capture, which is why later evaluations do not try again.
    EXPECT_TRUE(t->capture_done());
  }
}

TEST_F(CaptureTest, NoCapturePathCountsNothing) {
  // An index without a path asks for no capture, so even the evaluation counter stays at 0.
  auto t = tracer({{"KORVANE_EP_GPU_CAPTURE_EVAL", "0"}});
  EXPECT_TRUE(evaluate(*t, 3).empty());
  EXPECT_EQ(t->evaluation_count(), 0u);
  EXPECT_FALSE(t->capture_done());
  EXPECT_TRUE(log->lines.empty());
}

TEST_F(CaptureTest, ConcurrentEvaluationsCaptureOnce) {
  auto t = tracer({{"KORVANE_EP_GPU_CAPTURE", "1"}, {"KORVANE_EP_GPU_CAPTURE_EVAL", "37"}});
  // Four threads of 25 calls hand out indices 0 to 99, so index 37 falls to exactly one of them.
  std::atomic<int> captured{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      for (int k = 0; k < 25; ++k) {
        if (t->begin_gpu_capture()) captured += 1;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(captured.load(), 1);
  EXPECT_EQ(t->evaluation_count(), 100u);
}

TEST(MetalCapture, PathWithNulNeverReachesMlx) {
  int calls = 0;
  MetalCaptureFns fns;
  fns.start_capture = [&](const char*) {
    ++calls;
    return 0;
  };
  // The explicit length of 12 keeps the NUL inside the string; without it the string would end
  // after "a".
  EXPECT_FALSE(metal_capture::start(fns, std::string("a\0b.gputrace", 12)));
  EXPECT_EQ(calls, 0);
  // A start status of 0 counts as success.
  EXPECT_TRUE(metal_capture::start(fns, "a.gputrace"));
}

TEST(MetalCapture, ThisMachineHasNoMetal) {
  auto log = std::make_shared<testing::LogLines>();
  // Just the log is replaced here; availability comes from the system's own table.
  auto t = MlxTracer::from_switches(testing::switches_of({{"KORVANE_EP_GPU_CAPTURE", "1"}}),
                                    testing::platform_logging_to(log));
  EXPECT_FALSE(t->begin_gpu_capture());
  EXPECT_FALSE(t->begin_gpu_capture());
  EXPECT_EQ(log->at(Level::Warn).size(), 1u);
}

}  // namespace
}  // namespace korvane_ep::trace

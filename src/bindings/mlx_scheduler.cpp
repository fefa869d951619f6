#include "bindings/mlx_scheduler.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>

#include <mlx/primitives.h>
#include <mlx/scheduler.h>

#include "logging/logger.h"

namespace korvane_ep::mlx {
namespace {

// MLX keeps its count private and offers no way to read it. An explicit
// instantiation may name a private member (access is not checked there),
// which hands its pointer to the friend below.
using CountMember = std::atomic<int> mx::scheduler::Scheduler::*;
struct CountTag {
  friend CountMember count_member(CountTag);
};
template <CountMember M>
struct ExposeCount {
  friend CountMember count_member(CountTag) { return M; }
};
template struct ExposeCount<&mx::scheduler::Scheduler::n_active_tasks_>;

// One evaluation counts at most one task past the limit before it waits.
constexpr int kTasksPerEvaluation = kSchedulerTaskLimit + 1;

std::mutex g_watch_lock;
int g_evaluations = 0;  // evaluations of the provider in progress, under g_watch_lock

// With no other evaluation in progress every counted task has finished: what
// stands counted can never come down by itself. Under g_watch_lock.
void release_stale_count(const mx::Stream& stream) {
  int stale = scheduler_tasks_in_flight();
  if (stale <= 0) return;
  logging::debug(
      "MLX scheduler: {} task(s) left counted in flight by a failed evaluation; "
      "released",
      stale);
  for (int i = 0; i < stale; ++i) mx::scheduler::notify_task_completion(stream);
}

// Waits for the stream's queue to run dry. The failure a task left on the
// stream is rethrown by the first queueing from the main thread and by the
// wait: both are expected here, and clear it.
void drain(const mx::Stream& stream) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      mx::synchronize(stream);
      return;
    } catch (const std::exception& e) {
      logging::debug("MLX stream {} drained after a failure: {}", stream.index, e.what());
    } catch (...) {
    }
  }
}

}  // namespace

int scheduler_tasks_in_flight() {
  return (mx::scheduler::scheduler().*count_member(CountTag{})).load();
}

SchedulerWatch::SchedulerWatch() {
  std::lock_guard<std::mutex> lock(g_watch_lock);
  if (g_evaluations == 0) {
    release_stale_count(mx::default_stream(mx::Device::cpu));
  } else if (int n = scheduler_tasks_in_flight(), stale = n - kTasksPerEvaluation * g_evaluations;
             stale > kSchedulerTaskLimit) {
    opened_ = fail(
        fmt::format("MLX scheduler: {} tasks stand counted in flight that will never finish; the "
                    "evaluation would wait forever for capacity",
                    n));
    return;
  }
  ++g_evaluations;
  counted_ = true;
}

SchedulerWatch::~SchedulerWatch() {
  if (!counted_) return;
  std::lock_guard<std::mutex> lock(g_watch_lock);
  --g_evaluations;
}

void SchedulerWatch::after_failure(const std::vector<mx::Stream>& streams) {
  for (const auto& s : streams) drain(s);
  std::lock_guard<std::mutex> lock(g_watch_lock);
  if (g_evaluations == 1) {
    release_stale_count(streams.empty() ? mx::default_stream(mx::Device::cpu) : streams.front());
  }
}

void run_on_stream(const mx::Stream& stream, std::function<void()> task) {
  mx::scheduler::enqueue(stream, std::move(task));
}

std::vector<mx::Stream> streams_of(const std::vector<mx::array>& arrays) {
  std::vector<mx::Stream> out;
  for (const auto& a : arrays) {
    if (!a.has_primitive()) continue;
    const mx::Stream& s = a.primitive().stream();
    if (std::find(out.begin(), out.end(), s) == out.end()) out.push_back(s);
  }
  return out;
}

}  // namespace korvane_ep::mlx

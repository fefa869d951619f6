// The provider's watch over MLX's count of scheduler tasks in flight.
//
// MLX's CPU command encoder counts one task in flight for every tenth
// dispatch, queues it, and queues a second task that brings the count down.
// Once a task has failed on the stream thread, the next queueing from the main
// thread rethrows that failure; when that queueing is a counted task's, its
// completion is never queued and the count stays up for good. Every later
// evaluation that finds more tasks counted than MLX's limit waits for one to
// finish, which none ever does.
//
// MLX's completion task wakes the waiting evaluation through the C++
// runtime's table of atomic waiters. Code of this library that queues such a
// task (MLX's encoder dispatch is a header template) wakes through this
// library's own copy of that table, which the export map keeps local: the
// evaluation waiting in MLX never learns the count came down and sleeps for
// good. The provider's kernels therefore queue their work uncounted.
#pragma once

#include <functional>
#include <vector>

#include <mlx/mlx.h>

#include "lib/result.h"

namespace korvane_ep::mlx {

namespace mx = ::mlx::core;

// MLX's limit of counted tasks before an evaluation waits for one to finish.
inline constexpr int kSchedulerTaskLimit = 10;

// The tasks MLX counts in flight now, on every stream.
int scheduler_tasks_in_flight();

// Held over one evaluation of the provider. Opening it releases the count
// that failed evaluations left standing when no other evaluation of the
// provider runs; when others run and the count left standing is over MLX's
// limit, it fails instead, so that no evaluation waits forever.
class SchedulerWatch {
 public:
  SchedulerWatch();
  ~SchedulerWatch();
  SchedulerWatch(const SchedulerWatch&) = delete;
  SchedulerWatch& operator=(const SchedulerWatch&) = delete;

  // The failure of opening, or success.
  const Status& opened() const { return opened_; }

  // After a failed evaluation: waits until the streams have run what it
  // queued, clears the failure they keep, and releases the count it left.
  void after_failure(const std::vector<mx::Stream>& streams);

 private:
  Status opened_;
  bool counted_ = false;
};

// Queues a kernel's work on the stream's thread, after the work queued
// before it, without counting it in flight: in place of MLX's encoder
// dispatch in the provider's own primitives.
void run_on_stream(const mx::Stream& stream, std::function<void()> task);

// The streams the pending arrays among these evaluate on.
std::vector<mx::Stream> streams_of(const std::vector<mx::array>& arrays);

}  // namespace korvane_ep::mlx

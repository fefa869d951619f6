// GPU memory and utilisation counter samples.
#include "trace/tracer.h"

namespace korvane_ep::trace {

// Memory samples come first and need only the device; the utilisation sample is added when a
// sampler exists and has a value.
void MlxTracer::sample_gpu_counters() {
  if (!tracing() || metal_device_ == nullptr) return;
  uint64_t allocated = platform_.metal.current_allocated_size(metal_device_);
  uint64_t working_set = platform_.metal.recommended_max_working_set_size(metal_device_);
  // One timestamp serves every sample of this call, so the counters line up in time.
  uint64_t ts = quillet::TraceClock::now_micros();
  {
    std::lock_guard<std::mutex> g(counters_lock_);
    counters_.push_back(
        CounterSample{"mlx.gpu_mem_bytes", "bytes", static_cast<double>(allocated), ts});
    // A working set of 0 would divide by zero, so the percentage is left out; 6 GiB allocated of
    // 12 GiB gives 50.0.
    if (working_set != 0) {
      counters_.push_back(CounterSample{
          "mlx.gpu_mem_pct", "pct",
          static_cast<double>(allocated) / static_cast<double>(working_set) * 100.0, ts});
    }
  }
  // Sampler, then counters: the tracer's one nested lock order.
  std::lock_guard<std::mutex> g(sampler_lock_);
  if (!sampler_) return;
  // The sampler lock stays held here because sample() replaces the sampler's stored previous
  // sample.
  std::optional<double> util = sampler_->sample();
  if (!util) return;
  std::lock_guard<std::mutex> c(counters_lock_);
  counters_.push_back(CounterSample{"mlx.gpu_util_pct", "pct", *util, ts});
}

}  // namespace korvane_ep::trace

// The process-wide provider tracer.
#pragma once

#include <cstdint>

namespace korvane_ep::trace {

class MlxTracer {
 public:
  // The one tracer of the process, built on first use.
  static MlxTracer& global();

  bool tracing() const { return tracing_; }
  bool verbose() const { return verbose_; }
  bool tracing_or_verbose() const { return tracing_ || verbose_; }

  void record_copy_wrap(uint64_t bytes);
  void record_managed_wrap(uint64_t bytes, bool aligned);

 private:
  MlxTracer();
  bool tracing_ = false;
  bool verbose_ = false;
};

}  // namespace korvane_ep::trace

#include "trace/tracer.h"

#include <cstdlib>
#include <cstring>

namespace korvane_ep::trace {

MlxTracer::MlxTracer() {
  const char* path = std::getenv("KORVANE_EP_TRACE");
  tracing_ = path != nullptr && path[0] != '\0';
  const char* verbose = std::getenv("KORVANE_EP_VERBOSE");
  verbose_ = tracing_ || (verbose != nullptr && std::strcmp(verbose, "1") == 0);
}

MlxTracer& MlxTracer::global() {
  static MlxTracer* tracer = new MlxTracer();
  return *tracer;
}

void MlxTracer::record_copy_wrap(uint64_t) {}
void MlxTracer::record_managed_wrap(uint64_t, bool) {}

}  // namespace korvane_ep::trace

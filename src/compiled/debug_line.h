// Debug lines of the compiled paths: written only while tracing or in
// verbose mode, and when the log level admits Debug.
#pragma once

#include <utility>

#include "logging/logger.h"
#include "trace/tracer.h"

namespace korvane_ep::compiled {

template <typename... A>
void debug_line(fmt::format_string<A...> f, A&&... args) {
  if (trace::MlxTracer::global().tracing_or_verbose()) logging::debug(f, std::forward<A>(args)...);
}

}  // namespace korvane_ep::compiled

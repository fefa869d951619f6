// The trace file's content: the collected events followed by the counter
// samples, as one Chrome-trace JSON array.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "trace/tracer.h"

namespace korvane_ep::trace {

// Shortest text that reads back as the same double, without exponent.
std::string format_counter_value(double value);

// Appends one counter sample object (names and series are written as they are).
void write_counter_sample(std::string& out, const CounterSample& sample, uint64_t pid);

// Splices the samples into the event array text.
std::string splice_counter_samples(std::string events_json,
                                   const std::vector<CounterSample>& samples, uint64_t pid);

}  // namespace korvane_ep::trace

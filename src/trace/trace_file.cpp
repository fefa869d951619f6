#include "trace/trace_file.h"

#include <charconv>
#include <cmath>

#include <fmt/format.h>

namespace korvane_ep::trace {

std::string format_counter_value(double value) {
  // JSON has no non-finite numbers; no counter produces one, but a file that
  // cannot be read back would lose the whole trace.
  if (!std::isfinite(value)) return "0";
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  std::string text(buf, r.ptr);
  if (text == "-0") text = "0";
  return text;
}

void write_counter_sample(std::string& out, const CounterSample& s, uint64_t pid) {
  fmt::format_to(
      std::back_inserter(out),
      "{{\"name\":\"{}\",\"cat\":\"gpu_counter\",\"ph\":\"C\",\"ts\":{},\"pid\":{},\"tid\":0,"
      "\"args\":{{\"{}\":{}}}}}",
      s.name, s.ts, pid, s.series, format_counter_value(s.value));
}

std::string splice_counter_samples(std::string json, const std::vector<CounterSample>& samples,
                                   uint64_t pid) {
  std::string tail;
  for (const auto& s : samples) {
    tail += ',';
    write_counter_sample(tail, s, pid);
  }
  if (json.empty() || json.back() != ']') return json;
  bool no_events = json == "[]";
  json.pop_back();
  if (!tail.empty()) json.append(no_events ? tail.substr(1) : tail);
  json += ']';
  return json;
}

}  // namespace korvane_ep::trace

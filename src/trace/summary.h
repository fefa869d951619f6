// The teardown reports: the slowest operators and the session summary.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quillet/args.h"
#include "trace/tracer.h"

namespace korvane_ep::trace {

inline constexpr const char* kTimingKind =
    "build-time (fusion intact; per-kernel GPU detail: KORVANE_EP_GPU_CAPTURE)";

struct Report {
  std::string text;
  quillet::Args args;
};

// The ten operator types with the largest total time, from the timings in
// the order their map yields them; none when there are no timings.
std::optional<Report> slowest_ops_report(
    const std::vector<std::pair<std::string, OpTiming>>& timings);

// One session's summary: its own claims, and the compute, memory and phase
// counts the process gained since the session began.
Summary session_summary(const Summary& now, const Summary& at_start, const Summary& claims);

// The session summary text; none before any GetCapability or Compute.
std::optional<std::string> session_summary_text(const Summary& s);
// The arguments of the "mlx.session_summary" instant.
quillet::Args session_summary_args(const Summary& s);

// Replaces the file at `path` with `content` through a temporary file in the
// same directory, so a failed write leaves the previous file whole. Returns
// the operating system's error text on failure.
std::optional<std::string> write_file_replacing(const std::string& path, std::string_view content);

}  // namespace korvane_ep::trace

/*
 * Turns the tracer's totals into end-of-session output: a table of the slowest ops, a session
 * summary and a trace file. Free functions compute the figures and format them as text or span
 * arguments, and the MlxTracer methods lock the shared state, then log and record the results.
 * provider_teardown runs these steps in order, with the export last. Session figures are
 * differences between the running totals and a snapshot from the session's start, except the claim
 * figures, which the caller supplies.
 */
#include "trace/summary.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <system_error>

#include <fmt/format.h>

#include "quillet/chrome.h"
#include "trace/trace_file.h"

namespace korvane_ep::trace {
namespace {

constexpr double kMiB = 1048576.0;

// A total of 0 is treated as 1, so ops that all took 0 us show 0.0% rather than NaN.
double percent_of(uint64_t part, uint64_t total) {
  return static_cast<double>(part) / static_cast<double>(std::max<uint64_t>(total, 1)) * 100.0;
}

std::string os_error(int err) { return std::error_code(err, std::system_category()).message(); }

}  // namespace

std::optional<Report> slowest_ops_report(
    const std::vector<std::pair<std::string, OpTiming>>& timings) {
  if (timings.empty()) return std::nullopt;
  uint64_t total = 0;
  // Summed before the list is cut to ten, so each percentage is a share of all op time: 300 us and
  // 100 us give 75.0% and 25.0%.
  for (const auto& [type, t] : timings) total += t.micros;
  std::vector<std::pair<std::string, OpTiming>> kept = timings;
  // Stable, so op types with equal times keep their input order.
  std::stable_sort(kept.begin(), kept.end(),
                   [](const auto& a, const auto& b) { return a.second.micros > b.second.micros; });
  if (kept.size() > 10) kept.resize(10);

  Report r;
  r.text = fmt::format("slowest ops ({}), total {} us across {} op-type(s):\n", kTimingKind, total,
                       kept.size());
  r.args.with("timing_kind", kTimingKind).with("total_us", total);
  for (size_t i = 0; i < kept.size(); ++i) {
    const auto& [type, t] = kept[i];
    double pct = percent_of(t.micros, total);
    fmt::format_to(std::back_inserter(r.text),
                   "  {:>2}. {:<20} {:>10} us  {:>5.1f}%  ({} call(s))\n", i + 1, type, t.micros,
                   pct, t.count);
    // The zero-padded rank, as in "01_MatMul", keeps the keys in rank order when a viewer sorts
    // them by name.
    r.args.with(fmt::format("{:02}_{}", i + 1, type),
                fmt::format("{}us {:.1f}% x{}", t.micros, pct, t.count));
  }
  return r;
}

// Claim figures are copied from claims as they are; path counts, the other counters and phases are
// reduced by their values in at_start.
Summary session_summary(const Summary& now, const Summary& at_start, const Summary& claims) {
  Summary s;
  s.get_capability_calls = claims.get_capability_calls;
  s.claimed_nodes = claims.claimed_nodes;
  s.total_nodes = claims.total_nodes;
  s.fused_subgraphs = claims.fused_subgraphs;
  s.unclaimed = claims.unclaimed;
  // Clamps at 0, since an unsigned subtraction would wrap to a huge number; 12 now and 5 at the
  // start give 7.
  auto since = [](uint64_t later, uint64_t earlier) {
    return later > earlier ? later - earlier : 0;
  };
  for (size_t i = 0; i < s.path_counts.size(); ++i) {
    s.path_counts[i] = since(now.path_counts[i], at_start.path_counts[i]);
  }
  // Loops over pointers to members, so a new counter has to be added to this list to appear in the
  // session's result.
  for (uint64_t Summary::*count :
       {&Summary::cache_hits, &Summary::cache_misses, &Summary::cache_retraces,
        &Summary::managed_wraps, &Summary::managed_wrap_bytes, &Summary::managed_wraps_aligned,
        &Summary::copy_wraps, &Summary::copy_wrap_bytes, &Summary::delta_copyouts,
        &Summary::delta_copyout_bytes, &Summary::full_copyouts, &Summary::full_copyout_bytes}) {
    s.*count = since(now.*count, at_start.*count);
  }
  for (const auto& [name, total] : now.phases) {
    auto before = at_start.phases.find(name);
    // A phase unknown at the start keeps its full total.
    PhaseTotal grown = total;
    if (before != at_start.phases.end()) {
      grown.micros = since(total.micros, before->second.micros);
      grown.count = since(total.count, before->second.count);
    }
    // Phases that did not run during the session are left out.
    if (grown.count != 0) s.phases.emplace(name, grown);
  }
  return s;
}

// Gives none when there were no GetCapability calls and no compute path ran, so an idle session
// prints nothing.
std::optional<std::string> session_summary_text(const Summary& s) {
  const auto& p = s.path_counts;
  if (s.get_capability_calls == 0 && p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 0)
    return std::nullopt;
  double claim_pct = s.total_nodes == 0 ? 0.0
                                        : static_cast<double>(s.claimed_nodes) /
                                              static_cast<double>(s.total_nodes) * 100.0;
  std::string t = "===== Korvane EP session summary =====\n";
  // The inserter refers to the string itself, so format_to and += can be mixed freely below.
  auto out = std::back_inserter(t);
  fmt::format_to(
      out,
      "  claim:   {}/{} nodes claimed ({:.1f}%) across {} fused subgraph(s), {} GetCapability call(s)\n",
      s.claimed_nodes, s.total_nodes, claim_pct, s.fused_subgraphs, s.get_capability_calls);
  if (!s.unclaimed.empty()) {
    t += "           unclaimed (\u2192 CPU):\n";
    // Points into s.unclaimed to sort without copying; s is not changed while these pointers are
    // in use.
    std::vector<const std::pair<const std::string, UnclaimedCount>*> entries;
    for (const auto& e : s.unclaimed) entries.push_back(&e);
    std::stable_sort(entries.begin(), entries.end(), [](const auto* a, const auto* b) {
      // Highest count first; ties keep the order of s.unclaimed, and only the first eight are
      // printed.
      return a->second.count > b->second.count;
    });
    if (entries.size() > 8) entries.resize(8);
    for (const auto* e : entries) {
      fmt::format_to(
          out, "             - {} x{}: {}\n", e->first, e->second.count,
          e->second.reason.empty() ? std::string("no MLX handler / opset") : e->second.reason);
    }
  }
  fmt::format_to(
      out,
      "  compute: decode={} prefill={} general={} eager={}  (cache: {} HIT / {} MISS / {} RETRACE)\n",
      p[0], p[1], p[2], p[3], s.cache_hits, s.cache_misses, s.cache_retraces);
  fmt::format_to(
      out,
      "  memory:  managed-wrap {} ({} zero-copy aligned), {:.2f} MiB borrowed; copy-wrap {}, {:.2f} MiB\n",
      s.managed_wraps, s.managed_wraps_aligned, static_cast<double>(s.managed_wrap_bytes) / kMiB,
      s.copy_wraps, static_cast<double>(s.copy_wrap_bytes) / kMiB);
  fmt::format_to(out, "           copy-out: delta {} ({:.2f} MiB) vs full {} ({:.2f} MiB)\n",
                 s.delta_copyouts, static_cast<double>(s.delta_copyout_bytes) / kMiB,
                 s.full_copyouts, static_cast<double>(s.full_copyout_bytes) / kMiB);
  if (!s.phases.empty()) {
    t += "  timing:  ";
    bool first = true;
    for (const auto& [name, ph] : s.phases) {
      if (!first) t += ", ";
      first = false;
      fmt::format_to(out, "{}={}us (x{})", name, ph.micros, ph.count);
    }
    t += '\n';
  }
  t += std::string(35, '=');
  return t;
}

// The percentage is passed as text with one decimal, so 3 of 4 nodes gives "75.0"; with no nodes
// at all it is "0.0".
quillet::Args session_summary_args(const Summary& s) {
  double claim_pct = s.total_nodes == 0 ? 0.0
                                        : static_cast<double>(s.claimed_nodes) /
                                              static_cast<double>(s.total_nodes) * 100.0;
  quillet::Args a;
  a.with("claimed_nodes", s.claimed_nodes)
      .with("total_nodes", s.total_nodes)
      .with("claim_pct", fmt::format("{:.1f}", claim_pct))
      .with("fused_subgraphs", s.fused_subgraphs)
      .with("path_decode", s.path_counts[0])
      .with("path_prefill", s.path_counts[1])
      .with("path_general", s.path_counts[2])
      .with("path_eager", s.path_counts[3])
      .with("cache_hit", s.cache_hits)
      .with("cache_miss", s.cache_misses)
      .with("cache_retrace", s.cache_retraces)
      .with("managed_wrap_bytes", s.managed_wrap_bytes)
      .with("managed_wrap_aligned", s.managed_wraps_aligned)
      .with("delta_copyout_bytes", s.delta_copyout_bytes)
      .with("full_copyout_bytes", s.full_copyout_bytes);
  return a;
}

// Writes a temporary file and renames it over the target, so a reader finds the old content or the
// whole new content, never a part. Returns the error text, or none on success.
std::optional<std::string> write_file_replacing(const std::string& path, std::string_view content) {
  static std::atomic<uint64_t> seq{0};
  // A short name of our own in the target's directory, so the rename stays
  // within one file system and any target name that fits also fits here.
  size_t slash = path.rfind('/');
  // "out.json" gives ".", "a/out.json" gives "a", and "/out.json" gives "/", where cutting at the
  // slash would leave nothing.
  std::string dir =
      slash == std::string::npos ? std::string(".") : path.substr(0, slash == 0 ? 1 : slash);
  // The process id separates processes and the sequence number separates calls within one.
  std::string tmp = fmt::format("{}/.korvane-trace-{}-{}.tmp", dir, getpid(), seq.fetch_add(1));
  // The umask applies to the new file as it would to the target itself.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return os_error(errno);
  const char* p = content.data();
  size_t left = content.size();
  int err = 0;
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      // A signal arrived before anything was written, so the same write is tried again.
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    // write may take fewer bytes than asked; the loop goes on with the rest.
    p += n;
    left -= static_cast<size_t>(n);
  }
  // Flushed before the rename, so that the target name does not come to stand for data that has
  // not reached the disk.
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  // The file is closed even after a failure, and the first error is the one reported.
  if (::close(fd) != 0 && err == 0) err = errno;
  // Reached with err still 0 only if every earlier step succeeded, so a failed write leaves the
  // old target in place.
  if (err == 0 && ::rename(tmp.c_str(), path.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(tmp.c_str());
    return os_error(err);
  }
  return std::nullopt;
}

void MlxTracer::log_slowest_ops() {
  if (!tracing()) return;
  auto report = slowest_ops_report(op_timings());
  if (!report) return;
  log(logging::Level::Info, "{}", report->text);
  // The arguments are moved out here, the last use of the report.
  context_.instant("mlx.slowest_ops", "summary", std::move(report->args));
}

void MlxTracer::log_summary(const Summary& at_start, const Summary& claims) {
  if (!tracing_or_verbose()) return;
  // Held to the end of the method, through logging and the instant event, so nothing called from
  // here may take this lock again.
  std::lock_guard<std::mutex> g(summary_lock_);
  Summary session = session_summary(summary_, at_start, claims);
  const auto& p = session.path_counts;
  // Tested here as well as in session_summary_text, because the instant event below does not
  // depend on the text.
  if (session.get_capability_calls == 0 && p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 0) return;
  if (platform_.log_enabled(logging::Level::Info)) {
    if (auto text = session_summary_text(session)) platform_.log(logging::Level::Info, *text);
  }
  if (tracing()) context_.instant("mlx.session_summary", "summary", session_summary_args(session));
}

void MlxTracer::export_trace() {
  if (!tracing() || !collector_) return;
  // Events are snapshotted before the counter lock is taken.
  std::vector<quillet::TraceEvent> events = collector_->snapshot();
  // The spans are converted before locking, so counter sampling is not held up by that work.
  std::string json = quillet::chrome::to_chrome_json(events);
  std::lock_guard<std::mutex> g(counters_lock_);
  // The lock stays held through the file write, so the sample count logged below matches what was
  // written, and sampling waits until then.
  json = splice_counter_samples(std::move(json), counters_, context_.pid());
  if (auto err = write_file_replacing(*trace_path_, json)) {
    log(logging::Level::Error, "trace export to {} failed: {}", *trace_path_, *err);
    return;
  }
  log(logging::Level::Info, "wrote MLX trace ({} span event(s), {} counter sample(s)) to {}",
      events.size(), counters_.size(), *trace_path_);
}

// The first two steps record instant events, so they come before export_trace takes its snapshot.
// Verbose mode without tracing gets only the summary.
void MlxTracer::provider_teardown(const Summary& at_start, const Summary& claims) {
  if (tracing()) log_slowest_ops();
  if (tracing_or_verbose()) log_summary(at_start, claims);
  if (tracing()) export_trace();
}

}  // namespace korvane_ep::trace

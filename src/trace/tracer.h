// The process-wide provider tracer: reads the tracing switches once, owns
// the span-trace context, and offers the recording operations the engine,
// Compute and node claiming report through. Recording never fails.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "logging/logger.h"
#include "quillet/args.h"
#include "quillet/clock.h"
#include "quillet/collector.h"
#include "quillet/context.h"
#include "trace/ioreport.h"
#include "trace/metal_capture.h"
#include "trace/platform.h"
#include "trace/region.h"
#include "trace/signpost.h"

namespace korvane_ep::trace {

using Instant = quillet::Instant;
using Duration = std::chrono::steady_clock::duration;

struct CounterSample {
  std::string name;
  std::string series;
  double value = 0;
  uint64_t ts = 0;  // microseconds, monotonic clock
};

// Compute paths and cache outcomes, numbered as Compute reports them.
enum ComputePath : int { kDecode = 0, kPrefill = 1, kGeneral = 2, kEager = 3 };
enum CacheOutcome : int { kHit = 0, kMiss = 1, kRetrace = 2, kNotApplicable = 3 };
const char* compute_path_name(int path);
const char* cache_outcome_name(int outcome);

// The lowering a translate operation chose, as noted on its context.
struct PathNote {
  enum class Kind { None, Fast, Composed };
  Kind kind = Kind::None;
  std::string text;  // fused kernel name, or why operations were composed

  static PathNote fast(std::string_view kernel) { return {Kind::Fast, std::string(kernel)}; }
  static PathNote composed(std::string reason) { return {Kind::Composed, std::move(reason)}; }
  bool empty() const { return kind == Kind::None; }
};

// What the tracer needs of a prepared node.
struct OpRef {
  std::string_view op_type;
  std::string_view domain;
  std::string_view name;
  uint64_t node_index = 0;
};

template <typename Node>
OpRef op_ref(const Node& n) {
  return OpRef{n.op_type, n.domain, n.name, n.node_index};
}

// "node_id", "node", "device", "op_type" and, outside the default domain, "domain".
quillet::Args standard_op_args(const OpRef& node);
template <typename Node>
quillet::Args standard_op_args(const Node& node) {
  return standard_op_args(op_ref(node));
}

struct UnclaimedCount {
  uint64_t count = 0;
  std::string reason;
};

struct PhaseTotal {
  uint64_t micros = 0;
  uint64_t count = 0;
};

struct OpTiming {
  uint64_t micros = 0;
  uint64_t count = 0;
};

// The session summary's counts, accumulated for the whole process (a
// provider's report takes its own share, trace/summary.h).
struct Summary {
  // plan key ("path:partition") -> shape keys seen with it
  std::unordered_map<std::string, std::unordered_set<std::string>> seen_shape_keys;
  uint64_t get_capability_calls = 0;
  uint64_t claimed_nodes = 0;
  uint64_t total_nodes = 0;
  uint64_t fused_subgraphs = 0;
  std::map<std::string, UnclaimedCount> unclaimed;
  std::array<uint64_t, 4> path_counts{};  // by ComputePath
  uint64_t cache_hits = 0;
  uint64_t cache_misses = 0;
  uint64_t cache_retraces = 0;
  uint64_t managed_wraps = 0;
  uint64_t managed_wrap_bytes = 0;
  uint64_t managed_wraps_aligned = 0;
  uint64_t copy_wraps = 0;
  uint64_t copy_wrap_bytes = 0;
  uint64_t delta_copyouts = 0;
  uint64_t delta_copyout_bytes = 0;
  uint64_t full_copyouts = 0;
  uint64_t full_copyout_bytes = 0;
  std::map<std::string, PhaseTotal, std::less<>> phases;
};

// The tracing switches as read from the environment.
struct Switches {
  std::optional<std::string> trace_path;
  std::optional<std::string> capture_path;
  uint64_t capture_eval_index = 0;
  bool signposts = false;
  bool verbose = false;

  // `getenv` answers for one name; null means unset.
  using Lookup = std::function<const char*(const char*)>;
  static Switches read(const Lookup& getenv);
};

// Parses a capture evaluation index: trimmed, decimal, optional "+"; else 0.
uint64_t parse_capture_eval_index(std::string_view text);

class MlxTracer {
 public:
  // The one tracer of the process, built from the environment on first use.
  static MlxTracer& global();
  // A tracer of its own, for tests.
  static std::unique_ptr<MlxTracer> from_switches(Switches switches);
  static std::unique_ptr<MlxTracer> from_switches(Switches switches, Platform platform);

  MlxTracer(const MlxTracer&) = delete;
  MlxTracer& operator=(const MlxTracer&) = delete;

  bool tracing() const { return trace_path_.has_value(); }
  bool verbose() const { return verbose_; }
  bool tracing_or_verbose() const { return tracing() || verbose_; }
  // A signpost log is held (tracing, or KORVANE_EP_SIGNPOST=1).
  bool signposts() const { return signpost_log_ != nullptr; }
  signpost::Log* signpost_log() const { return signpost_log_; }
  bool has_metal_device() const { return metal_device_ != nullptr; }
  bool has_gpu_sampler();
  const std::optional<std::string>& trace_path() const { return trace_path_; }
  const std::optional<std::string>& capture_path() const { return capture_path_; }
  uint64_t capture_eval_index() const { return capture_eval_index_; }
  const quillet::TraceContext& context() const { return context_; }
  // Present exactly when tracing is on.
  const std::shared_ptr<quillet::MemoryCollector>& collector() const { return collector_; }

  // Callers test tracing() first.
  void push_counter(std::string_view name, std::string_view series, double value);
  // Counter samples are kept up to the trace events' capacity; later ones are
  // dropped with one warning on stderr.
  size_t counter_capacity() const;
  void record_phase(std::string_view phase, Duration d);
  void record_copyout(bool delta, uint64_t bytes, Duration d);
  void record_copy_wrap(uint64_t bytes);
  void record_managed_wrap(uint64_t bytes, bool aligned);

  void record_op_meta(const OpRef& node, Instant start, Duration d, std::string_view output_shapes,
                      std::string_view input_shapes, std::string_view dtype, uint64_t elements,
                      uint64_t bytes);
  template <typename Node>
  void record_op_meta(const Node& node, Instant start, Duration d, std::string_view output_shapes,
                      std::string_view input_shapes, std::string_view dtype, uint64_t elements,
                      uint64_t bytes) {
    if (!tracing()) return;
    record_op_meta(op_ref(node), start, d, output_shapes, input_shapes, dtype, elements, bytes);
  }

  void record_op_path(const OpRef& node, std::optional<Instant> start, const PathNote& note);
  template <typename Node>
  void record_op_path(const Node& node, std::optional<Instant> start, const PathNote& note) {
    if (!tracing() || note.empty()) return;
    record_op_path(op_ref(node), start, note);
  }

  // `nodes` is the plan's node list; its address identifies the plan.
  template <typename Node>
  // partition_id names the plan for the whole process (never reused).
  void record_compute_path(int path, int outcome, std::string_view shape_key, uint64_t partition_id,
                           const std::vector<Node>& nodes) {
    if (!tracing_or_verbose()) return;
    std::string ops, names;
    if (tracing()) {
      for (size_t i = 0; i < nodes.size(); ++i) {
        if (i != 0) ops += ',', names += ',';
        ops += nodes[i].op_type;
        names += nodes[i].name;
      }
    }
    record_compute_path(path, outcome, shape_key, partition_id, nodes.size(), ops, names);
  }
  void record_compute_path(int path, int outcome, std::string_view shape_key, uint64_t partition_id,
                           size_t node_count, std::string_view ops, std::string_view node_names);

  // Names the calling thread in the trace, once per thread.
  void note_thread(std::string_view name);

  // The span and signpost interval around one MLX evaluation; end it right
  // after the evaluation, whether or not it failed.
  Region eval_region();
  // The same around one run of a fused node of `nodes` nodes.
  Region subgraph_region(uint64_t nodes);
  // Times one phase ("translate", "compile"); none unless tracing or verbose.
  // `phase` must live as long as the program.
  std::optional<PhaseGuard> begin_phase(const char* phase);

  // GPU memory and utilisation counter samples (tracing with a Metal device).
  void sample_gpu_counters();

  // Starts the GPU capture when this evaluation is the one asked for; call
  // right before each MLX evaluation and end the guard right after it.
  std::optional<CaptureGuard> begin_gpu_capture();
  uint64_t evaluation_count() const { return eval_counter_.load(); }
  bool capture_done() const { return capture_done_.load(); }

  // Provider teardown: the slowest-operators report (tracing), the session
  // summary (tracing or verbose) and the trace file (tracing), in that order.
  // The summary is the session's: its claims, and what the process's counts
  // grew by since at_start.
  void provider_teardown(const Summary& at_start, const Summary& claims);
  void log_slowest_ops();
  void log_summary(const Summary& at_start, const Summary& claims);
  void export_trace();

  // Runs f on the summary under its lock.
  template <typename F>
  decltype(auto) with_summary(F&& f) {
    std::lock_guard<std::mutex> g(summary_lock_);
    return std::forward<F>(f)(summary_);
  }
  // Runs f on the counter samples under their lock.
  template <typename F>
  decltype(auto) with_counter_samples(F&& f) {
    std::lock_guard<std::mutex> g(counters_lock_);
    return std::forward<F>(f)(static_cast<const std::vector<CounterSample>&>(counters_));
  }
  std::vector<std::pair<std::string, OpTiming>> op_timings() const;
  uint64_t composed_count(std::string_view op_type) const;

 private:
  MlxTracer(Switches switches, Platform platform);

  template <typename... A>
  void log(logging::Level level, fmt::format_string<A...> f, A&&... args) const {
    if (!platform_.log_enabled(level)) return;
    platform_.log(level, fmt::format(f, std::forward<A>(args)...));
  }

  Platform platform_;

  std::optional<std::string> trace_path_;
  std::optional<std::string> capture_path_;
  quillet::TraceContext context_;
  std::shared_ptr<quillet::MemoryCollector> collector_;

  void append_counter(CounterSample sample);
  std::mutex counters_lock_;
  std::vector<CounterSample> counters_;  // at most counter_capacity() samples
  std::atomic<bool> counters_warned_{false};

  mutable std::mutex composed_lock_;
  std::unordered_map<std::string, uint64_t> composed_counts_;

  signpost::Log* signpost_log_ = nullptr;
  void* metal_device_ = nullptr;
  uint64_t capture_eval_index_ = 0;
  std::atomic<uint64_t> eval_counter_{0};

  mutable std::mutex op_timings_lock_;
  std::unordered_map<std::string, OpTiming> op_timings_;

  std::mutex sampler_lock_;
  std::optional<ioreport::GpuUtil> sampler_;

  std::mutex summary_lock_;
  Summary summary_;

  bool verbose_ = false;
  std::atomic<bool> capture_done_{false};
};

}  // namespace korvane_ep::trace

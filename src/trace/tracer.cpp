/*
 * Reads the tracing switches, sets up one tracer from them, and records operators, copies, phases
 * and compute paths as they happen. Trace events go to a quillet context that stays a no-op unless
 * a trace path is set, and counter samples go to a separate capped list. Running totals are kept
 * beside them, so verbose mode can gather a summary without any trace. The totals, operator
 * timings, composed counts and samples have a mutex each, and the recording methods release one
 * before taking the next.
 */
#include "trace/tracer.h"

#include "lib/switches.h"

#include <cstdlib>
#include <cstdio>
#include <limits>

#include <fmt/format.h>

#include "quillet/chrome.h"

namespace korvane_ep::trace {
namespace {

// Indexed by ComputePath, so the order must follow that enum; the table below follows CacheOutcome
// in the same way.
constexpr const char* kPathNames[] = {"decode", "prefill", "general", "eager"};
constexpr const char* kOutcomeNames[] = {"HIT", "MISS", "RETRACE", "n/a"};

// Unicode White_Space, UTF-8 encoded.
constexpr std::string_view kWhiteSpace[] = {
    "\t",     "\n",     "\v",     "\f",     "\r",     " ",      "\u0085", "\u00A0", "\u1680",
    "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006", "\u2007", "\u2008",
    "\u2009", "\u200A", "\u2028", "\u2029", "\u202F", "\u205F", "\u3000"};

// Strips whole encoded characters from both ends. One pass tries the entries in table order, so it
// repeats until a pass removes nothing: for " \t5" the first pass drops the space, the second the
// tab, and the third ends the loop. Text made only of white space comes back empty.
std::string_view trim_white_space(std::string_view s) {
  for (bool again = true; again;) {
    again = false;
    for (auto ws : kWhiteSpace) {
      if (s.starts_with(ws)) s.remove_prefix(ws.size()), again = true;
      if (s.ends_with(ws)) s.remove_suffix(ws.size()), again = true;
    }
  }
  return s;
}

// A variable counts only when present and valid UTF-8.
std::optional<std::string_view> read_var(const Switches::Lookup& getenv, const char* name) {
  const char* v = getenv(name);
  if (v == nullptr || !quillet::chrome::valid_utf8(v)) return std::nullopt;
  // The view borrows the lookup's own storage, so callers copy whatever they keep.
  return std::string_view(v);
}

// A switch that carries a value: one that is not valid UTF-8 counts as absent,
// with a warning.
std::optional<std::string_view> read_value(const Switches::Lookup& getenv, const char* name) {
  auto v = read_var(getenv, name);
  // An empty result can mean unset or malformed; asking again for the raw pointer tells them
  // apart, so an unset variable gives no warning.
  const char* raw = v ? nullptr : getenv(name);
  if (raw != nullptr) warn_malformed_switch(name, raw, "valid UTF-8 text");
  return v;
}

uint64_t micros(Duration d) { return quillet::whole_micros(d); }

thread_local bool THREAD_NAMED = false;

}  // namespace

// An out-of-range number falls back to "eager", in line with the clamp in record_compute_path.
const char* compute_path_name(int path) {
  return path >= 0 && path < 4 ? kPathNames[path] : "eager";
}

const char* cache_outcome_name(int outcome) {
  return outcome >= 0 && outcome < 4 ? kOutcomeNames[outcome] : "n/a";
}

quillet::Args standard_op_args(const OpRef& node) {
  quillet::Args args;
  args.with("node_id", node.node_index)
      .with("node", node.name)
      .with("device", "metal")
      .with("op_type", node.op_type);
  // The default domain can be spelled as empty or as "ai.onnx"; both leave the argument out, so
  // its presence marks an operator from another domain.
  if (!node.domain.empty() && node.domain != "ai.onnx") args.with("domain", node.domain);
  return args;
}

// Text that does not parse warns and gives 0, the same index as when the switch is unset; " 12\n"
// is trimmed and gives 12.
uint64_t parse_capture_eval_index(std::string_view text) {
  auto n = parse_decimal_u64(trim_white_space(text));
  if (!n) warn_malformed_switch("KORVANE_EP_GPU_CAPTURE_EVAL", text, "a decimal evaluation index");
  return n.value_or(0);
}

Switches Switches::read(const Lookup& getenv) {
  Switches s;
  if (auto path = read_value(getenv, "KORVANE_EP_TRACE"); path && !path->empty()) {
    s.trace_path = std::string(*path);
  }
  if (auto cap = read_value(getenv, "KORVANE_EP_GPU_CAPTURE"); cap && !cap->empty()) {
    // "1" picks the default file name in the working directory; other non-empty text is itself the
    // path.
    s.capture_path = *cap == "1" ? std::string("mlx_capture.gputrace") : std::string(*cap);
  }
  if (auto idx = read_value(getenv, "KORVANE_EP_GPU_CAPTURE_EVAL")) {
    s.capture_eval_index = parse_capture_eval_index(*idx);
  }
  if (s.trace_path) {
    // Tracing turns both on whatever their own switches say.
    s.signposts = true;
    s.verbose = true;
  } else {
    // Only the exact text "1" turns these on. An absent or malformed value compares unequal and
    // stays off, without a warning.
    s.signposts = read_var(getenv, "KORVANE_EP_SIGNPOST") == std::optional<std::string_view>("1");
    s.verbose = read_var(getenv, "KORVANE_EP_VERBOSE") == std::optional<std::string_view>("1");
  }
  return s;
}

MlxTracer::MlxTracer(Switches switches, Platform platform)
    : platform_(std::move(platform)),
      trace_path_(std::move(switches.trace_path)),
      capture_path_(std::move(switches.capture_path)),
      context_(quillet::TraceContext::noop()),
      capture_eval_index_(switches.capture_eval_index),
      verbose_(switches.verbose) {
  // Tests the member, since the path has already been moved out of `switches`; the plain flags
  // there are still valid.
  if (trace_path_) {
    auto [ctx, collector] = quillet::TraceContext::in_memory();
    context_ = std::move(ctx);
    collector_ = std::move(collector);
    context_.metadata("process_name", "korvane-ep");
  }
  if (switches.signposts)
    signpost_log_ = signpost::log_create(signpost::kSubsystem, signpost::kCategory);
  if (trace_path_) {
    // The device hook may be absent, in which case the device pointer stays null. Both the device
    // and the sampler are set up only when tracing.
    if (platform_.metal.create_system_default_device)
      metal_device_ = platform_.metal.create_system_default_device();
    if (auto s = ioreport::GpuUtil::create(platform_.libraries)) sampler_.emplace(std::move(*s));
  }
}

// The local static is initialised once even if several threads call first together; later changes
// to the environment have no effect.
MlxTracer& MlxTracer::global() {
  // Built once, never destroyed: it outlives every provider.
  static MlxTracer* tracer =
      new MlxTracer(Switches::read([](const char* n) { return env_value(n); }), Platform::system());
  return *tracer;
}

std::unique_ptr<MlxTracer> MlxTracer::from_switches(Switches switches) {
  return from_switches(std::move(switches), Platform::system());
}

std::unique_ptr<MlxTracer> MlxTracer::from_switches(Switches switches, Platform platform) {
  // The constructor is private, so std::make_unique could not reach it.
  return std::unique_ptr<MlxTracer>(new MlxTracer(std::move(switches), std::move(platform)));
}

bool MlxTracer::has_gpu_sampler() {
  std::lock_guard<std::mutex> g(sampler_lock_);
  return sampler_.has_value();
}

void MlxTracer::push_counter(std::string_view name, std::string_view series, double value) {
  // Stamped before the lock is taken, so with several threads the samples may be stored slightly
  // out of time order.
  uint64_t ts = quillet::TraceClock::now_micros();
  append_counter(CounterSample{std::string(name), std::string(series), value, ts});
}

size_t MlxTracer::counter_capacity() const {
  return collector_ ? collector_->capacity() : quillet::MemoryCollector::kDefaultCapacity;
}

void MlxTracer::append_counter(CounterSample sample) {
  size_t cap = counter_capacity();
  {
    std::lock_guard<std::mutex> g(counters_lock_);
    // The size test and the append share one lock, so concurrent callers cannot push the list past
    // the cap.
    if (counters_.size() < cap) {
      counters_.push_back(std::move(sample));
      return;
    }
  }
  // The exchange lets exactly one thread see false, so the warning prints once; it runs after the
  // lock is released so that stderr output does not hold up other samples.
  if (!counters_warned_.exchange(true)) {
    std::fprintf(stderr,
                 "korvane: trace counter samples reached their %zu cap; further samples are being "
                 "dropped.\n",
                 cap);
  }
}

void MlxTracer::record_phase(std::string_view phase, Duration d) {
  if (!tracing_or_verbose()) return;
  std::lock_guard<std::mutex> g(summary_lock_);
  // The map's transparent comparison looks up the view directly; a string is built only the first
  // time a phase appears.
  auto it = summary_.phases.find(phase);
  if (it == summary_.phases.end())
    it = summary_.phases.emplace(std::string(phase), PhaseTotal{}).first;
  it->second.micros += micros(d);
  it->second.count += 1;
}

void MlxTracer::record_copyout(bool delta, uint64_t bytes, Duration d) {
  if (!tracing_or_verbose()) return;
  {
    std::lock_guard<std::mutex> g(summary_lock_);
    if (delta) {
      summary_.delta_copyouts += 1;
      summary_.delta_copyout_bytes += bytes;
    } else {
      summary_.full_copyouts += 1;
      summary_.full_copyout_bytes += bytes;
    }
    // Each copy-out also counts towards the "copy" phase, under the same lock, so a reader never
    // sees one total without the other.
    auto& copy = summary_.phases["copy"];
    copy.micros += micros(d);
    copy.count += 1;
  }
  if (tracing())
    push_counter("mlx.copyout_bytes", delta ? "delta" : "full", static_cast<double>(bytes));
}

void MlxTracer::record_copy_wrap(uint64_t bytes) {
  if (!tracing_or_verbose()) return;
  std::lock_guard<std::mutex> g(summary_lock_);
  summary_.copy_wraps += 1;
  summary_.copy_wrap_bytes += bytes;
}

void MlxTracer::record_managed_wrap(uint64_t bytes, bool aligned) {
  if (!tracing_or_verbose()) return;
  {
    std::lock_guard<std::mutex> g(summary_lock_);
    summary_.managed_wraps += 1;
    summary_.managed_wrap_bytes += bytes;
    // Aligned wraps are a subset of managed_wraps, not a separate group.
    if (aligned) summary_.managed_wraps_aligned += 1;
  }
  if (tracing()) push_counter("mlx.mem_wrap_bytes", "bytes", static_cast<double>(bytes));
}

void MlxTracer::record_op_meta(const OpRef& node, Instant start, Duration d,
                               std::string_view output_shapes, std::string_view input_shapes,
                               std::string_view dtype, uint64_t elements, uint64_t bytes) {
  if (!tracing()) return;
  auto args = standard_op_args(node)
                  .with("output_shapes", output_shapes)
                  .with("input_shapes", input_shapes)
                  .with("dtype", dtype)
                  .with("elements", elements)
                  .with("bytes", bytes);
  context_.complete(node.op_type, "op", start, d, std::move(args));
  std::lock_guard<std::mutex> g(op_timings_lock_);
  // Keyed by type alone, so operators of the same type from different domains share one total.
  auto& t = op_timings_[std::string(node.op_type)];
  t.micros += micros(d);
  t.count += 1;
}

void MlxTracer::record_op_path(const OpRef& node, std::optional<Instant> start,
                               const PathNote& note) {
  if (!tracing() || note.empty()) return;
  if (note.kind == PathNote::Kind::Fast) {
    // A fused operator is recorded only as a span, so without a start time there is nothing to
    // write. A composed one still gets its instant and its count.
    if (!start) return;
    auto args = standard_op_args(node)
                    .with("optimized", true)
                    .with("kernel", note.text)
                    .with("kernel_variant", note.text)
                    .with("kernel_variant_reason", "MLX handler selected fused fast path");
    context_.complete(node.op_type, "op.fast", *start, std::chrono::steady_clock::now() - *start,
                      std::move(args));
    return;
  }
  auto args = standard_op_args(node).with("optimized", false).with("reason", note.text);
  if (start) {
    context_.complete(node.op_type, "op.composed", *start,
                      std::chrono::steady_clock::now() - *start, args);
  }
  context_.instant(fmt::format("\u26a0 composed-path: {} ({})", node.op_type, note.text),
                   "op.composed", std::move(args));
  uint64_t ts = quillet::TraceClock::now_micros();
  uint64_t count;
  {
    std::lock_guard<std::mutex> g(composed_lock_);
    // A type's first use starts from zero, so its third composed operator yields a sample of 3 in
    // the series named after the type.
    count = ++composed_counts_[std::string(node.op_type)];
  }
  append_counter(CounterSample{"mlx.composed_path_count", std::string(node.op_type),
                               static_cast<double>(count), ts});
}

void MlxTracer::record_compute_path(int path, int outcome, std::string_view shape_key,
                                    uint64_t plan_id, size_t node_count, std::string_view ops,
                                    std::string_view node_names) {
  if (!tracing_or_verbose()) return;
  // Must come before the counting below, where `path` indexes a four-element array; -1 or 7
  // becomes kEager.
  if (path < kDecode || path > kEager) path = kEager;
  if (outcome < kHit || outcome > kNotApplicable) outcome = kNotApplicable;
  const char* path_name = compute_path_name(path);
  std::string partition_id = fmt::format("{:x}", plan_id);
  {
    std::lock_guard<std::mutex> g(summary_lock_);
    summary_.path_counts[path] += 1;
    if (!shape_key.empty()) {
      // Shapes are remembered per path and plan: plan 31 on the decode path has the key
      // "decode:1f". The test must precede the insertion, or each hit would find its own shape. A
      // first hit with a new shape therefore counts as a retrace and the next one as a hit, while
      // a miss stays a miss but still records its shape. The rewritten outcome is also what the
      // trace instant shows.
      auto& seen = summary_.seen_shape_keys[fmt::format("{}:{}", path_name, partition_id)];
      // A reuse with a shape this plan has not been seen with was a retrace.
      if (outcome == kHit && !seen.contains(std::string(shape_key))) outcome = kRetrace;
      seen.emplace(shape_key);
    }
    switch (outcome) {
      case kHit:
        summary_.cache_hits += 1;
        break;
      case kMiss:
        summary_.cache_misses += 1;
        break;
      case kRetrace:
        summary_.cache_retraces += 1;
        break;
      default:
        break;
    }
  }
  if (!tracing()) return;
  quillet::Args args;
  args.with("path", path_name)
      .with("cache", cache_outcome_name(outcome))
      .with("nodes", static_cast<uint64_t>(node_count))
      .with("partition_id", partition_id)
      .with("ops", ops)
      .with("node_names", node_names);
  if (!shape_key.empty()) args.with("shape_key", shape_key);
  context_.instant(fmt::format("mlx.compute[{}]", path_name), "ep.path", std::move(args));
  push_counter("mlx.compute_path", path_name, 1.0);
}

void MlxTracer::note_thread(std::string_view name) {
  // The flag belongs to the thread, not to a tracer, so the first call on a thread decides and
  // later names are ignored.
  if (THREAD_NAMED) return;
  if (tracing()) context_.metadata("thread_name", std::string(name));
  THREAD_NAMED = true;
}

std::vector<std::pair<std::string, OpTiming>> MlxTracer::op_timings() const {
  // Returns a copy taken under the lock, in the unspecified order of an unordered map.
  std::lock_guard<std::mutex> g(op_timings_lock_);
  return {op_timings_.begin(), op_timings_.end()};
}

uint64_t MlxTracer::composed_count(std::string_view op_type) const {
  std::lock_guard<std::mutex> g(composed_lock_);
  // Uses find rather than operator[], so asking about a type that was never composed gives 0
  // without adding an entry.
  auto it = composed_counts_.find(std::string(op_type));
  return it == composed_counts_.end() ? 0 : it->second;
}

}  // namespace korvane_ep::trace

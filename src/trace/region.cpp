/*
 * Marks stretches of work in the trace and in the signpost log. A Region pairs a span with an
 * optional signpost interval, and a PhaseGuard pairs a span with a duration handed to the tracer.
 * Both finish their work on destruction, and a move passes that duty on so it happens once. The
 * MlxTracer methods at the end create them.
 */
#include "trace/region.h"

#include <utility>

#include "trace/tracer.h"

namespace korvane_ep::trace {

Region::Region(signpost::Log* log, const char* name, quillet::SpanGuard span)
    : name_(name), span_(std::move(span)) {
  // Without a log the region still owns its span; open_ therefore tells about the signpost
  // interval alone.
  if (log == nullptr) return;
  log_ = log;
  id_ = log->generate_id();
  log->emit(signpost::Type::IntervalBegin, id_, name_);
  open_ = true;
}

// The source is left closed and without a log, so its destructor emits no second interval end.
Region::Region(Region&& other) noexcept
    : open_(std::exchange(other.open_, false)),
      log_(std::exchange(other.log_, nullptr)),
      id_(std::exchange(other.id_, 0)),
      name_(other.name_),
      span_(std::move(other.span_)) {}

Region& Region::operator=(Region&& other) noexcept {
  if (this != &other) {
    // The interval held so far must end before its id is overwritten, or its begin record would
    // never get an end.
    end();
    open_ = std::exchange(other.open_, false);
    log_ = std::exchange(other.log_, nullptr);
    id_ = std::exchange(other.id_, 0);
    name_ = other.name_;
    span_ = std::move(other.span_);
  }
  return *this;
}

void Region::end() {
  if (open_) {
    // Cleared first, so a later end(), including the destructor's, emits nothing more.
    open_ = false;
    log_->emit(signpost::Type::IntervalEnd, id_, name_);
  }
  span_.record();
}

namespace {

// Verbose mode alone times the phase without building a span name.
quillet::SpanGuard phase_span(const quillet::TraceContext& ctx, const char* phase) {
  if (!ctx.enabled()) return ctx.span({}, {});
  return ctx.span(fmt::format("mlx.{}", phase), "ep.phase");
}

}  // namespace

PhaseGuard::PhaseGuard(MlxTracer& tracer, const char* phase)
    : tracer_(&tracer),
      span_(phase_span(tracer.context(), phase)),
      start_(std::chrono::steady_clock::now()),
      phase_(phase) {}

PhaseGuard::PhaseGuard(PhaseGuard&& other) noexcept
    : tracer_(std::exchange(other.tracer_, nullptr)),
      span_(std::move(other.span_)),
      start_(other.start_),
      phase_(other.phase_) {}

PhaseGuard::~PhaseGuard() {
  // A moved-from guard must not record the phase a second time.
  if (tracer_ == nullptr) return;
  tracer_->record_phase(phase_, std::chrono::steady_clock::now() - start_);
  span_.record();
}

Region MlxTracer::eval_region() {
  quillet::SpanGuard span = context_.span("mlx.eval", "gpu");
  // Arguments are built only for an open span; the region is made either way, because the signpost
  // log may still want the interval.
  if (span.is_open()) span.with_args(quillet::Args().with("device", "gpu"));
  return Region(signpost_log_, "mlx.eval", std::move(span));
}

Region MlxTracer::subgraph_region(uint64_t nodes) {
  quillet::SpanGuard span = context_.span("mlx.subgraph", "ep");
  if (span.is_open()) span.with_args(quillet::Args().with("nodes", nodes));
  return Region(signpost_log_, "mlx.subgraph", std::move(span));
}

// With tracing and verbose mode both off, no guard is made and the clock is not read.
std::optional<PhaseGuard> MlxTracer::begin_phase(const char* phase) {
  if (!tracing_or_verbose()) return std::nullopt;
  return std::optional<PhaseGuard>(std::in_place, *this, phase);
}

}  // namespace korvane_ep::trace

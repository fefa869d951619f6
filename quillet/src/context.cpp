/*
 * Builds trace events and passes them to the context's collector. Opening a span on an enabled
 * context allocates its state and lists its arguments on a thread-local stack; ending it takes the
 * state out of the guard, removes the stack entry, measures the duration and emits a single event.
 * Instants, complete events and metadata are emitted at once. Copies of a context share one body,
 * and each open span holds such a copy, so the collector outlives the spans that will report to
 * it.
 */
#include "quillet/context.h"

#include <unistd.h>

#include <algorithm>
#include <vector>

namespace quillet {

struct SpanGuard::State {
  std::string name;
  std::string cat;
  Instant start;
  TraceContext ctx;
  std::shared_ptr<SpanArgs> args;
  std::optional<std::source_location> loc;
};

namespace {

// Spans opened on this thread and not yet ended, newest last. Weak, so an
// entry never keeps a span's arguments alive.
thread_local std::vector<std::weak_ptr<SpanArgs>> ACTIVE_SPANS;

// Searches from the newest entry, since spans usually end in reverse order of opening. Expired
// entries lock to null and never match. A span ended on a thread other than its opener is not
// found, and the loop simply runs out.
void forget_active(const std::shared_ptr<SpanArgs>& args) {
  for (auto it = ACTIVE_SPANS.rbegin(); it != ACTIVE_SPANS.rend(); ++it) {
    auto live = it->lock();
    if (live == args) {
      // A reverse iterator's base() points one element past the one it denotes, so it is advanced
      // first to make erase hit the matching entry.
      ACTIVE_SPANS.erase(std::next(it).base());
      return;
    }
  }
}

}  // namespace

SpanGuard::SpanGuard(SpanGuard&&) noexcept = default;
SpanGuard::~SpanGuard() { record(); }

SpanGuard& SpanGuard::operator=(SpanGuard&& other) noexcept {
  if (this != &other) {
    // Ends the span held so far before taking over the other; otherwise its state would be freed
    // without an event.
    record();
    state_ = std::move(other.state_);
  }
  return *this;
}

void SpanGuard::with_args(Args args) & {
  if (!state_) return;
  std::lock_guard<std::mutex> g(state_->args->lock);
  state_->args->args = std::move(args);
}

SpanGuard&& SpanGuard::with_args(Args args) && {
  // Inside this overload *this is an lvalue, so the call picks the & version and does not recurse.
  with_args(std::move(args));
  return std::move(*this);
}

void SpanGuard::record() {
  // Emptying the guard first is what makes a second end, or the destructor after an explicit end,
  // do nothing.
  std::unique_ptr<State> st = std::move(state_);
  if (!st) return;
  forget_active(st->args);
  uint64_t dur = whole_micros(std::chrono::steady_clock::now() - st->start);
  Args args;
  {
    std::lock_guard<std::mutex> g(st->args->lock);
    args = st->args->args;
  }
  if (st->loc) {
    // Added after the caller's arguments, so it replaces a "source" key they may have set.
    args.with("source", std::string(st->loc->file_name()) + ":" + std::to_string(st->loc->line()));
  }
  TraceEvent e;
  e.name = std::move(st->name);
  e.cat = std::move(st->cat);
  e.ph = TracePhase::X;
  // The event is stamped with the start although it is emitted at the end, so a collector can hold
  // an outer span after an inner one with a later timestamp.
  e.ts = TraceClock::micros_at(st->start);
  e.dur = dur;
  e.pid = st->ctx.pid();
  e.tid = thread_lane_id();
  if (!args.empty()) e.args = std::move(args);
  st->ctx.emit(std::move(e));
}

TraceContext TraceContext::noop() {
  auto body = std::make_shared<Body>();
  body->collector = std::make_shared<NoopCollector>();
  body->pid = static_cast<uint32_t>(getpid());
  body->enabled = false;
  return TraceContext(std::move(body));
}

std::pair<TraceContext, std::shared_ptr<MemoryCollector>> TraceContext::in_memory() {
  auto collector = std::make_shared<MemoryCollector>();
  return {with_collector(collector), collector};
}

TraceContext TraceContext::with_collector(std::shared_ptr<TraceCollector> collector) {
  auto body = std::make_shared<Body>();
  body->collector = std::move(collector);
  body->pid = static_cast<uint32_t>(getpid());
  body->enabled = true;
  return TraceContext(std::move(body));
}

SpanGuard TraceContext::span(std::string_view name, std::string_view cat, std::source_location loc) const {
  SpanGuard guard;
  if (!body_->enabled) return guard;
  auto args = std::make_shared<SpanArgs>();
  // Must come before args is moved into the state below, which leaves the local pointer null.
  ACTIVE_SPANS.push_back(args);
  guard.state_.reset(new SpanGuard::State{std::string(name), std::string(cat),
                                          std::chrono::steady_clock::now(), *this, std::move(args), loc});
  return guard;
}

void TraceContext::instant(std::string_view name, std::string_view cat, std::optional<Args> args) const {
  if (!body_->enabled) return;
  TraceEvent e;
  e.name = std::string(name);
  e.cat = std::string(cat);
  e.ph = TracePhase::i;
  e.ts = TraceClock::now_micros();
  e.pid = body_->pid;
  e.tid = thread_lane_id();
  e.s = 't';
  e.args = std::move(args);
  emit(std::move(e));
}

void TraceContext::complete(std::string_view name, std::string_view cat, Instant start,
                            std::chrono::steady_clock::duration dur, std::optional<Args> args) const {
  if (!body_->enabled) return;
  TraceEvent e;
  e.name = std::string(name);
  e.cat = std::string(cat);
  e.ph = TracePhase::X;
  e.ts = TraceClock::micros_at(start);
  e.dur = whole_micros(dur);
  e.pid = body_->pid;
  e.tid = thread_lane_id();
  e.args = std::move(args);
  emit(std::move(e));
}

// Has no enabled check, unlike the other emitters. The value travels as the "name" argument, while
// the event's own name says what kind of metadata it is.
void TraceContext::metadata(std::string_view name, std::string value) const {
  TraceEvent e;
  e.name = std::string(name);
  e.cat = "__metadata";
  e.ph = TracePhase::M;
  e.ts = 0;
  e.pid = body_->pid;
  e.tid = thread_lane_id();
  e.args = Args().with("name", std::move(value));
  emit(std::move(e));
}

}  // namespace quillet

// Trace contexts: spans, instants, complete and metadata events.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>

#include "quillet/args.h"
#include "quillet/clock.h"
#include "quillet/collector.h"

namespace quillet {

class TraceContext;

// A span's arguments, shared with the opening thread's open-span stack.
struct SpanArgs {
  std::mutex lock;
  Args args;
};

// An opened span; ending it (destruction) records one complete event.
// Inert when its context was disabled.
class SpanGuard {
 public:
  SpanGuard() = default;
  SpanGuard(SpanGuard&&) noexcept;
  SpanGuard& operator=(SpanGuard&& other) noexcept;
  SpanGuard(const SpanGuard&) = delete;
  SpanGuard& operator=(const SpanGuard&) = delete;
  ~SpanGuard();

  bool is_open() const { return state_ != nullptr; }
  // Replaces the span's arguments; on an inert guard the map is dropped.
  SpanGuard&& with_args(Args args) &&;
  void with_args(Args args) &;
  // Ends the span now; a second end does nothing.
  void record();

 private:
  friend class TraceContext;
  struct State;
  std::unique_ptr<State> state_;
};

// A shared handle to one context; copies refer to the same context.
class TraceContext {
 public:
  // Disabled context over a collector that discards everything.
  static TraceContext noop();
  // Enabled context over a new in-memory collector, which is also returned.
  static std::pair<TraceContext, std::shared_ptr<MemoryCollector>> in_memory();
  static TraceContext with_collector(std::shared_ptr<TraceCollector> collector);

  bool enabled() const { return body_->enabled; }
  uint32_t pid() const { return body_->pid; }
  const std::shared_ptr<TraceCollector>& collector() const { return body_->collector; }

  SpanGuard span(std::string_view name, std::string_view cat,
                 std::source_location loc = std::source_location::current()) const;
  void instant(std::string_view name, std::string_view cat, std::optional<Args> args = std::nullopt) const;
  void complete(std::string_view name, std::string_view cat, Instant start,
                std::chrono::steady_clock::duration dur, std::optional<Args> args = std::nullopt) const;
  // Emitted whether or not the context is enabled.
  void metadata(std::string_view name, std::string value) const;

  static uint64_t current_tid() { return thread_lane_id(); }

 private:
  friend class SpanGuard;
  struct Body {
    std::shared_ptr<TraceCollector> collector;
    uint32_t pid = 0;
    bool enabled = false;
  };
  TraceContext(std::shared_ptr<Body> body) : body_(std::move(body)) {}
  void emit(TraceEvent event) const { body_->collector->emit(event); }

  std::shared_ptr<Body> body_;
};

}  // namespace quillet

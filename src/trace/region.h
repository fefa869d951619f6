// Guards that mark stretches of work: a `Region` is both a trace span and a
// signpost interval; a `PhaseGuard` times one phase for the session summary
// and marks it as a span.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "quillet/clock.h"
#include "quillet/context.h"
#include "trace/signpost.h"

namespace korvane_ep::trace {

class MlxTracer;

class Region {
 public:
  Region() = default;
  // Begins the interval on `log` when given; the span is already open (or inert).
  Region(signpost::Log* log, const char* name, quillet::SpanGuard span);
  Region(Region&& other) noexcept;
  Region& operator=(Region&& other) noexcept;
  Region(const Region&) = delete;
  Region& operator=(const Region&) = delete;
  ~Region() { end(); }

  // Interval end first, then the span; a second end does nothing.
  void end();

  bool open() const { return open_; }
  uint64_t id() const { return id_; }

 private:
  bool open_ = false;
  signpost::Log* log_ = nullptr;
  uint64_t id_ = 0;
  const char* name_ = "";
  quillet::SpanGuard span_;
};

class PhaseGuard {
 public:
  // `phase` must live as long as the program.
  PhaseGuard(MlxTracer& tracer, const char* phase);
  PhaseGuard(PhaseGuard&& other) noexcept;
  PhaseGuard& operator=(PhaseGuard&&) = delete;
  PhaseGuard(const PhaseGuard&) = delete;
  ~PhaseGuard();

 private:
  MlxTracer* tracer_;
  quillet::SpanGuard span_;
  quillet::Instant start_;
  const char* phase_;
};

}  // namespace korvane_ep::trace

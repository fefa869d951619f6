// One Chrome-trace event.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "quillet/args.h"

namespace quillet {

// Chrome-trace phases; the system produces X, i and M.
enum class TracePhase { X, B, E, i, M };

char phase_letter(TracePhase ph);

struct TraceEvent {
  std::string name;
  std::string cat;
  TracePhase ph = TracePhase::X;
  uint64_t ts = 0;                 // microseconds, monotonic clock
  std::optional<uint64_t> dur;     // complete events only
  uint64_t pid = 0;
  uint64_t tid = 0;                // lane of the emitting thread
  std::optional<char> s;           // instants carry 't'
  std::optional<Args> args;
};

}  // namespace quillet

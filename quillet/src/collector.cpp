/*
 * Stores events under a mutex up to a fixed capacity and hands out copies, so readers never hold
 * references into the live vector.
 */
#include "quillet/collector.h"

#include <cstdio>

#include "quillet/chrome.h"

namespace quillet {

char phase_letter(TracePhase ph) {
  switch (ph) {
    case TracePhase::X: return 'X';
    case TracePhase::B: return 'B';
    case TracePhase::E: return 'E';
    case TracePhase::i: return 'i';
    case TracePhase::M: return 'M';
  }
  // Reached only by a value cast from outside the enum.
  return 'X';
}

void MemoryCollector::emit(const TraceEvent& event) {
  {
    std::lock_guard<std::mutex> g(lock_);
    if (events_.size() < capacity_) {
      events_.push_back(event);
      return;
    }
  }
  // exchange returns the old flag, so one thread alone prints, and it does so after the lock is
  // released.
  if (!warned_.exchange(true)) {
    std::fprintf(stderr,
                 "quillet: MemoryCollector reached its %zu event cap; further events are being "
                 "dropped. Raise it with MemoryCollector::with_capacity(n), or stream to a "
                 "FileCollector for unbounded traces.\n",
                 capacity_);
  }
}

size_t MemoryCollector::len() const {
  std::lock_guard<std::mutex> g(lock_);
  return events_.size();
}

std::vector<TraceEvent> MemoryCollector::snapshot() const {
  std::lock_guard<std::mutex> g(lock_);
  return events_;
}

// Serialises a copy, so other threads can emit meanwhile.
std::string MemoryCollector::to_chrome_json() const { return chrome::to_chrome_json(snapshot()); }

}  // namespace quillet

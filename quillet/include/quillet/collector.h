// Event sinks.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "quillet/event.h"

namespace quillet {

// Called from several threads at once.
class TraceCollector {
 public:
  virtual ~TraceCollector() = default;
  // Keeps its own copy of what it stores.
  virtual void emit(const TraceEvent& event) = 0;
  // Both collectors here flush trivially; false would mean a failure.
  virtual bool flush() { return true; }
};

class NoopCollector final : public TraceCollector {
 public:
  void emit(const TraceEvent&) override {}
};

// Keeps events in memory up to a capacity; later events are dropped with
// one warning on stderr.
class MemoryCollector final : public TraceCollector {
 public:
  static constexpr size_t kDefaultCapacity = 1'000'000;

  MemoryCollector() : MemoryCollector(kDefaultCapacity) {}
  explicit MemoryCollector(size_t capacity) : capacity_(capacity) {}
  static std::shared_ptr<MemoryCollector> with_capacity(size_t n) {
    return std::make_shared<MemoryCollector>(n);
  }

  void emit(const TraceEvent& event) override;
  size_t len() const;
  size_t capacity() const { return capacity_; }
  std::vector<TraceEvent> snapshot() const;
  // The stored events as one Chrome-trace JSON array.
  std::string to_chrome_json() const;

 private:
  mutable std::mutex lock_;
  std::vector<TraceEvent> events_;
  size_t capacity_;
  std::atomic<bool> warned_{false};
};

}  // namespace quillet

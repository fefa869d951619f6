// A small in-process stand-in for os_log / os_signpost: a log handle, id
// generation and interval begin/end emission. Intervals are kept in the
// handle's memory so they can be read back.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace korvane_ep::trace::signpost {

// As os_signpost numbers them.
enum class Type : uint8_t { IntervalBegin = 1, IntervalEnd = 2 };

struct Record {
  Type type = Type::IntervalBegin;
  uint64_t id = 0;
  std::string name;
  std::thread::id thread;
  uint64_t ts = 0;  // microseconds, monotonic clock
};

// One log handle (subsystem and category). Safe to use from any thread.
class Log {
 public:
  // Records beyond this are dropped, so a long signposted process keeps
  // bounded memory.
  static constexpr size_t kMaxRecords = 100'000;

  Log(std::string subsystem, std::string category)
      : subsystem_(std::move(subsystem)), category_(std::move(category)) {}

  const std::string& subsystem() const { return subsystem_; }
  const std::string& category() const { return category_; }

  // A fresh interval id, never 0.
  uint64_t generate_id() { return next_id_.fetch_add(1, std::memory_order_relaxed); }
  void emit(Type type, uint64_t id, const char* name);

  std::vector<Record> records() const;
  void clear();

 private:
  std::string subsystem_;
  std::string category_;
  std::atomic<uint64_t> next_id_{1};
  mutable std::mutex lock_;
  std::vector<Record> records_;
};

// The subsystem and category the provider logs its intervals under.
inline constexpr const char* kSubsystem = "com.korvane.ep";
inline constexpr const char* kCategory = "KorvaneExecutionProvider";

// A handle that lives as long as the process; null only when it cannot be made.
Log* log_create(const char* subsystem, const char* category);

}  // namespace korvane_ep::trace::signpost

/*
 * Stores signpost records in a bounded list behind a mutex, where they can be read back or
 * cleared.
 */
#include "trace/signpost.h"

#include <new>

#include "quillet/clock.h"

namespace korvane_ep::trace::signpost {

void Log::emit(Type type, uint64_t id, const char* name) {
  // Built before the lock to keep the locked part short, so records from different threads may be
  // stored slightly out of timestamp order.
  Record r{type, id, name != nullptr ? name : "", std::this_thread::get_id(),
           quillet::TraceClock::now_micros()};
  std::lock_guard<std::mutex> g(lock_);
  if (records_.size() < kMaxRecords) records_.push_back(std::move(r));
}

// Returns a copy made under the lock, so the caller can read it while other threads emit.
std::vector<Record> Log::records() const {
  std::lock_guard<std::mutex> g(lock_);
  return records_;
}

void Log::clear() {
  std::lock_guard<std::mutex> g(lock_);
  records_.clear();
}

Log* log_create(const char* subsystem, const char* category) {
  // Handles are never released, as os_log handles are not.
  return new (std::nothrow)
      Log(subsystem != nullptr ? subsystem : "", category != nullptr ? category : "");
}

}  // namespace korvane_ep::trace::signpost

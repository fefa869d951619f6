// The process-wide logger: "[korvane-core] LEVEL: message" lines on stderr,
// filtered by level alone, behind the spdlog facade.
#pragma once

#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace korvane_ep::logging {

enum class Level : int { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// Printed level name ("ERROR", "WARN", ...).
const char* level_name(Level level);

// The level rule applied to the raw environment values (null when unset).
Level level_from_env(const char* log_filter, const char* trace, const char* verbose);

// Reads SPDLOG_LEVEL, KORVANE_EP_TRACE and KORVANE_EP_VERBOSE.
Level level_from_process_env();

// Writes accepted records to one stream as whole lines.
class EpLogger {
 public:
  explicit EpLogger(Level filter, std::FILE* out = stderr) : filter_(filter), out_(out) {}
  bool enabled(Level level) const {
    return level != Level::Off && static_cast<int>(level) <= static_cast<int>(filter_);
  }
  void log(Level level, std::string_view message);
  void flush() {}
  Level filter() const { return filter_; }

 private:
  Level filter_;
  std::FILE* out_;
  std::mutex lock_;
};

// Installs the process-wide logger once; later calls return at once.
void init();

// The installed level; Off until init() has run.
Level max_level();
inline bool enabled(Level level) {
  return level != Level::Off && static_cast<int>(level) <= static_cast<int>(max_level());
}

// Delivers a formatted record to the process-wide logger.
void write(Level level, std::string_view message);

template <typename... Args>
void log(Level level, fmt::format_string<Args...> f, Args&&... args) {
  if (!enabled(level)) return;
  write(level, fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
void error(fmt::format_string<Args...> f, Args&&... args) {
  log(Level::Error, f, std::forward<Args>(args)...);
}
template <typename... Args>
void warn(fmt::format_string<Args...> f, Args&&... args) {
  log(Level::Warn, f, std::forward<Args>(args)...);
}
template <typename... Args>
void info(fmt::format_string<Args...> f, Args&&... args) {
  log(Level::Info, f, std::forward<Args>(args)...);
}
template <typename... Args>
void debug(fmt::format_string<Args...> f, Args&&... args) {
  log(Level::Debug, f, std::forward<Args>(args)...);
}
template <typename... Args>
void trace(fmt::format_string<Args...> f, Args&&... args) {
  log(Level::Trace, f, std::forward<Args>(args)...);
}

}  // namespace korvane_ep::logging

// Shared fixtures for the tracer's tests: environment maps and a platform
// table whose log records are kept.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "trace/platform.h"
#include "trace/tracer.h"

namespace korvane_ep::trace::testing {

using Env = std::map<std::string, std::string>;

inline Switches switches_of(const Env& env) {
  return Switches::read([&](const char* name) -> const char* {
    auto it = env.find(name);
    return it == env.end() ? nullptr : it->second.c_str();
  });
}

struct LogLines {
  logging::Level filter = logging::Level::Trace;
  std::vector<std::pair<logging::Level, std::string>> lines;
  std::mutex lock;

  std::vector<std::string> at(logging::Level level) {
    std::lock_guard<std::mutex> g(lock);
    std::vector<std::string> out;
    for (const auto& [l, text] : lines) {
      if (l == level) out.push_back(text);
    }
    return out;
  }
};

// This machine's table with its log records kept in `log`.
inline Platform platform_logging_to(const std::shared_ptr<LogLines>& log) {
  Platform p = Platform::system();
  p.log_enabled = [log](logging::Level level) {
    return level != logging::Level::Off && static_cast<int>(level) <= static_cast<int>(log->filter);
  };
  p.log = [log](logging::Level level, std::string_view text) {
    std::lock_guard<std::mutex> g(log->lock);
    log->lines.emplace_back(level, std::string(text));
  };
  return p;
}

}  // namespace korvane_ep::trace::testing

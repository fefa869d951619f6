/*
 * Picks one log level from the environment and sends records through a spdlog logger to stderr.
 * init applies the level rule and builds a sink that holds an EpLogger; after that a record passes
 * the level check, is formatted, and reaches EpLogger::log by way of write and the sink. The same
 * level is kept in g_max_level, the spdlog logger and the EpLogger, and a record must pass all
 * three, so they have to change together.
 */
#include "logging/logger.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include "lib/switches.h"

namespace korvane_ep::logging {
namespace {

constexpr std::string_view kFilterMarker = "ep_korvane";

// Matches a whole name, ignoring ASCII case: "WARN" gives Warn, while "warning" gives none.
std::optional<Level> parse_level(std::string_view text) {
  static constexpr std::pair<std::string_view, Level> kNames[] = {
      {"off", Level::Off},   {"error", Level::Error}, {"warn", Level::Warn},
      {"info", Level::Info}, {"debug", Level::Debug}, {"trace", Level::Trace},
  };
  for (const auto& [name, level] : kNames) {
    if (name.size() != text.size()) continue;
    bool same = true;
    for (size_t i = 0; i < name.size() && same; ++i) {
      char c = text[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      same = c == name[i];
    }
    if (same) return level;
  }
  return std::nullopt;
}

// The level text of a log-filter value: the first comma piece naming us
// supplies the text between its first and second '='.
std::string_view filter_level_text(std::string_view value) {
  // For "a=info,ep_korvane=debug=x" the second piece holds the marker and yields "debug". With no
  // marker the whole value is returned, so a bare "debug" works too.
  size_t start = 0;
  // start may equal the size, after a trailing comma; substr then gives an empty piece instead of
  // throwing.
  while (start <= value.size()) {
    size_t comma = value.find(',', start);
    std::string_view piece = value.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    if (piece.find(kFilterMarker) != std::string_view::npos) {
      size_t eq = piece.find('=');
      if (eq == std::string_view::npos) return value;
      std::string_view rest = piece.substr(eq + 1);
      return rest.substr(0, rest.find('='));
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return value;
}

spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::Off:
      return spdlog::level::off;
    case Level::Error:
      return spdlog::level::err;
    case Level::Warn:
      return spdlog::level::warn;
    case Level::Info:
      return spdlog::level::info;
    case Level::Debug:
      return spdlog::level::debug;
    case Level::Trace:
      return spdlog::level::trace;
  }
  return spdlog::level::off;
}

Level from_spdlog(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace:
      return Level::Trace;
    case spdlog::level::debug:
      return Level::Debug;
    case spdlog::level::info:
      return Level::Info;
    case spdlog::level::warn:
      return Level::Warn;
    case spdlog::level::err:
    // Level has no critical, so such records are printed as errors.
    case spdlog::level::critical:
      return Level::Error;
    default:
      return Level::Off;
  }
}

// The facade's sink: hands every record to the EpLogger.
class EpLoggerSink final : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
 public:
  explicit EpLoggerSink(Level filter) : logger_(filter) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    // The base's null_mutex locks nothing; concurrent records are kept apart by the lock inside
    // EpLogger. The payload is the bare message, to which EpLogger adds its prefix and newline.
    logger_.log(from_spdlog(msg.level), std::string_view(msg.payload.data(), msg.payload.size()));
  }
  void flush_() override { logger_.flush(); }

 private:
  EpLogger logger_;
};

std::atomic<int> g_max_level{static_cast<int>(Level::Off)};
std::shared_ptr<spdlog::logger> g_logger;

}  // namespace

const char* level_name(Level level) {
  switch (level) {
    case Level::Error:
      return "ERROR";
    case Level::Warn:
      return "WARN";
    case Level::Info:
      return "INFO";
    case Level::Debug:
      return "DEBUG";
    case Level::Trace:
      return "TRACE";
    case Level::Off:
      break;
  }
  return "OFF";
}

// A known level in the filter wins, even "off". Unknown filter text falls through: then any
// non-empty trace value, "0" included, gives Debug, and a verbose value of exactly "1" gives Info.
Level level_from_env(const char* log_filter, const char* trace, const char* verbose) {
  if (log_filter != nullptr) {
    if (auto level = parse_level(filter_level_text(log_filter))) return *level;
  }
  if (trace != nullptr && trace[0] != '\0') return Level::Debug;
  if (verbose != nullptr && std::strcmp(verbose, "1") == 0) return Level::Info;
  return Level::Warn;
}

Level level_from_process_env() {
  return level_from_env(env_value("SPDLOG_LEVEL"), env_value("KORVANE_EP_TRACE"),
                        env_value("KORVANE_EP_VERBOSE"));
}

void EpLogger::log(Level level, std::string_view message) {
  if (!enabled(level)) return;
  // Built before the lock is taken, so the lock covers only the output.
  std::string line = fmt::format("[korvane-core] {}: {}\n", level_name(level), message);
  std::lock_guard<std::mutex> hold(lock_);
  // The mutex guards only this object; the stream's own lock also keeps out other stdio writers in
  // the process until the line is flushed.
  flockfile(out_);
  std::fwrite(line.data(), 1, line.size(), out_);
  std::fflush(out_);
  funlockfile(out_);
}

void init() {
  static std::once_flag once;
  std::call_once(once, [] {
    Level level = level_from_process_env();
    auto sink = std::make_shared<EpLoggerSink>(level);
    g_logger = std::make_shared<spdlog::logger>("korvane_ep", std::move(sink));
    g_logger->set_level(to_spdlog(level));
    g_max_level.store(static_cast<int>(level));
  });
}

Level max_level() { return static_cast<Level>(g_max_level.load(std::memory_order_relaxed)); }

void write(Level level, std::string_view message) {
  if (!enabled(level) || !g_logger) return;
  // The message is passed as an argument, not as the format, so braces in it are printed as they
  // stand.
  g_logger->log(to_spdlog(level), "{}", message);
}

}  // namespace korvane_ep::logging

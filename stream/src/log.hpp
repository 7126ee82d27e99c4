#pragma once

// The helper's log: structured events (level, target, message, named fields) written as one
// line each to standard error. Standard output belongs to the line protocol alone.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "log/client_log.hpp"

namespace orvel::stream {

enum class Level { trace, debug, info, warn, error };

// The environment variable holding the filter directives, e.g. "info,orvel_stream::ipc=debug".
inline constexpr const char* kLogFilterVariable = "ORVEL_STREAM_LOG";

// Which events are written: a default level and levels per target (a target covers its
// sub-modules, "orvel_stream" covers "orvel_stream::ipc"); the longest matching target wins.
class LogFilter {
 public:
  // INFO everywhere, WARN for the viewer window toolkit's event loop.
  static LogFilter defaults();
  // Comma-separated directives: "LEVEL", "TARGET=LEVEL" or a bare "TARGET" (all levels); the
  // level "off" silences. None when any directive does not parse.
  static std::optional<LogFilter> parse(std::string_view text);
  // The variable's filter, or the defaults when it is unset or does not parse.
  static LogFilter fromEnvironment();

  bool enabled(Level level, std::string_view target) const;

 private:
  // A level above `error` means off.
  std::vector<std::pair<std::string, int>> directives_;  // longest target first
  int defaultLevel_ = static_cast<int>(Level::info);
};

// One field type for the helper and the media library, so their events pass through unchanged.
using LogField = client::LogField;

// Installs the standard-error sink with `filter`; later calls replace the filter. Logging before
// any install uses the variable's filter.
void install_log_sink(LogFilter filter);

bool log_enabled(Level level, std::string_view target);
void log_event(Level level, std::string_view target, std::string_view message,
               std::span<const LogField> fields);
inline void log_event(Level level, std::string_view target, std::string_view message,
                      std::initializer_list<LogField> fields = {}) {
  log_event(level, target, message, std::span<const LogField>(fields.begin(), fields.size()));
}
// Flushes standard error; before the process ends without unwinding.
void flush_log();

// "2026-01-05T10:11:12.345678Z  INFO orvel_stream::ipc: message key=value key2=\"two words\""
// without the time: what follows the time stamp on each line.
std::string format_log_event(Level level, std::string_view target, std::string_view message,
                             std::span<const LogField> fields);
inline std::string format_log_event(Level level, std::string_view target,
                                    std::string_view message,
                                    std::initializer_list<LogField> fields) {
  return format_log_event(level, target, message,
                          std::span<const LogField>(fields.begin(), fields.size()));
}

}  // namespace orvel::stream

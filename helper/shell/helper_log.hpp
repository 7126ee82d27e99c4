#pragma once

// The helper's log sink: every event of base/log.hpp, from the helper and from the libraries it
// links, written as one structured line to standard error. Standard output belongs to the line
// protocol alone.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/log.hpp"



namespace orvel::helper::shell {

using base::LogField;
using base::LogLevel;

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

  bool enabled(LogLevel level, std::string_view target) const;

 private:
  // A level above `error` means off.
  std::vector<std::pair<std::string, int>> directives_;  // longest target first
  int defaultLevel_ = static_cast<int>(LogLevel::info);
};

// Installs the standard-error sink with `filter` as the process's log sink; later calls replace
// the filter.
void installLogSink(LogFilter filter);

// Flushes standard error; before the process ends without unwinding.
void flushLog();

// "2026-01-05T10:11:12.345678Z  INFO orvel_stream::ipc: message key=value key2=\"two words\""
// without the time: what follows the time stamp on each line.
std::string formatLogEvent(LogLevel level, std::string_view target, std::string_view message,
                             std::span<const LogField> fields);
inline std::string formatLogEvent(LogLevel level, std::string_view target,
                                    std::string_view message,
                                    std::initializer_list<LogField> fields) {
  return formatLogEvent(level, target, message,
                          std::span<const LogField>(fields.begin(), fields.size()));
}

}  // namespace orvel::helper::shell

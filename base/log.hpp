#pragma once

// The one log interface of both programs: events with a level, a target, a message and named
// fields. Libraries log here and never own an output; each program installs the sink that
// writes: the helper its structured standard-error lines, the app its named loggers.

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvel::base {

enum class LogLevel { trace, debug, info, warn, error };

struct LogField {
  std::string_view name;
  std::string value;

  LogField(std::string_view n, std::string v) : name(n), value(std::move(v)) {}
  LogField(std::string_view n, std::string_view v) : name(n), value(v) {}
  LogField(std::string_view n, const char* v) : name(n), value(v) {}
  LogField(std::string_view n, bool v) : name(n), value(v ? "true" : "false") {}
  LogField(std::string_view n, int v) : name(n), value(std::to_string(v)) {}
  LogField(std::string_view n, unsigned v) : name(n), value(std::to_string(v)) {}
  LogField(std::string_view n, long v) : name(n), value(std::to_string(v)) {}
  LogField(std::string_view n, unsigned long v) : name(n), value(std::to_string(v)) {}
  LogField(std::string_view n, long long v) : name(n), value(std::to_string(v)) {}
  LogField(std::string_view n, unsigned long long v) : name(n), value(std::to_string(v)) {}
  LogField(std::string_view n, double v) : name(n), value(std::to_string(v)) {}
};

// Fields gathered before logging; their names must outlive the event (literals do).
using LogFields = std::vector<LogField>;

struct LogSink {
  // Asked before fields are formatted; empty means every event.
  std::function<bool(LogLevel, std::string_view target)> enabled;
  std::function<void(LogLevel, std::string_view target, std::string_view message,
                     std::span<const LogField> fields)>
      write;
};

// Replaces the sink; an empty `write` restores the default, which writes plain lines of INFO and
// above to standard error. Safe from any thread.
void setLogSink(LogSink sink);

// Whether an event would be written; callers use it to skip building costly fields.
bool logEnabled(LogLevel level, std::string_view target);

void logEvent(LogLevel level, std::string_view target, std::string_view message,
              std::span<const LogField> fields);
inline void logEvent(LogLevel level, std::string_view target, std::string_view message,
                     std::initializer_list<LogField> fields = {}) {
  logEvent(level, target, message, std::span<const LogField>(fields.begin(), fields.size()));
}

}  // namespace orvel::base

#pragma once

// Log events of the media library: level, target, message and named fields. The library does
// not own standard error; the helper installs a sink that forwards to its own log, and tests
// install one that records.

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

namespace orvel::client {

enum class LogLevel { trace, debug, info, warn, error };

struct LogField {
  std::string_view name;
  std::string value;

  LogField(std::string_view n, std::string v) : name(n), value(std::move(v)) {}
  LogField(std::string_view n, std::string_view v) : name(n), value(v) {}
  LogField(std::string_view n, const char* v) : name(n), value(v) {}
  LogField(std::string_view n, bool v) : name(n), value(v ? "true" : "false") {}
  LogField(std::string_view n, std::int64_t v) : name(n), value(std::to_string(v)) {}
  LogField(std::string_view n, std::uint64_t v) : name(n), value(std::to_string(v)) {}
  LogField(std::string_view n, int v) : name(n), value(std::to_string(v)) {}
  LogField(std::string_view n, unsigned v) : name(n), value(std::to_string(v)) {}
  LogField(std::string_view n, unsigned long long v) : name(n), value(std::to_string(v)) {}
};

struct LogSink {
  // Asked before fields are formatted; empty means every event.
  std::function<bool(LogLevel, std::string_view target)> enabled;
  std::function<void(LogLevel, std::string_view target, std::string_view message,
                     std::span<const LogField> fields)>
      write;
};

// Replaces the sink; an empty `write` restores the default, which writes plain lines to
// standard error.
void set_log_sink(LogSink sink);

void log_event(LogLevel level, std::string_view target, std::string_view message,
               std::initializer_list<LogField> fields = {});

}  // namespace orvel::client

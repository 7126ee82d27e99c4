/*
 * Routes log events to one process-wide sink, or to standard error when none is installed. Each
 * call takes its own reference to the sink under the mutex and runs the callbacks after releasing
 * it.
 */
#include "base/log.hpp"

#include <cstdio>
#include <memory>
#include <mutex>

namespace orvel::base {
namespace {

// Built on first use, so logging also works during the start-up of other static objects.
std::mutex& sinkMutex() {
  static std::mutex mutex;
  return mutex;
}

std::shared_ptr<const LogSink>& currentSink() {
  static std::shared_ptr<const LogSink> sink;
  return sink;
}

// The returned reference keeps a sink alive through a call even if setLogSink replaces it
// meanwhile.
std::shared_ptr<const LogSink> sinkNow() {
  std::lock_guard lock(sinkMutex());
  return currentSink();
}

void writeToStandardError(LogLevel level, std::string_view target, std::string_view message,
                          std::span<const LogField> fields) {
  // Indexed by the level's value, so the order must match LogLevel.
  static constexpr const char* kNames[] = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR"};
  std::string line = kNames[static_cast<int>(level)];
  line += ' ';
  line += target;
  line += ": ";
  line += message;
  for (const auto& field : fields) {
    line += ' ';
    line += field.name;
    line += '=';
    line += field.value;
  }
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace

void setLogSink(LogSink sink) {
  std::shared_ptr<const LogSink> next;
  if (sink.write) next = std::make_shared<const LogSink>(std::move(sink));
  std::lock_guard lock(sinkMutex());
  currentSink() = std::move(next);
}

bool logEnabled(LogLevel level, std::string_view target) {
  const auto sink = sinkNow();
  if (!sink) return level >= LogLevel::info;
  return !sink->enabled || sink->enabled(level, target);
}

void logEvent(LogLevel level, std::string_view target, std::string_view message,
              std::span<const LogField> fields) {
  const auto sink = sinkNow();
  if (!sink) {
    if (level >= LogLevel::info) writeToStandardError(level, target, message, fields);
    return;
  }
  // Asked here too, so callers may log without calling logEnabled first.
  if (sink->enabled && !sink->enabled(level, target)) return;
  sink->write(level, target, message, fields);
}

}  // namespace orvel::base

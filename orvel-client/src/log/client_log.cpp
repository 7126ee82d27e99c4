/*
 * Passes log events to one process-wide sink, or to standard error while none is installed. The
 * sink is held by shared pointer behind a mutex, so it can be replaced while other threads are
 * logging.
 */
#include "log/client_log.hpp"

#include <cstdio>
#include <memory>
#include <mutex>

namespace orvel::client {
namespace {

std::mutex& sinkMutex() {
  static std::mutex mutex;
  return mutex;
}

std::shared_ptr<const LogSink>& currentSink() {
  static std::shared_ptr<const LogSink> sink;
  return sink;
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

void set_log_sink(LogSink sink) {
  std::shared_ptr<const LogSink> next;
  // Without a write function the pointer stays null, which log_event takes as the default output.
  if (sink.write) next = std::make_shared<const LogSink>(std::move(sink));
  std::lock_guard lock(sinkMutex());
  currentSink() = std::move(next);
}

void log_event(LogLevel level, std::string_view target, std::string_view message,
               std::initializer_list<LogField> fields) {
  std::shared_ptr<const LogSink> sink;
  {
    std::lock_guard lock(sinkMutex());
    // Only the pointer is copied under the lock. The sink runs outside it, so it may log itself
    // without a deadlock, and it stays alive through this call even if replaced meanwhile.
    sink = currentSink();
  }
  const std::span<const LogField> list(fields.begin(), fields.size());
  if (!sink) {
    if (level >= LogLevel::info) writeToStandardError(level, target, message, list);
    return;
  }
  if (sink->enabled && !sink->enabled(level, target)) return;
  sink->write(level, target, message, list);
}

}  // namespace orvel::client

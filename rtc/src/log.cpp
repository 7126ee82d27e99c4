/*
 * Hands log events to one process-wide sink, which may be replaced while events are being logged.
 */
#include "log.hpp"

#include <memory>
#include <mutex>

namespace orvel::rtc {
namespace {

std::mutex gSinkMutex;
std::shared_ptr<const LogSink> gSink;

}  // namespace

void set_log_sink(LogSink sink) {
  auto next = sink ? std::make_shared<const LogSink>(std::move(sink)) : nullptr;
  std::lock_guard lock(gSinkMutex);
  gSink = std::move(next);
}

void log(LogLevel level, std::string_view target, std::string_view message,
         const LogFields& fields) {
  // The copy keeps a replaced sink alive and lets the call run unlocked.
  std::shared_ptr<const LogSink> sink;
  {
    std::lock_guard lock(gSinkMutex);
    sink = gSink;
  }
  if (sink) (*sink)(level, target, message, fields);
}

}  // namespace orvel::rtc

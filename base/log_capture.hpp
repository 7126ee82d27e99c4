/*
 * Installs a sink that copies each event into a list for as long as the capture object lives.
 * Writers and readers share the list under one mutex, and readers get copies, so a test can
 * inspect events while other threads still log.
 */
#pragma once

// Records the media library's log events for a test, and restores the default sink after.

#include <mutex>
#include <string>
#include <vector>

#include "base/log.hpp"

namespace orvel::base {

struct CapturedLogEvent {
  LogLevel level;
  std::string target;
  std::string message;
  std::vector<std::pair<std::string, std::string>> fields;

  // The first field of that name wins; a missing field and an empty one both give an empty string.
  std::string field(const std::string& name) const {
    for (const auto& [key, value] : fields) {
      if (key == name) return value;
    }
    return {};
  }
};

class LogCapture {
 public:
  LogCapture() {
    // The sink holds `this`, so the object must stay where it is; hence the deleted copies.
    setLogSink({.enabled = {},
                  .write = [this](LogLevel level, std::string_view target, std::string_view message,
                                  std::span<const LogField> fields) {
                    // Target and message arrive as views, so they are copied into strings to
                    // outlast the call.
                    CapturedLogEvent event{level, std::string(target), std::string(message), {}};
                    for (const auto& f : fields) event.fields.emplace_back(f.name, f.value);
                    std::lock_guard lock(mutex_);
                    events_.push_back(std::move(event));
                  }});
  }
  ~LogCapture() { setLogSink({}); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<CapturedLogEvent> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<CapturedLogEvent> withMessage(const std::string& message) const {
    std::vector<CapturedLogEvent> found;
    for (const auto& e : events()) {
      if (e.message == message) found.push_back(e);
    }
    return found;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<CapturedLogEvent> events_;
};

}  // namespace orvel::base

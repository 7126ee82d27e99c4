#pragma once

// Sends the media library's log events into the stream helper's own log, with its filter and
// format. Header-only: it is compiled into the helper, next to the helper's log.

#include <span>

#include "log.hpp"
#include "log/client_log.hpp"

namespace orvel::client {

namespace detail {

inline stream::Level helperLevel(LogLevel level) {
  switch (level) {
    case LogLevel::trace:
      return stream::Level::trace;
    case LogLevel::debug:
      return stream::Level::debug;
    case LogLevel::info:
      return stream::Level::info;
    case LogLevel::warn:
      return stream::Level::warn;
    case LogLevel::error:
      return stream::Level::error;
  }
  return stream::Level::info;
}

}  // namespace detail

inline void install_helper_log_bridge() {
  set_log_sink({.enabled =
                    [](LogLevel level, std::string_view target) {
                      return stream::log_enabled(detail::helperLevel(level), target);
                    },
                .write =
                    [](LogLevel level, std::string_view target, std::string_view message,
                       std::span<const LogField> fields) {
                      stream::log_event(detail::helperLevel(level), target, message, fields);
                    }});
}

}  // namespace orvel::client

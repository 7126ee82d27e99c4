#pragma once

// Sends the media library's log events into the stream helper's own log, with its filter and
// format. Header-only: it is compiled into the helper, next to the helper's log.

#include <array>
#include <span>
#include <utility>

#include "log.hpp"
#include "log/client_log.hpp"

namespace orvel::client {

namespace detail {

inline constexpr std::size_t kBridgedFields = 10;

template <std::size_t... I>
void forwardFields(stream::Level level, std::string_view target, std::string_view message,
                   [[maybe_unused]] std::span<const LogField> fields, std::index_sequence<I...>) {
  stream::log_event(level, target, message,
                    {stream::LogField(fields[I].name, std::string_view(fields[I].value))...});
}

template <std::size_t... N>
void forwardAny(stream::Level level, std::string_view target, std::string_view message,
                std::span<const LogField> fields, std::index_sequence<N...>) {
  const std::size_t count = std::min(fields.size(), kBridgedFields);
  ((count == N ? forwardFields(level, target, message, fields, std::make_index_sequence<N>{})
               : void()),
   ...);
}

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
                      detail::forwardAny(detail::helperLevel(level), target, message, fields,
                                         std::make_index_sequence<detail::kBridgedFields + 1>{});
                    }});
}

}  // namespace orvel::client

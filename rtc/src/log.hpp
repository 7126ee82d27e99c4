#pragma once

// The room client's log hook. The client has no logger of its own: the program that uses it
// installs a sink (the helper's structured log, the app's named loggers). Texts that reach the
// sink have been through the room's Redactor already.

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvel::rtc {

enum class LogLevel { debug, info, warn, error };

using LogFields = std::vector<std::pair<std::string, std::string>>;
using LogSink = std::function<void(LogLevel, std::string_view target, std::string_view message,
                                   const LogFields&)>;

// Replaces the sink; an empty sink drops every event. Safe from any thread.
void set_log_sink(LogSink sink);
void log(LogLevel level, std::string_view target, std::string_view message,
         const LogFields& fields = {});

}  // namespace orvel::rtc

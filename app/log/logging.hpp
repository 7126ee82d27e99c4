#pragma once

// The app's named loggers and where their records go: every component logs on a logger of its
// own ("app", "net.ws", "stream.live", ...); records are collected at the root, any record that
// carries a bearer-token-shaped text is dropped, the rest go to the daily file
// logs/orvel-app-YYYY-MM-DD.log in the data folder (the seven newest kept) and, while detailed
// logging is on, every record, FINE included, also goes to the detailed sink.

#include <qcoro/qcorotask.h>

#include <chrono>
#include <concepts>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/log.hpp"

namespace orvel::log {

// The one level enum of base/log.hpp; the app prints its levels by the names the app's log
// uses: FINE (trace and debug), INFO, WARNING (warn), SEVERE (error).
using base::LogLevel;

std::string_view levelName(LogLevel level);

struct LogRecord {
  std::chrono::system_clock::time_point time;
  LogLevel level{};
  std::string logger;
  std::string message;
  std::optional<std::string> error;
  std::optional<std::string> stackTrace;
};

// A handle on a named logger; cheap to copy. Loggers are hierarchical by dotted name: one without
// a level of its own takes its parent's, and in the end the root's.
class Logger {
 public:
  explicit Logger(std::string name) : name_(std::move(name)) {}

  const std::string& name() const { return name_; }
  bool isLoggable(LogLevel level) const;

  void log(LogLevel level, std::string message, std::optional<std::string> error = std::nullopt,
           std::optional<std::string> stackTrace = std::nullopt) const;

  // The message is only built when the level is on.
  template <std::invocable F>
  void log(LogLevel level, F&& makeMessage) const {
    if (isLoggable(level)) log(level, std::string(makeMessage()));
  }

  void fine(std::string message) const { log(LogLevel::debug, std::move(message)); }
  template <std::invocable F>
  void fine(F&& makeMessage) const {
    log(LogLevel::debug, std::forward<F>(makeMessage));
  }
  void info(std::string message) const { log(LogLevel::info, std::move(message)); }
  void warning(std::string message, std::optional<std::string> error = std::nullopt) const {
    log(LogLevel::warn, std::move(message), std::move(error));
  }
  void severe(std::string message, std::optional<std::string> error = std::nullopt,
              std::optional<std::string> stackTrace = std::nullopt) const {
    log(LogLevel::error, std::move(message), std::move(error), std::move(stackTrace));
  }

  // A level of this logger's own; none takes the parent's.
  void setLevel(std::optional<LogLevel> level) const;

  static void setRootLevel(LogLevel level);
  static LogLevel rootLevel();

 private:
  std::string name_;
};

// Receives every record that passes its logger's level. Returns an id for unsubscribing.
using RecordHandler = std::function<void(const LogRecord&)>;
int subscribeRecords(RecordHandler handler);
void unsubscribeRecords(int id);

// How the log of a library of ours opened at run time reaches the executable's: that library
// holds a copy of this code, whose loggers then ask the executable's levels and hand their
// records to the executable's handlers.
struct LogRelay {
  bool (*loggable)(LogLevel level, std::string_view logger) = nullptr;
  void (*publish)(const LogRecord& record) = nullptr;
};
// This copy's own levels and handlers, for a library to relay to.
LogRelay ownLogRelay();
// Sends this copy's records, and the events of base/log.hpp, through `relay`.
void relayLogTo(LogRelay relay);

// Sets logging up in the data folder: the root level, the daily file (or, when it cannot be
// opened, one line on the console), and the record handler. Events of base/log.hpp (the room
// client and other libraries) go to the named logger of their target from then on.
void initLogging(const std::filesystem::path& dataDir);

// The detailed sink takes one detailed line per record; the root level is FINE with a sink and
// INFO without one.
using DetailedSink = std::function<void(const std::string& line)>;
void setDetailedSink(DetailedSink sink);

// Lines go to the file as they are logged; a flush waits for the file, and lines logged meanwhile
// follow it in order.
QCoro::Task<> flushLogging();

struct TodayLog {
  std::chrono::year_month_day day;
  std::string text;
};
// The day of the current log file and its whole text ("" without a file).
QCoro::Task<TodayLog> todayLogText();

// Stops collecting and closes the file.
void closeLogging();

// "HH:MM:SS.mmm LEVEL logger: message", then the error (indented by two blanks) and the stack
// trace on lines of their own. No line break at the end.
std::string fileLine(const LogRecord& record);
// The same with the ISO-8601 UTC time ("2026-01-02T03:04:05.678Z").
std::string detailedLine(const LogRecord& record);

// Whether the text holds a bearer-token shape: "eyJ" and URL-safe Base64 letters, then two more
// runs of them, each after a ".".
bool hasBearerToken(std::string_view text);

// Text from outside (a server's tag, a name, an answer) as it goes into a log line: line breaks
// and other control characters escaped, so that it cannot forge lines of its own, and cut after
// `limit` bytes at a character boundary, saying how many bytes were left out.
inline constexpr std::size_t kLogExcerptLimit = 200;
std::string logExcerpt(std::string_view text, std::size_t limit = kLogExcerptLimit);

// The name of an error's type for log lines ("filesystem_error").
std::string errorTypeName(const std::exception& error);
std::string errorTypeName(const std::exception_ptr& error);

// The daily file name of a UTC day: "orvel-app-2026-12-17.log".
std::string dailyLogName(std::chrono::year_month_day day);

}  // namespace orvel::log

/*
 * Decides which log events are wanted and writes those as single lines to standard error through
 * spdlog. Directives are parsed into a LogFilter, which installLogSink stores in a process-wide
 * sink before it registers two callbacks with the base log: one asks the current filter, the other
 * formats the event and hands it to the logger. The filter can be replaced while other threads
 * log, since it is swapped under a mutex and readers hold their own reference.
 */
#include "helper/shell/helper_log.hpp"

#include <spdlog/logger.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "helper/lines/json_line.hpp"

namespace orvel::helper::shell {
namespace {

// One above the highest level, so no event reaches this threshold.
constexpr int kOff = static_cast<int>(LogLevel::error) + 1;

// The viewer window toolkit's event loop chatters at INFO.
constexpr std::string_view kWindowEventLoopTarget = "sdl::event_loop";

// Ignores case. None means the word is no level, which lets the parser try it as a target name.
std::optional<int> parseLevel(std::string_view word) {
  std::string lower(word);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower == "trace") return static_cast<int>(LogLevel::trace);
  if (lower == "debug") return static_cast<int>(LogLevel::debug);
  if (lower == "info") return static_cast<int>(LogLevel::info);
  if (lower == "warn" || lower == "warning") return static_cast<int>(LogLevel::warn);
  if (lower == "error") return static_cast<int>(LogLevel::error);
  if (lower == "off") return kOff;
  return std::nullopt;
}

bool isTargetName(std::string_view text) {
  if (text.empty()) return false;
  return std::all_of(text.begin(), text.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '_' || c == ':' || c == '-' || c == '.';
  });
}

std::string_view trimSpaces(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// A plain prefix is not enough: the match must end at the target's end or at "::". "orvel_stream"
// covers "orvel_stream::ipc" but not "orvel_streamer".
bool targetCovers(std::string_view directive, std::string_view target) {
  if (target.size() < directive.size() || target.substr(0, directive.size()) != directive) {
    return false;
  }
  return target.size() == directive.size() || target.substr(directive.size(), 2) == "::";
}

// Indexed by the numeric value of LogLevel, so the order must follow the enum. Names are padded to
// five characters to keep the targets aligned.
constexpr std::array<std::string_view, 5> kLevelNames{"TRACE", "DEBUG", " INFO", " WARN", "ERROR"};

// Quotes what would make key=value ambiguous: an empty value, blanks, control characters, quotes,
// backslashes and equals signs. Taking bytes as unsigned lets UTF-8 text through unquoted; as
// negative chars its bytes would count as below a space.
bool needsQuotes(std::string_view value) {
  if (value.empty()) return true;
  return std::any_of(value.begin(), value.end(), [](unsigned char c) {
    return c <= ' ' || c == '"' || c == '\\' || c == '=' || c == 0x7f;
  });
}

struct Sink {
  std::shared_ptr<spdlog::logger> logger;
  std::mutex filterMutex;
  // Points to a const filter, so a thread that took a reference can go on using it after a newer
  // one is installed.
  std::shared_ptr<const LogFilter> filter;
};

// Never destroyed: helper threads may log while the process ends.
Sink& sink() {
  static Sink* instance = [] {
    auto* s = new Sink;
    auto stderrSink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    s->logger = std::make_shared<spdlog::logger>("orvel-stream", stderrSink);
    // The pattern writes a literal Z, which is true only with the UTC time type.
    s->logger->set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %v", spdlog::pattern_time_type::utc);
    // The logger lets everything through, because LogFilter has already decided; spdlog's own
    // default would drop debug and trace.
    s->logger->set_level(spdlog::level::trace);
    s->logger->flush_on(spdlog::level::trace);
    s->filter = std::make_shared<const LogFilter>(LogFilter::fromEnvironment());
    return s;
  }();
  return *instance;
}

// Holds the lock just long enough to copy the pointer; matching against the directives happens
// outside it.
std::shared_ptr<const LogFilter> currentFilter() {
  auto& s = sink();
  std::lock_guard lock(s.filterMutex);
  return s.filter;
}

spdlog::level::level_enum toSpdlog(LogLevel level) {
  switch (level) {
    case LogLevel::trace:
      return spdlog::level::trace;
    case LogLevel::debug:
      return spdlog::level::debug;
    case LogLevel::info:
      return spdlog::level::info;
    case LogLevel::warn:
      return spdlog::level::warn;
    case LogLevel::error:
      return spdlog::level::err;
  }
  return spdlog::level::info;
}

}  // namespace

LogFilter LogFilter::defaults() {
  LogFilter filter;
  filter.directives_.emplace_back(std::string(kWindowEventLoopTarget),
                                  static_cast<int>(LogLevel::warn));
  return filter;
}

std::optional<LogFilter> LogFilter::parse(std::string_view text) {
  // Starts without the default directives, so a filter given as "info" also lets the window event
  // loop log at INFO.
  LogFilter filter;
  bool any = false;
  while (true) {
    const auto comma = text.find(',');
    const auto directive = trimSpaces(text.substr(0, comma));
    // Empty pieces are skipped, so "info,,debug" or a trailing comma still parses.
    if (!directive.empty()) {
      any = true;
      const auto equals = directive.find('=');
      if (equals == std::string_view::npos) {
        // Levels are tried first, so a bare "debug" sets the default level and is not taken for a
        // target. With several bare levels the last one counts.
        if (auto level = parseLevel(directive)) {
          filter.defaultLevel_ = *level;
        } else if (isTargetName(directive)) {
          filter.directives_.emplace_back(std::string(directive), static_cast<int>(LogLevel::trace));
        } else {
          return std::nullopt;
        }
      } else {
        const auto target = trimSpaces(directive.substr(0, equals));
        const auto level = parseLevel(trimSpaces(directive.substr(equals + 1)));
        if (!isTargetName(target) || !level) return std::nullopt;
        filter.directives_.emplace_back(std::string(target), *level);
      }
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  // Text of just commas and blanks counts as no filter, and fromEnvironment then falls back to the
  // defaults.
  if (!any) return std::nullopt;
  // Longest target first; a later directive for the same target wins over an earlier one.
  std::stable_sort(filter.directives_.begin(), filter.directives_.end(),
                   [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
  // Equal targets need not be neighbours after a sort by length alone, so each entry is checked
  // against all later ones. With "ab=warn,cd=info,ab=debug" the first "ab" becomes debug; the
  // duplicate stays but is not reached by enabled.
  for (std::size_t i = 0; i < filter.directives_.size(); ++i) {
    for (std::size_t j = i + 1; j < filter.directives_.size(); ++j) {
      if (filter.directives_[j].first == filter.directives_[i].first) {
        filter.directives_[i].second = filter.directives_[j].second;
      }
    }
  }
  return filter;
}

LogFilter LogFilter::fromEnvironment() {
  if (const char* value = std::getenv(kLogFilterVariable)) {
    if (auto filter = parse(value)) return *filter;
  }
  return defaults();
}

// Stops at the first covering directive, which is the most specific one only because parse sorted
// them longest first. With "info,orvel_stream::ipc=debug", a debug event passes for
// "orvel_stream::ipc" but not for "orvel_stream".
bool LogFilter::enabled(LogLevel level, std::string_view target) const {
  int threshold = defaultLevel_;
  for (const auto& [directiveTarget, directiveLevel] : directives_) {
    if (targetCovers(directiveTarget, target)) {
      threshold = directiveLevel;
      break;
    }
  }
  return static_cast<int>(level) >= threshold;
}

void installLogSink(LogFilter filter) {
  auto& s = sink();
  {
    // Built before the lock is taken, so logging threads wait only for the pointer swap.
    auto next = std::make_shared<const LogFilter>(std::move(filter));
    std::lock_guard lock(s.filterMutex);
    s.filter = std::move(next);
  }
  base::setLogSink({.enabled = [](LogLevel level,
                                  std::string_view target) {
                      return currentFilter()->enabled(level, target);
                    },
                    .write = [](LogLevel level, std::string_view target, std::string_view message,
                                std::span<const LogField> fields) {
                      // The finished line goes in as an argument, not as the format string, so
                      // braces in a message are printed as they are.
                      sink().logger->log(toSpdlog(level), "{}",
                                         formatLogEvent(level, target, message, fields));
                    }});
}

std::string formatLogEvent(LogLevel level, std::string_view target, std::string_view message,
                             std::span<const LogField> fields) {
  std::string line;
  line.reserve(64 + message.size());
  line += kLevelNames[static_cast<std::size_t>(level)];
  line += ' ';
  line += target;
  line += ": ";
  line += message;
  for (const auto& field : fields) {
    line += ' ';
    line += field.name;
    line += '=';
    // A value such as timeout is written bare; a=b is written as a JSON string, which also escapes
    // line breaks and keeps the event on one line.
    if (needsQuotes(field.value)) {
      lines::appendJsonString(line, field.value);
    } else {
      line += field.value;
    }
  }
  return line;
}

void flushLog() {
  sink().logger->flush();
}

}  // namespace orvel::helper::shell

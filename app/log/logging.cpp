/*
 * Carries log records from the app's loggers and from library events to a daily file and, while a
 * sink for it is set, to the detailed log. Logger::log checks the level, builds the record and
 * passes it to the subscribed handlers or to a relay; handleRecord, subscribed by initLogging,
 * formats it and writes it. Levels and handlers live in registry(), the open file and the detailed
 * sink in logState(), each with its own mutex. Before initLogging and after closeLogging, records
 * reach neither log, though a detailed sink set in the meantime is kept.
 */
#include "app/log/logging.hpp"

#include <cxxabi.h>
#include <fcntl.h>
#include <qcoro/qcorosignal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFutureWatcher>
#include <QString>
#include <QtConcurrent/QtConcurrentRun>
#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <sstream>
#include <typeinfo>
#include <vector>

namespace orvel::log {

namespace fs = std::filesystem;

namespace {

// Loggers whose FINE records are never emitted, also while detailed logging is on: the peer
// connection reports every candidate and statistic at FINE.
constexpr std::array<std::string_view, 1> kHeldAtInfo = {"voice.pc"};

// Today's file is among the seven, because openFileSink creates it before it prunes.
constexpr std::size_t kKeptDailyFiles = 7;

// The mutex guards the own levels, the handlers and nextId; the root level and the relay pointers
// are atomics and are read without it. A null relay pointer means that records are handled here.
struct Registry {
  std::mutex mutex;
  // std::less<> lets isLoggable look up a string_view without building a string for each step up
  // the hierarchy.
  std::map<std::string, LogLevel, std::less<>> ownLevels;
  std::atomic<LogLevel> root{LogLevel::info};
  std::vector<std::pair<int, std::shared_ptr<RecordHandler>>> handlers;
  // Starts at 1 so that 0 can stand for "not subscribed" in LogState.
  int nextId = 1;
  std::atomic<bool (*)(LogLevel, std::string_view)> relayLoggable{nullptr};
  std::atomic<void (*)(const LogRecord&)> relayPublish{nullptr};
};

Registry& registry() {
  static Registry* instance = new Registry;  // outlives every static logger user
  return *instance;
}

// Handlers are called on a copy of the list, outside the lock, so one may log or subscribe without
// a deadlock. A handler unsubscribed in the meantime can therefore still get this record; the
// shared pointer keeps it alive until then.
void publishRecord(const LogRecord& record) {
  std::vector<std::shared_ptr<RecordHandler>> handlers;
  {
    auto& reg = registry();
    std::lock_guard lock(reg.mutex);
    for (const auto& [id, handler] : reg.handlers) handlers.push_back(handler);
  }
  for (const auto& handler : handlers) (*handler)(record);
}

// The open daily file. Each line is written through to the file at once, so a crash, a killed
// process or a closed terminal loses nothing that was logged.
class FileSink {
 public:
  // Takes over the descriptor and closes it in the destructor, which is why copying is ruled out:
  // a copy would close it twice.
  explicit FileSink(int fd) : fd_(fd) {}
  ~FileSink() { ::close(fd_); }
  FileSink(const FileSink&) = delete;
  FileSink& operator=(const FileSink&) = delete;

  // Line and line feed go out in one buffer, so normally in one system call. A short write goes on
  // where it stopped, and one interrupted by a signal is tried again; other errors return false,
  // and part of the line may then be in the file.
  bool write(const std::string& line) {
    std::string text;
    text.reserve(line.size() + 1);
    text += line;
    text += '\n';
    std::size_t done = 0;
    while (done < text.size()) {
      const auto wrote = ::write(fd_, text.data() + done, text.size() - done);
      if (wrote < 0 && errno == EINTR) continue;
      if (wrote <= 0) return false;
      done += static_cast<std::size_t>(wrote);
    }
    return true;
  }
  // Nothing is held back in the process; the lines are with the system already.
  bool flush() { return true; }

 private:
  int fd_;
};

// The mutex guards all fields. handleRecord takes it too, so code holding it must not log. Where
// both mutexes are needed, this one is taken before the registry's, as in initLogging; the
// opposite order could deadlock.
struct LogState {
  std::mutex mutex;
  std::shared_ptr<FileSink> sink;
  std::optional<fs::path> currentFile;
  int subscription = 0;
  std::shared_ptr<DetailedSink> detailed;
  bool flushing = false;
  // Lines that arrive while flushing is set, in order. flushLogging writes them out, or
  // closeLogging if it comes first.
  std::vector<std::string> held;
};

LogState& logState() {
  static LogState* instance = new LogState;
  return *instance;
}

std::chrono::year_month_day utcDay(std::chrono::system_clock::time_point time) {
  return std::chrono::year_month_day(std::chrono::floor<std::chrono::days>(time));
}

std::string dayText(std::chrono::year_month_day day) {
  char text[16];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(day.year()),
                static_cast<unsigned>(day.month()), static_cast<unsigned>(day.day()));
  return text;
}

// "HH:MM:SS.mmm" of the UTC time of day.
std::string timeOfDay(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  // Flooring, unlike a cast, rounds towards the past, so the difference is not negative even for
  // times before 1970.
  const auto sinceMidnight = floor<milliseconds>(time) - floor<days>(time);
  const hh_mm_ss<milliseconds> parts(sinceMidnight);
  char text[48];  // room for any int, so that the compiler sees no truncation
  std::snprintf(text, sizeof text, "%02d:%02d:%02d.%03d", static_cast<int>(parts.hours().count()),
                static_cast<int>(parts.minutes().count()),
                static_cast<int>(parts.seconds().count()),
                static_cast<int>(parts.subseconds().count()));
  return text;
}

// The added lines carry no time at their start, by which a reader of the log can tell that they
// belong to the record above.
std::string withTail(std::string line, const LogRecord& record) {
  if (record.error) line += "\n  " + *record.error;
  if (record.stackTrace) line += "\n" + *record.stackTrace;
  return line;
}

bool isTokenLetter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

// Length of the run of token letters at `from`.
std::size_t tokenRun(std::string_view text, std::size_t from) {
  // Gives 0 when `from` is at the end of the text or not on a token letter; hasBearerToken takes
  // that as a missing part.
  std::size_t end = from;
  while (end < text.size() && isTokenLetter(text[end])) ++end;
  return end - from;
}

// While the flush ran without the lock, the file may have been closed or another opened; a failure
// of the old sink must not drop the new one. The caller holds the mutex.
void dropSinkIf(LogState& state, const std::shared_ptr<FileSink>& sink) {
  if (state.sink == sink) state.sink.reset();
}

void handleRecord(const LogRecord& record) {
  const std::string line = fileLine(record);
  // Looks at the whole line with its error and stack trace, ahead of both logs. The record is
  // dropped entirely, not masked.
  if (hasBearerToken(line)) return;
  auto& state = logState();
  std::shared_ptr<DetailedSink> detailed;
  {
    std::lock_guard lock(state.mutex);
    // Copied under the lock and called outside it: a slow sink does not hold up the file, and
    // setDetailedSink cannot destroy it in mid-call.
    detailed = state.detailed;
  }
  if (detailed) {
    try {
      (*detailed)(detailedLine(record));
    } catch (...) {
      // The detailed log is best effort; the record still goes to the file.
    }
  }
  // FINE records get this far while detailed logging has lowered the root level; they belong in
  // the detailed log alone.
  if (static_cast<int>(record.level) < static_cast<int>(LogLevel::info)) return;
  std::lock_guard lock(state.mutex);
  if (!state.sink) return;
  if (state.flushing) {
    state.held.push_back(line);
  } else if (!state.sink->write(line)) {
    // After a failed write the file is given up: later records find no sink and return early until
    // initLogging opens one again. The detailed log is not affected.
    state.sink.reset();
  }
}

void pruneDailyFiles(const fs::path& folder) {
  static const std::regex pattern(R"(^orvel-app-\d{4}-\d{2}-\d{2}\.log$)");
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const auto name = entry.path().filename().string();
    if (entry.is_regular_file() && std::regex_match(name, pattern)) names.push_back(name);
  }
  // The dates are zero-padded with the year first, so order by name is order by date.
  std::sort(names.begin(), names.end());
  if (names.size() <= kKeptDailyFiles) return;
  // With nine files, i + 7 < 9 holds for 0 and 1: the two oldest go and seven stay.
  for (std::size_t i = 0; i + kKeptDailyFiles < names.size(); ++i) {
    std::error_code ignored;
    fs::remove(folder / names[i], ignored);
  }
}

std::shared_ptr<FileSink> openFileSink(const fs::path& dataDir, fs::path& chosen) {
  // The logs hold chat text and server names: their folder and files are their owner's only,
  // also when an earlier run left them open to others.
  const fs::path folder = dataDir / "logs";
  fs::create_directories(folder);
  fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
  // The name is fixed at opening. A run that goes past midnight stays in the file of its first
  // day, and todayLogText relies on that.
  chosen = folder / dailyLogName(utcDay(std::chrono::system_clock::now()));
  // O_APPEND keeps what an earlier run wrote on the same day, and O_CLOEXEC keeps the descriptor
  // out of programs the app starts. The mode given here applies just to a new file, so fchmod sets
  // it for an existing one.
  const int fd = ::open(chosen.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0 || ::fchmod(fd, 0600) != 0) {
    // errno is saved first, as close() may overwrite it.
    const std::error_code error(errno, std::generic_category());
    if (fd >= 0) ::close(fd);
    throw fs::filesystem_error("cannot open the log file", chosen, error);
  }
  auto sink = std::make_shared<FileSink>(fd);
  pruneDailyFiles(folder);
  return sink;
}

}  // namespace

std::string_view levelName(LogLevel level) {
  switch (level) {
    case LogLevel::trace:
    case LogLevel::debug:
      return "FINE";
    case LogLevel::info:
      return "INFO";
    case LogLevel::warn:
      return "WARNING";
    case LogLevel::error:
      return "SEVERE";
  }
  // Reached for a value outside the enum, for instance one made by a cast.
  return "LEVEL";
}

// ---------------------------------------------------------------------------------------------
// Loggers.

bool Logger::isLoggable(LogLevel level) const {
  auto& reg = registry();
  // A relay decides alone; the levels set here are then not consulted.
  if (const auto relayed = reg.relayLoggable.load()) return relayed(level, name_);
  LogLevel effective = reg.root.load();
  {
    std::lock_guard lock(reg.mutex);
    std::string_view name = name_;
    // The nearest own level wins: "voice.pc.x" is tried first, then "voice.pc", then "voice", and
    // the root level applies if none is set.
    while (!name.empty()) {
      if (const auto it = reg.ownLevels.find(name); it != reg.ownLevels.end()) {
        effective = it->second;
        break;
      }
      const auto dot = name.rfind('.');
      name = dot == std::string_view::npos ? std::string_view() : name.substr(0, dot);
    }
  }
  return static_cast<int>(level) >= static_cast<int>(effective);
}

void Logger::log(LogLevel level, std::string message, std::optional<std::string> error,
                 std::optional<std::string> stackTrace) const {
  if (!isLoggable(level)) return;
  // Built after the level check, so a record that is not wanted costs no time stamp. The time is
  // that of the call, not of the write.
  const LogRecord record{std::chrono::system_clock::now(),
                         level,
                         name_,
                         std::move(message),
                         std::move(error),
                         std::move(stackTrace)};
  if (const auto relayed = registry().relayPublish.load()) return relayed(record);
  publishRecord(record);
}

void Logger::setLevel(std::optional<LogLevel> level) const {
  auto& reg = registry();
  std::lock_guard lock(reg.mutex);
  if (level) {
    reg.ownLevels[name_] = *level;
  } else {
    // Without an own level the logger follows its nearest ancestor again.
    reg.ownLevels.erase(name_);
  }
}

void Logger::setRootLevel(LogLevel level) {
  registry().root = level;
}
LogLevel Logger::rootLevel() {
  return registry().root;
}

int subscribeRecords(RecordHandler handler) {
  auto& reg = registry();
  std::lock_guard lock(reg.mutex);
  const int id = reg.nextId++;
  reg.handlers.emplace_back(id, std::make_shared<RecordHandler>(std::move(handler)));
  return id;
}

void unsubscribeRecords(int id) {
  auto& reg = registry();
  std::lock_guard lock(reg.mutex);
  std::erase_if(reg.handlers, [id](const auto& entry) { return entry.first == id; });
}

// ---------------------------------------------------------------------------------------------
// Set-up.

namespace {

// A library's target ("orvel_rtc::room") becomes a dotted logger name ("orvel_rtc.room"), so the
// app's per-logger levels and its hierarchy apply to it.
std::string loggerNameOf(std::string_view target) {
  std::string name;
  name.reserve(target.size());
  for (std::size_t i = 0; i < target.size(); ++i) {
    // A pair of colons becomes one dot and its second colon is skipped; a single colon, also one
    // at the very end, stays as it is.
    if (target[i] == ':' && i + 1 < target.size() && target[i + 1] == ':') {
      name += '.';
      ++i;
    } else {
      name += target[i];
    }
  }
  return name;
}

// Both callbacks go through Logger, so library events obey the same levels and the same relay as
// the app's own records. Fields follow the message: "joined" with a field room of 7 reads "joined
// room=7".
void routeLibraryEvents() {
  base::setLogSink(
      {.enabled = [](LogLevel level,
                     std::string_view target) { return Logger(loggerNameOf(target)).isLoggable(level); },
       .write = [](LogLevel level, std::string_view target, std::string_view message,
                   std::span<const base::LogField> fields) {
         std::string text(message);
         for (const auto& field : fields) {
           text += ' ';
           text += field.name;
           text += '=';
           text += field.value;
         }
         Logger(loggerNameOf(target)).log(level, std::move(text));
       }});
}

}  // namespace

void initLogging(const fs::path& dataDir) {
  // Ends an earlier set-up first; otherwise a second call would leave two subscriptions and write
  // each record twice.
  closeLogging();
  auto& state = logState();
  {
    std::lock_guard lock(state.mutex);
    // The detailed sink may have been set before this call and outlasts closeLogging, so the level
    // follows it instead of going straight to INFO.
    Logger::setRootLevel(state.detailed ? LogLevel::debug : LogLevel::info);
  }
  for (const auto name : kHeldAtInfo) Logger(std::string(name)).setLevel(LogLevel::info);

  std::shared_ptr<FileSink> sink;
  fs::path chosen;
  try {
    sink = openFileSink(dataDir, chosen);
  } catch (const std::exception& e) {
    // Not fatal: handleRecord is subscribed all the same, so the detailed log works without a
    // daily file.
    std::fprintf(stderr, "orvel: log file unavailable, console only: %s\n", e.what());
  }
  std::lock_guard lock(state.mutex);
  state.currentFile = sink ? std::optional<fs::path>(chosen) : std::nullopt;
  state.sink = std::move(sink);
  state.subscription = subscribeRecords(handleRecord);
  routeLibraryEvents();
}

// For another copy of this code in the same process, which has a registry of its own. publish does
// no level check, as the sender's Logger::log has already asked loggable. A registry given its own
// relay would call itself without end in isLoggable.
LogRelay ownLogRelay() {
  return {.loggable = [](LogLevel level,
                         std::string_view logger) { return Logger(std::string(logger)).isLoggable(level); },
          .publish = [](const LogRecord& record) { publishRecord(record); }};
}

// The pointers are stored one after the other, not in one step, so this belongs before other
// threads begin to log. Null pointers bring the handling back here.
void relayLogTo(LogRelay relay) {
  auto& reg = registry();
  reg.relayLoggable = relay.loggable;
  reg.relayPublish = relay.publish;
  routeLibraryEvents();
}

void setDetailedSink(DetailedSink sink) {
  auto& state = logState();
  std::lock_guard lock(state.mutex);
  state.detailed = sink ? std::make_shared<DetailedSink>(std::move(sink)) : nullptr;
  // Without the lower root level, Logger::log would discard FINE records before the sink could see
  // them. This replaces a root level set by other means.
  Logger::setRootLevel(state.detailed ? LogLevel::debug : LogLevel::info);
}

QCoro::Task<> flushLogging() {
  auto& state = logState();
  std::shared_ptr<FileSink> sink;
  {
    std::lock_guard lock(state.mutex);
    // One flush at a time: a call made while another runs returns at once and does not wait for
    // it.
    if (!state.sink || state.flushing) co_return;
    state.flushing = true;
    sink = state.sink;
  }
  // The disk may stall; the event loop goes on and new lines wait in `held`.
  QFutureWatcher<bool> watcher;
  // The task holds its own reference, so the descriptor stays open even if closeLogging drops the
  // sink in the meantime. The mutex is not held while this coroutine is suspended, or logging
  // threads would block.
  watcher.setFuture(QtConcurrent::run([sink] { return sink->flush(); }));
  // The watcher delivers its signal through this thread's event loop, so it cannot fire before the
  // wait is set up, and it needs that loop to be running.
  co_await qCoro(&watcher, &QFutureWatcherBase::finished);
  const bool flushed = watcher.result();

  std::lock_guard lock(state.mutex);
  if (!flushed) dropSinkIf(state, sink);
  state.flushing = false;
  // Written under the lock, so held lines come before newer ones. If closeLogging ran during the
  // flush, it has already taken them and this list holds at most what came later.
  auto held = std::move(state.held);
  state.held.clear();
  for (const auto& line : held) {
    if (!state.sink) break;
    if (!state.sink->write(line)) state.sink.reset();
  }
}

QCoro::Task<TodayLog> todayLogText() {
  auto day = utcDay(std::chrono::system_clock::now());
  std::optional<fs::path> file;
  {
    std::lock_guard lock(logState().mutex);
    file = logState().currentFile;
  }
  if (!file) co_return TodayLog{day, ""};
  static const std::regex pattern(R"(orvel-app-(\d{4})-(\d{2})-(\d{2})\.log$)");
  std::smatch match;
  const std::string name = file->filename().string();
  // The day comes from the file's name, not from the clock: after midnight the file still bears
  // the day on which it was opened, and its lines carry only times.
  if (std::regex_search(name, match, pattern)) {
    day = std::chrono::year_month_day(std::chrono::year(std::stoi(match[1].str())),
                                      std::chrono::month(std::stoul(match[2].str())),
                                      std::chrono::day(std::stoul(match[3].str())));
  }
  co_await flushLogging();
  std::ifstream in(*file, std::ios::binary);
  if (!in) co_return TodayLog{day, ""};
  std::ostringstream bytes;
  bytes << in.rdbuf();
  if (in.bad()) co_return TodayLog{day, ""};
  const std::string raw = bytes.str();
  // Malformed sequences become U+FFFD.
  co_return TodayLog{
      day, QString::fromUtf8(raw.data(), static_cast<qsizetype>(raw.size())).toStdString()};
}

// Empties the state under the lock and does the rest outside it. A handler call still under way on
// another thread then finds no sink and writes nothing to the file. A second call has nothing left
// to do. currentFile stays set, so todayLogText can still read the file.
void closeLogging() {
  auto& state = logState();
  int subscription = 0;
  std::shared_ptr<FileSink> sink;
  std::vector<std::string> held;
  {
    std::lock_guard lock(state.mutex);
    subscription = std::exchange(state.subscription, 0);
    sink = std::move(state.sink);
    state.sink.reset();
    held = std::move(state.held);
    state.held.clear();
  }
  if (subscription) unsubscribeRecords(subscription);
  if (!sink) return;
  // These lines waited for a flush that is still running; that flush will find neither them nor
  // the sink.
  for (const auto& line : held) sink->write(line);
  sink->flush();
}

// ---------------------------------------------------------------------------------------------
// Lines.

namespace {

// The time text, a blank, then "LEVEL logger: message" and the error and trace lines.
std::string lineAfter(std::string time, const LogRecord& record) {
  std::string line = std::move(time);
  line += ' ';
  line += levelName(record.level);
  line += ' ';
  line += record.logger;
  line += ": ";
  line += record.message;
  return withTail(std::move(line), record);
}

}  // namespace

// Gives "10:00:00.000 INFO app: x", with no date; the day is in the file's name.
std::string fileLine(const LogRecord& record) {
  return lineAfter(timeOfDay(record.time), record);
}

// Gives "2026-12-17T10:00:00.000Z INFO app: x", complete in itself, since this log is not split by
// day.
std::string detailedLine(const LogRecord& record) {
  return lineAfter(dayText(utcDay(record.time)) + "T" + timeOfDay(record.time) + "Z", record);
}

// Looks for "eyJ" with at least one more token letter, then two further non-empty parts, each
// after a dot. "eyJh.eyJz.abc" matches; "eyJh.eyJz" does not, and the search goes on from the next
// "eyJ". JSON that opens with a brace and a quoted name begins this way in base64.
bool hasBearerToken(std::string_view text) {
  for (auto at = text.find("eyJ"); at != std::string_view::npos; at = text.find("eyJ", at + 1)) {
    std::size_t pos = at + 3;
    const auto first = tokenRun(text, pos);
    if (first == 0) continue;
    pos += first;
    bool whole = true;
    for (int dots = 0; dots < 2 && whole; ++dots) {
      if (pos >= text.size() || text[pos] != '.') {
        whole = false;
        break;
      }
      const auto run = tokenRun(text, pos + 1);
      if (run == 0) whole = false;
      pos += 1 + run;
    }
    if (whole) return true;
  }
  return false;
}

std::string logExcerpt(std::string_view text, std::size_t limit) {
  // The limit counts bytes of the input. For "aé" (three bytes) and a limit of 2, the cut would
  // fall inside "é", so it moves back to 1 and the result is "a... (2 more bytes)".
  std::size_t cut = std::min(limit, text.size());
  // Back to the start of a character: never half of a UTF-8 sequence.
  while (cut < text.size() && cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) {
    --cut;
  }
  std::string out;
  out.reserve(cut + 24);
  for (const char c : text.substr(0, cut)) {
    // char may be signed; without the cast, bytes from 0x80 on would compare as negative and UTF-8
    // text would be escaped.
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte != 0x7F) {
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
      out += escaped;
    }
  }
  if (cut < text.size()) out += "... (" + std::to_string(text.size() - cut) + " more bytes)";
  return out;
}

// typeid on the reference gives the type actually thrown, even when caught as a base class. Only
// the part after the last "::" is kept, so a::b::Error becomes "Error"; if demangling fails, the
// raw name is used.
std::string errorTypeName(const std::exception& error) {
  const char* mangled = typeid(error).name();
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> demangled(
      abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
  std::string name = status == 0 && demangled ? demangled.get() : mangled;
  const auto colon = name.rfind("::");
  return colon == std::string::npos ? name : name.substr(colon + 2);
}

std::string errorTypeName(const std::exception_ptr& error) {
  try {
    // Rethrowing is the way to get at the exception behind the pointer. A null pointer, or
    // something not derived from std::exception, ends in the text below.
    if (error) std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return errorTypeName(e);
  } catch (...) {
  }
  return "unknown error";
}

// Has to stay in step with the patterns in pruneDailyFiles and todayLogText; a name they do not
// match would never be pruned, and its day would be taken from the clock.
std::string dailyLogName(std::chrono::year_month_day day) {
  return "orvel-app-" + dayText(day) + ".log";
}

}  // namespace orvel::log

/*
 * Decides for how long detailed lines are kept, and uploads them in gzipped pieces. The window is
 * open while the user's stored end or the server's ask lies ahead; apply compares that with the
 * sink's state and switches it on, or ends it through finish, which sends what is left and deletes
 * the files. Once start has loaded the sent offset, a repeating tick asks the server again and
 * then either closes the window or sends the backlog. Backlog uploads run one at a time because
 * they share that offset, which moves only after a piece was accepted. A report goes its own way:
 * it sends a recent slice in one upload and leaves the offset alone.
 */
#include "app/diag/detailed_logs.hpp"

#include <qcoro/qcorosignal.h>
#include <zlib.h>

#include <QString>
#include <algorithm>
#include <cstdio>
#include <regex>
#include <stdexcept>

namespace orvel::diag {

namespace {

const log::Logger& diagLog() {
  static const log::Logger log("diag");
  return log;
}

constexpr const char* kLogInFirst = "Log in first.";
constexpr const char* kNotSent = "Not sent: the server did not take it. Try again later.";
constexpr const char* kNothing = "Nothing was logged in that time.";
constexpr const char* kUnreadable = "The report could not be read.";

// Whole milliseconds survive the trip through fromMillis and back, which the comparison with the
// stored acknowledgement relies on.
std::int64_t millisOf(TimePoint time) {
  return std::chrono::floor<std::chrono::milliseconds>(time).time_since_epoch().count();
}

TimePoint fromMillis(std::int64_t ms) {
  return TimePoint(std::chrono::milliseconds(ms));
}

// Invalid bytes become replacement characters, so the result can differ in length from the input.
std::string decodeUtf8(const std::string& bytes) {
  return QString::fromUtf8(bytes.data(), static_cast<qsizetype>(bytes.size())).toStdString();
}

std::string trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\r\n\f\v") - first + 1);
}

// A valid calendar time or none.
std::optional<TimePoint> timeOf(int y, unsigned mo, unsigned d, int h, int mi, int s,
                                std::chrono::nanoseconds fraction) {
  using namespace std::chrono;
  const year_month_day ymd{year(y), month(mo), day(d)};
  // Second 60 is let through for leap seconds and rolls over: 23:59:60 becomes midnight of the
  // next day.
  if (!ymd.ok() || h > 23 || mi > 59 || s > 60) return std::nullopt;
  return TimePoint(duration_cast<system_clock::duration>(sys_days(ymd).time_since_epoch() +
                                                         hours(h) + minutes(mi) + seconds(s) +
                                                         fraction));
}

std::chrono::nanoseconds fractionOf(const std::string& digits) {
  // Padded on the right, as these are decimal places: "5" becomes 500000000 nanoseconds. Digits
  // after the ninth are cut off.
  std::string nine = digits.substr(0, 9);
  nine.resize(9, '0');
  return std::chrono::nanoseconds(std::stoll(nine));
}

}  // namespace

// --- pure helpers ----------------------------------------------------------------------------

std::function<void(bool)> detailedSwitchFor(std::shared_ptr<DetailedLogStore> store) {
  return [store](bool on) {
    if (!on || !store) {
      log::setDetailedSink(nullptr);
      return;
    }
    // The sink holds the store weakly, so a sink still installed does not keep the store alive;
    // its lines are then dropped.
    log::setDetailedSink([weak = std::weak_ptr<DetailedLogStore>(store)](const std::string& line) {
      if (auto s = weak.lock()) s->append(line);
    });
  };
}

QByteArray gzipText(const QByteArray& bytes) {
  z_stream stream{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own.
  if (deflateInit2(&stream, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("gzip not ready");
  QByteArray out;
  // Room for the worst case lets a single deflate call finish, so any result but Z_STREAM_END is
  // treated as a failure.
  out.resize(static_cast<qsizetype>(deflateBound(&stream, static_cast<uLong>(bytes.size())) + 32));
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.constData()));
  stream.avail_in = static_cast<uInt>(bytes.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const int result = deflate(&stream, Z_FINISH);
  const auto size = static_cast<qsizetype>(stream.total_out);
  deflateEnd(&stream);
  if (result != Z_STREAM_END) throw std::runtime_error("gzip failed");
  out.resize(size);
  return out;
}

namespace {

bool digitsAt(const std::string& line, std::size_t at, std::size_t count) {
  if (line.size() < at + count) return false;
  for (std::size_t i = at; i < at + count; ++i)
    if (line[i] < '0' || line[i] > '9') return false;
  return true;
}

int numberAt(const std::string& line, std::size_t at, std::size_t count) {
  int value = 0;
  for (std::size_t i = at; i < at + count; ++i) value = value * 10 + (line[i] - '0');
  return value;
}

// "2026-12-17T10:00:00.123Z " at the start of a line (the fraction optional, any length).
std::optional<TimePoint> isoTimeOf(const std::string& line) {
  // Each digit check proves the line reaches the separator that follows. If the line ends right
  // there, indexing at size() yields a null character, which fails the comparison.
  if (!digitsAt(line, 0, 4) || line[4] != '-' || !digitsAt(line, 5, 2) || line[7] != '-' ||
      !digitsAt(line, 8, 2) || line[10] != 'T' || !digitsAt(line, 11, 2) || line[13] != ':' ||
      !digitsAt(line, 14, 2) || line[16] != ':' || !digitsAt(line, 17, 2))
    return std::nullopt;
  std::size_t at = 19;
  std::string fraction;
  if (at < line.size() && line[at] == '.') {
    const std::size_t from = ++at;
    while (at < line.size() && line[at] >= '0' && line[at] <= '9') ++at;
    // A dot needs at least one digit after it.
    if (at == from) return std::nullopt;
    fraction = line.substr(from, at - from);
  }
  if (line.size() < at + 2 || line[at] != 'Z' || line[at + 1] != ' ') return std::nullopt;
  return timeOf(numberAt(line, 0, 4), static_cast<unsigned>(numberAt(line, 5, 2)),
                static_cast<unsigned>(numberAt(line, 8, 2)), numberAt(line, 11, 2),
                numberAt(line, 14, 2), numberAt(line, 17, 2),
                fraction.empty() ? std::chrono::nanoseconds(0) : fractionOf(fraction));
}

// "23:50:30.000 " at the start of a line: hours, minutes, seconds, milliseconds.
bool clockOfDay(const std::string& line, int& h, int& m, int& s, int& ms) {
  if (!digitsAt(line, 0, 2) || line[2] != ':' || !digitsAt(line, 3, 2) || line[5] != ':' ||
      !digitsAt(line, 6, 2) || line[8] != '.' || !digitsAt(line, 9, 3) || line.size() < 13 ||
      line[12] != ' ')
    return false;
  h = numberAt(line, 0, 2);
  m = numberAt(line, 3, 2);
  s = numberAt(line, 6, 2);
  ms = numberAt(line, 9, 3);
  return true;
}

}  // namespace

// Without a day, records start with a full ISO time. With one, they start with a clock time that
// is placed on that day, moving on a day at each midnight.
std::vector<LogRecordText> recordsOf(const std::string& text,
                                     std::optional<std::chrono::year_month_day> day) {
  std::vector<LogRecordText> records;
  std::optional<TimePoint> previous;
  int extraDays = 0;
  std::size_t at = 0;
  // Running up to and including size() lets an empty text, or one ending in a line break, reach
  // the break below without adding an empty line.
  while (at <= text.size()) {
    std::size_t end = text.find_first_of("\r\n", at);
    const std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (end == std::string::npos) {
      at = text.size() + 1;
    } else {
      at = end + 1;
      // "\r\n" is one line break; otherwise each such line would add a blank one to its record.
      if (text[end] == '\r' && at < text.size() && text[at] == '\n') ++at;
    }
    if (end == std::string::npos && line.empty()) break;

    std::optional<TimePoint> time;
    int h = 0, m = 0, s = 0, ms = 0;
    if (!day) {
      time = isoTimeOf(line);
    } else if (clockOfDay(line, h, m, s, ms)) {
      const std::chrono::year_month_day d(std::chrono::sys_days(*day) + std::chrono::days(extraDays));
      time = timeOf(static_cast<int>(d.year()), static_cast<unsigned>(d.month()),
                    static_cast<unsigned>(d.day()), h, m, s, std::chrono::milliseconds(ms));
      // A clock that goes backwards means midnight has passed. After 23:59:59.900, a line at
      // 00:00:00.100 first lands on the same day, so it is moved one day on here; later lines get
      // the extra day when their date is built.
      if (time && previous && *time < *previous) {
        ++extraDays;
        *time += std::chrono::days(1);
      }
    }
    if (time) {
      records.push_back({*time, line});
      previous = time;
    } else if (!records.empty()) {
      records.back().text += '\n';
      records.back().text += line;
    }
  }
  return records;
}

// Recognises the lines that send logs about its own uploads, such as "log auto 12 sent, 345
// bytes". The pattern must change together with that wording. A record with continuation lines
// does not match, because the whole text has to fit.
bool isUploadOutcomeRecord(const LogRecordText& record) {
  static const std::regex outcome(
      R"(\S+ (?:INFO|WARNING) diag: log [a-z]+ (?:\d+ sent, \d+ bytes|not sent: [^\n]*))");
  return std::regex_match(record.text, outcome);
}

// Walks back from the newest record and stops at the first one that is too old or would pass the
// size limit, so a long span loses its oldest part. The times are set exactly when the text is not
// empty.
LogSlice sliceSince(const std::vector<LogRecordText>& records, TimePoint since) {
  std::size_t count = 0;
  std::size_t from = records.size();
  while (from > 0) {
    const auto& record = records[from - 1];
    if (record.time < since) break;
    if (count + record.text.size() + 1 > static_cast<std::size_t>(DetailedLogs::kChunk)) break;
    // The extra one is the line break added below.
    count += record.text.size() + 1;
    --from;
  }
  LogSlice slice;
  for (std::size_t i = from; i < records.size(); ++i) {
    slice.text += records[i].text;
    slice.text += '\n';
  }
  if (from < records.size()) {
    slice.first = records[from].time;
    slice.last = records.back().time;
  }
  return slice;
}

// --- the window ------------------------------------------------------------------------------

DetailedLogs::DetailedLogs(Deps deps, QObject* parent) : QObject(parent), deps_(std::move(deps)) {}

std::optional<TimePoint> DetailedLogs::serverAsk() const {
  if (!ask_) return std::nullopt;
  // Turning off stores the end time of the ask it declined. Only that exact time stays declined; a
  // different one from the server counts as a new ask.
  if (deps_.settings().detailedLogsAck == millisOf(*ask_)) return std::nullopt;
  return ask_;
}

// The later of the two ends that still lie ahead, or none when both have passed.
std::optional<TimePoint> DetailedLogs::until() const {
  const TimePoint current = now();
  std::optional<TimePoint> best;
  if (const auto local = deps_.settings().detailedLogsUntil) {
    const TimePoint end = fromMillis(*local);
    if (end > current) best = end;
  }
  if (const auto asked = serverAsk(); asked && *asked > current && (!best || *asked > *best))
    best = asked;
  return best;
}

std::optional<DetailedSource> DetailedLogs::source() const {
  const auto end = until();
  if (!end) return std::nullopt;
  // When both ends are equal, the server is named as the source.
  return end == serverAsk() ? DetailedSource::server : DetailedSource::local;
}

void DetailedLogs::apply() {
  // sink_ remembers what was last switched, so repeated calls change nothing but still emit the
  // signal.
  const bool isOn = on();
  if (isOn && !sink_) {
    sink_ = true;
    if (deps_.io.setSwitch) deps_.io.setSwitch(true);
  } else if (!isOn && sink_) {
    finish();
  }
  emit changed();
}

void DetailedLogs::clearFiles() {
  if (deps_.io.store) {
    try {
      deps_.io.store->clear();
    } catch (const std::exception& error) {
      diagLog().warning("detailed log not cleared: " + log::errorTypeName(error));
    }
  }
  // The offset is a position in the deleted file and means nothing for the new one.
  offset_ = 0;
}

QCoro::Task<> DetailedLogs::finish(std::optional<UploadHook> via) {
  if (sink_) {
    // Switched off first, so the app's lines stop coming in while the backlog is sent.
    sink_ = false;
    if (deps_.io.setSwitch) deps_.io.setSwitch(false);
  }
  // The last minutes go out before the files are deleted.
  auto sending = sendBacklog(std::move(via));
  co_await std::move(sending);
  // Turned on again while the upload ran: the sent offset still holds for the files.
  if (!sink_) clearFiles();
  emit changed();
}

QCoro::Task<> DetailedLogs::start() {
  if (deps_.io.store) {
    try {
      offset_ = deps_.io.store->loadOffset();
    } catch (const std::exception& error) {
      diagLog().warning("detailed log offset unreadable: " + log::errorTypeName(error));
      // Sending some lines twice is preferred to skipping lines that were never sent.
      offset_ = 0;
    }
  }
  // Comes before the check below, which relies on sink_ to tell whether the window is still open.
  apply();
  // A detailed log left by an earlier run whose window has closed is deleted unsent.
  if (!sink_ && deps_.io.store && deps_.io.store->length() > 0) clearFiles();
  // A second start keeps the timer that is already running.
  if (!tick_.active() && deps_.clock)
    tick_ = deps_.clock->startRepeating(kTick, [this] { tick(); });
  co_return;
}

QCoro::Task<> DetailedLogs::tick() {
  // The server is asked first, so an extended ask counts before the window is judged closed.
  auto polling = poll();
  co_await std::move(polling);
  if (sink_ && !until()) {
    diagLog().info("detailed logs ended (their time is up)");
    finish();
  } else if (sink_) {
    sendBacklog();
  }
}

QCoro::Task<> DetailedLogs::poll() {
  if (!diagnostics_) co_return;
  try {
    auto asking = diagnostics_();
    const proto::Diagnostics reply = co_await std::move(asking);
    serverSays(reply);
  } catch (const std::exception& error) {
    // The last known ask stays in force, so a lost connection does not close the window.
    diagLog().fine("diagnostics not read: " + log::errorTypeName(error));
  }
}

void DetailedLogs::serverSays(const proto::Diagnostics& reply) {
  std::optional<TimePoint> asked;
  if (reply.debugLogsUntil) asked = fromMillis(*reply.debugLogsUntil);
  // An unchanged answer ends here, so repeated polls neither log nor emit. A reply without a time
  // withdraws the ask.
  if (asked == ask_) return;
  ask_ = asked;
  if (asked && serverAsk())
    diagLog().info("the server asks for detailed logs until " + isoUtc(*asked));
  apply();
}

void DetailedLogs::turnOn() {
  // 86400 seconds are 24 hours. The end is stored before apply runs, because until() reads it from
  // the settings.
  const TimePoint end = now() + std::chrono::seconds(86400);
  settings::AppSettings::With with;
  with.detailedLogsUntil = millisOf(end);
  deps_.updateSettings(deps_.settings().copyWith(with));
  diagLog().info("detailed logs on until " + isoUtc(end));
  apply();
}

void DetailedLogs::turnOff() {
  settings::AppSettings::With with;
  with.detailedLogsUntil = std::nullopt;
  // Clearing the user's end alone is not enough: an ask still running would open the window again
  // at the next apply.
  with.detailedLogsAck =
      ask_ ? std::optional<std::int64_t>(millisOf(*ask_)) : std::optional<std::int64_t>();
  deps_.updateSettings(deps_.settings().copyWith(with));
  diagLog().info("detailed logs off");
  finish();
}

QCoro::Task<> DetailedLogs::loggedOut() {
  // Taken out before anything else, so the last upload still goes through this login's hook while
  // later sends find none.
  UploadHook hook = std::exchange(upload_, nullptr);
  diagnostics_ = nullptr;
  ask_.reset();
  if (deps_.settings().detailedLogsUntil) {
    settings::AppSettings::With with;
    with.detailedLogsUntil = std::nullopt;
    deps_.updateSettings(deps_.settings().copyWith(with));
  }
  auto finishing = finish(std::move(hook));
  co_await std::move(finishing);
}

QCoro::Task<> DetailedLogs::atExit() {
  // An upload already under way (turning off sends what was left) ends before the quit does.
  while (uploading()) co_await qCoro(this, &DetailedLogs::backlogStep);
  // With the sink off, finish has already sent what was left.
  if (!sink_) co_return;
  auto sending = sendBacklog();
  co_await std::move(sending);
}

// --- uploads ---------------------------------------------------------------------------------

QCoro::Task<> DetailedLogs::sendBacklog(std::optional<UploadHook> via) {
  // A hook that is given but empty is kept as empty and not replaced by the current one. Choosing
  // before the wait also keeps a queued upload with the login that asked for it.
  UploadHook hook = via ? std::move(*via) : upload_;
  // Each call draws a number and waits its turn: number 3 starts once sent_ is 2. Two at once
  // would read the same offset and send the same lines twice.
  const int mine = ++queued_;
  while (sent_ + 1 != mine) co_await qCoro(this, &DetailedLogs::backlogStep);
  try {
    auto sending = sendBacklogNow(std::move(hook));
    co_await std::move(sending);
  } catch (const std::exception& error) {
    diagLog().warning("detailed log not sent: " + log::errorTypeName(error));
  }
  // Must be reached after a failure too, or the calls behind this one would wait for ever; hence
  // the catch above.
  ++sent_;
  emit backlogStep();
}

QCoro::Task<> DetailedLogs::sendBacklogNow(UploadHook hook) {
  if (!hook || !deps_.io.store) co_return;
  DetailedLogStore& store = *deps_.io.store;
  try {
    store.flush();
    // Bounds the pieces sent in one run; what remains waits for the next.
    for (int round = 0; round < kRounds; ++round) {
      const std::int64_t length = store.length();
      // An offset past the end belongs to an earlier, longer file, so sending starts from the
      // beginning.
      if (offset_ > length) offset_ = 0;
      if (offset_ == length) break;
      const std::int64_t end = std::min(length, offset_ + kChunk);
      std::string bytes = store.read(offset_, end);
      // A piece that stops short of the end is cut after its last line break, so the next begins
      // with a whole line: from "ab\ncd" three bytes go now and "cd" follows later. A line longer
      // than a piece has no break to cut at and goes out in parts.
      if (offset_ + static_cast<std::int64_t>(bytes.size()) < length) {
        const auto newline = bytes.rfind('\n');
        if (newline != std::string::npos && newline != 0) bytes.resize(newline + 1);
      }
      if (bytes.empty()) break;
      std::string text = decodeUtf8(bytes);
      const auto records = recordsOf(text);
      // A successful upload logs a line of its own. Sending pieces made only of such lines would
      // give each tick something new to send without end, so they stay until other records follow.
      if (!records.empty() &&
          std::all_of(records.begin(), records.end(), isUploadOutcomeRecord))
        break;
      // Text without any dated record is filed under the current time.
      const TimePoint first = records.empty() ? now() : records.front().time;
      const TimePoint last = records.empty() ? now() : records.back().time;
      auto sending = send(proto::LogUploadKind::auto_, std::move(text), first, last, "", hook);
      const std::optional<std::string> failure = co_await std::move(sending);
      // The offset stays where it was, so the next run tries the same piece again.
      if (failure) break;
      // Counted in bytes of the file, not of the decoded text, whose length can differ.
      offset_ += static_cast<std::int64_t>(bytes.size());
      store.saveOffset(offset_);
    }
    // Moved aside only when nothing is left unsent, because the offset covers the current file
    // alone.
    if (offset_ == store.length() && offset_ > kRotateAfter) {
      store.rotate();
      offset_ = 0;
      store.saveOffset(0);
    }
  } catch (const std::exception& error) {
    diagLog().warning("detailed log not sent: " + log::errorTypeName(error));
  }
}

QCoro::Task<std::optional<std::string>> DetailedLogs::send(proto::LogUploadKind kind,
                                                           std::string text, TimePoint first,
                                                           TimePoint last, std::string note,
                                                           UploadHook via) {
  UploadHook hook = via ? std::move(via) : upload_;
  if (!hook) co_return std::string(kLogInFirst);
  // Appears in the outcome line below, where isUploadOutcomeRecord expects lower-case letters.
  const std::string kindName = kind == proto::LogUploadKind::report ? "report" : "auto";
  const QByteArray bytes = QByteArray::fromStdString(text);
  proto::NewLogUpload upload;
  upload.kind = kind;
  upload.clientVersion = deps_.clientVersion;
  upload.os = deps_.osLine ? deps_.osLine() : std::string();
  upload.startedAt = millisOf(first);
  upload.endedAt = millisOf(last);
  // Outside the try below, so a gzip failure is thrown to the caller, while a failed upload comes
  // back as a message to show.
  upload.gzBase64 = gzipText(bytes).toBase64().toStdString();
  upload.note = std::move(note);
  std::optional<std::string> result;
  try {
    auto posting = hook(std::move(upload));
    const std::int64_t id = co_await std::move(posting);
    diagLog().info("log " + kindName + " " + std::to_string(id) + " sent, " +
                   std::to_string(bytes.size()) + " bytes");
  } catch (const std::exception& error) {
    diagLog().warning("log " + kindName + " not sent: " + log::errorTypeName(error));
    result = kNotSent;
  }
  emit changed();
  co_return result;
}

QCoro::Task<std::optional<std::string>> DetailedLogs::report(std::string note, int minutes) {
  if (!upload_) co_return std::string(kLogInFirst);
  reporting_ = true;
  emit changed();
  std::optional<std::string> result;
  try {
    std::vector<LogRecordText> records;
    // While the window is open the detailed log is the source. Otherwise it is the day's ordinary
    // log, whose lines carry only a clock time and so need the day passed along.
    if (sink_ && deps_.io.store) {
      deps_.io.store->flush();
      records = recordsOf(deps_.io.store->readTail());
    } else if (deps_.io.todayLog) {
      auto reading = deps_.io.todayLog();
      const log::TodayLog today = co_await std::move(reading);
      records = recordsOf(today.text, today.day);
    }
    const LogSlice slice = sliceSince(records, now() - std::chrono::minutes(minutes));
    if (slice.text.empty()) {
      result = kNothing;
    } else {
      // Both times are set here, because the text is not empty.
      auto sending = send(proto::LogUploadKind::report, slice.text, *slice.first, *slice.last,
                          trimmed(note), upload_);
      result = co_await std::move(sending);
      // A delivered report ends the window, whoever opened it; after a failure it stays open for
      // another try. The clean-up that turnOff starts is not waited for.
      if (!result && on()) turnOff();
    }
  } catch (const std::exception& error) {
    diagLog().warning("report not sent: " + log::errorTypeName(error));
    result = kUnreadable;
  }
  // Reached after a failure as well, since the catch above turns it into a message.
  reporting_ = false;
  emit changed();
  co_return result;
}

}  // namespace orvel::diag

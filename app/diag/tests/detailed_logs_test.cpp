/*
 * Exercises DetailedLogs over a real file store in a temporary folder, while the clock, wall time,
 * settings, switch and server are played by members of the fixture. A test appends lines to the
 * store, advances the fake clock by a tick, pumps the Qt event loop, and then looks at what the
 * fake server collected, unpacked again to plain text. The last test leaves the fixture aside and
 * checks the parsing beneath it, from text to timed records to a slice of recent ones.
 */
#include "app/diag/detailed_logs.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <QCoreApplication>
#include <QTemporaryDir>

#include "app/platform/fake_clock.hpp"
#include "app/testing/run_task.hpp"

namespace orvel::diag {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// 10:00 UTC. The times written out as text in the tests, such as 09:58:00.000 or
// 2026-12-17T10:00:00.5Z, are chosen against this value, so moving it means changing them too.
const TimePoint kStart = sys_days{2026y / 12 / 17} + 10h;

std::int64_t ms(TimePoint t) { return duration_cast<milliseconds>(t.time_since_epoch()).count(); }

// Z_OK means there is more to do, so the loop runs on, 64 KiB at a time, until the stream ends or
// fails. Truncated input stops it with another code, and the EXPECT then fails rather than passing
// off a partial text as whole.
std::string gunzip(const std::string& base64) {
  const QByteArray packed = QByteArray::fromBase64(QByteArray::fromStdString(base64));
  z_stream stream{};
  // 15 is the largest window; adding 16 makes zlib expect a gzip header and trailer instead of its
  // own format.
  inflateInit2(&stream, 15 + 16);
  std::string out;
  char buffer[65536];
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.constData()));
  stream.avail_in = static_cast<uInt>(packed.size());
  int result = Z_OK;
  while (result == Z_OK) {
    stream.next_out = reinterpret_cast<Bytef*>(buffer);
    stream.avail_out = sizeof buffer;
    result = inflate(&stream, Z_NO_FLUSH);
    out.append(buffer, sizeof buffer - stream.avail_out);
  }
  inflateEnd(&stream);
  EXPECT_EQ(result, Z_STREAM_END);
  return out;
}

// A detailed line at `t`.
std::string line(TimePoint t, const std::string& message) {
  // No line feed at the end: the store adds it, which is why the expected texts append "\n"
  // themselves.
  return isoUtc(t) + " FINE test: " + message;
}

// An event handled in one pass can queue another for the next, so a chain of coroutine steps needs
// several passes to settle. No fake time goes by here; that takes clock_.advance().
void spin() {
  for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
}

// The callbacks built in make() capture this fixture, so a DetailedLogs must be gone before it;
// the tests keep theirs in local variables. Instances made within one test share the store, the
// settings and the switch.
class DetailedLogsTest : public ::testing::Test {
 protected:
  DetailedLogsTest() {
    testing::app();
    store_ = std::make_shared<FileDetailedLogStore>(fs::path(tmp_.path().toStdString()) / "logs",
                                                    clock_, [this] { return wall_; });
  }

  std::unique_ptr<DetailedLogs> make() {
    DetailedLogs::Deps deps;
    deps.io.store = store_;
    // A coroutine lambda keeps its captures in the closure, not in the coroutine frame, so the
    // stored function has to live until its task has finished.
    deps.io.todayLog = [this]() -> QCoro::Task<log::TodayLog> {
      co_return log::TodayLog{today_, todayText_};
    };
    deps.io.setSwitch = [this](bool on) { switchOn_ = on; };
    deps.clientVersion = "0.188.0";
    deps.osLine = [] { return std::string("linux Debian 12"); };
    deps.settings = [this] { return settings_; };
    deps.updateSettings = [this](settings::AppSettings s) { settings_ = std::move(s); };
    deps.clock = &clock_;
    // Wall time stands apart from clock_: advancing the clock fires ticks but brings the end of
    // the window no nearer.
    deps.wallNow = [this] { return wall_; };
    auto logs = std::make_unique<DetailedLogs>(std::move(deps));
    // The hook is set after construction, and the report test later takes it away again to get the
    // "Log in first." answer.
    logs->setUploadHook([this](proto::NewLogUpload upload) -> QCoro::Task<std::int64_t> {
      return post(std::move(upload));
    });
    return logs;
  }

  // Waits first, then refuses or records, so a refused upload leaves no entry in uploads_. The id
  // returned is the number of uploads so far: the first gets 1, the id in the "log auto 1 sent"
  // line below.
  QCoro::Task<std::int64_t> post(proto::NewLogUpload upload) {
    if (holdFor_ > platform::Millis::zero()) co_await clock_.sleep(holdFor_);
    if (failUploads_) throw std::runtime_error("refused");
    uploads_.push_back(upload);
    co_return static_cast<std::int64_t>(uploads_.size());
  }

  // Members are destroyed in reverse order, so the folder and the clock, declared ahead of store_,
  // are still there when the fixture lets go of the store.
  QTemporaryDir tmp_;
  platform::FakeClock clock_;
  TimePoint wall_ = kStart;
  std::shared_ptr<FileDetailedLogStore> store_;
  settings::AppSettings settings_;
  bool switchOn_ = false;
  bool failUploads_ = false;
  platform::Millis holdFor_{0};
  std::vector<proto::NewLogUpload> uploads_;
  // Lines of the daily log carry a time but no date, so their day has to be handed over beside
  // todayText_.
  std::chrono::year_month_day today_{2026y / 12 / 17};
  std::string todayText_;
};

// With a local end at 30 minutes and an ask for 60, the window ends at 60 and counts as the
// server's; with 90 against 60 it is local. An acknowledged ask counts for nothing, and ends that
// have passed (-5, -1) open no window.
TEST_F(DetailedLogsTest, WindowIsTheLaterOfTheLocalEndAndAnUnacknowledgedServerAsk) {
  struct Case {
    std::optional<int> localMinutes, askMinutes;
    bool acknowledged;
    std::optional<int> untilMinutes;
    std::optional<DetailedSource> source;
  };
  const std::vector<Case> cases{
      {std::nullopt, std::nullopt, false, std::nullopt, std::nullopt},
      {30, std::nullopt, false, 30, DetailedSource::local},
      {std::nullopt, 60, false, 60, DetailedSource::server},
      {30, 60, false, 60, DetailedSource::server},
      {90, 60, false, 90, DetailedSource::local},
      {std::nullopt, 60, true, std::nullopt, std::nullopt},
      {-5, -1, false, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    settings_ = settings::AppSettings{};
    settings::AppSettings::With with;
    if (c.localMinutes) with.detailedLogsUntil = ms(kStart + minutes(*c.localMinutes));
    // The acknowledgement is the end time of the ask itself, not a flag, so it has to equal the
    // value given to serverSays() below.
    if (c.askMinutes && c.acknowledged) with.detailedLogsAck = ms(kStart + minutes(*c.askMinutes));
    settings_ = settings_.copyWith(with);
    auto logs = make();
    testing::run(logs->start());
    // Comes after start(), so the cases with an ask also show that a running instance opens its
    // window without a restart.
    if (c.askMinutes) logs->serverSays({ms(kStart + minutes(*c.askMinutes))});
    const auto expected =
        c.untilMinutes ? std::optional<TimePoint>(kStart + minutes(*c.untilMinutes)) : std::nullopt;
    EXPECT_EQ(logs->until(), expected);
    EXPECT_EQ(logs->source(), c.source);
    EXPECT_EQ(switchOn_, c.untilMinutes.has_value());
    // Cases share the switch; without this reset, a case that expects it off could fail on the
    // value left by the one before.
    switchOn_ = false;
  }
}

TEST_F(DetailedLogsTest, TicksUploadChunksCutAtLineEndsAndNeverFeedOnTheirOwnLines) {
  auto logs = make();
  testing::run(logs->start());
  logs->turnOn();
  ASSERT_TRUE(switchOn_);
  store_->append(line(kStart, "first"));
  // The second physical line has no time of its own and belongs to the record above it, so endedAt
  // stays at kStart + 1s.
  store_->append(line(kStart + 1s, "second\n  with an error line"));
  clock_.advance(DetailedLogs::kTick);
  spin();
  ASSERT_EQ(uploads_.size(), 1u);
  EXPECT_EQ(uploads_[0].kind, proto::LogUploadKind::auto_);
  EXPECT_EQ(uploads_[0].os, "linux Debian 12");
  EXPECT_EQ(uploads_[0].startedAt, ms(kStart));
  EXPECT_EQ(uploads_[0].endedAt, ms(kStart + 1s));
  EXPECT_EQ(gunzip(uploads_[0].gzBase64),
            line(kStart, "first") + "\n" + line(kStart + 1s, "second\n  with an error line") + "\n");
  // The offset in memory and the one loaded back from the store must agree, both at the end of the
  // log.
  EXPECT_EQ(logs->sentOffset(), store_->length());
  EXPECT_EQ(store_->loadOffset(), store_->length());

  // Only the line that told of that upload: not sent, and the offset stays before it.
  const auto before = logs->sentOffset();
  // Appended by hand, as no logger feeds the store in this test. If such a line were uploaded by
  // itself, the upload would produce another one, and each tick would send something for ever.
  store_->append(isoUtc(kStart + 2s) + " INFO diag: log auto 1 sent, 120 bytes");
  clock_.advance(DetailedLogs::kTick);
  spin();
  EXPECT_EQ(uploads_.size(), 1u);
  EXPECT_EQ(logs->sentOffset(), before);
  // It goes with the next real chunk.
  store_->append(line(kStart + 3s, "third"));
  clock_.advance(DetailedLogs::kTick);
  spin();
  ASSERT_EQ(uploads_.size(), 2u);
  EXPECT_NE(gunzip(uploads_[1].gzBase64).find("log auto 1 sent"), std::string::npos);
}

TEST_F(DetailedLogsTest, AFailedUploadKeepsTheOffsetAndAShrunkLogIsSentFromTheStart) {
  auto logs = make();
  testing::run(logs->start());
  logs->turnOn();
  // Has to be longer than the "b" line further down: only then does the offset reached here lie
  // past the end of the refilled log.
  store_->append(line(kStart, "a longer line than the one after the clear"));
  failUploads_ = true;
  clock_.advance(DetailedLogs::kTick);
  spin();
  // Nothing was accepted, so the offset has not moved and the next tick offers the same bytes
  // again.
  EXPECT_EQ(logs->sentOffset(), 0);
  failUploads_ = false;
  clock_.advance(DetailedLogs::kTick);
  spin();
  ASSERT_EQ(uploads_.size(), 1u);

  store_->clear();  // as if deleted by hand: the offset is past the end
  store_->append(line(kStart + 5s, "b"));
  clock_.advance(DetailedLogs::kTick);
  spin();
  ASSERT_EQ(uploads_.size(), 2u);
  EXPECT_EQ(gunzip(uploads_[1].gzBase64), line(kStart + 5s, "b") + "\n");
}

TEST_F(DetailedLogsTest, LongLinesGoInPiecesAndTheLogRotatesPast16MiB) {
  auto logs = make();
  testing::run(logs->start());
  logs->turnOn();
  const std::string big(DetailedLogs::kChunk + 100, 'x');  // no line feed in 8 MiB
  store_->append(line(kStart, big));
  // With the line above this makes a little over 17 MiB, past the 16 MiB mark. A single tick has
  // to send all of it, since the clock is advanced just once.
  store_->append(line(kStart + 1s, std::string(9 * 1024 * 1024, 'y')));
  const auto total = store_->length();
  clock_.advance(DetailedLogs::kTick);
  spin();
  // 8 MiB of the first line, its rest up to its line feed, then the second line in two pieces.
  ASSERT_EQ(uploads_.size(), 4u);
  // The first line is its prefix plus 8 MiB and 100 bytes. The first piece is exactly 8 MiB of
  // that; the second holds the 100 bytes, as many more as the prefix is long, and the line feed.
  EXPECT_EQ(gunzip(uploads_[0].gzBase64).size(), static_cast<std::size_t>(DetailedLogs::kChunk));
  EXPECT_EQ(gunzip(uploads_[1].gzBase64).back(), '\n');
  EXPECT_GT(total, DetailedLogs::kRotateAfter);
  // Everything sent and past 16 MiB: the log moved aside and the offset begins again.
  EXPECT_EQ(logs->sentOffset(), 0);
  EXPECT_EQ(store_->length(), 0);
  EXPECT_EQ(static_cast<std::int64_t>(fs::file_size(store_->previousFile())), total);
}

TEST_F(DetailedLogsTest, TurningOffSendsTheLastLinesBeforeTheFilesAreDeleted) {
  auto logs = make();
  testing::run(logs->start());
  logs->turnOn();
  store_->append(line(kStart, "last minutes"));
  // Keeps post() waiting on the fake clock, so the state between turning off and the end of the
  // upload can be looked at.
  holdFor_ = 5s;  // the server takes its time
  logs->turnOff();
  spin();
  EXPECT_FALSE(switchOn_);
  EXPECT_FALSE(settings_.detailedLogsUntil.has_value());
  EXPECT_GT(store_->length(), 0);  // still there while the upload runs
  // A quit now waits for that upload rather than leaving it half way.
  EXPECT_TRUE(logs->uploading());
  // Started but not awaited: the task must stay unfinished until the five seconds of the held
  // upload have passed.
  auto quitting = logs->atExit();
  spin();
  EXPECT_FALSE(quitting.isReady());
  clock_.advance(5s);
  spin();
  EXPECT_TRUE(quitting.isReady());
  EXPECT_FALSE(logs->uploading());
  ASSERT_EQ(uploads_.size(), 1u);
  EXPECT_EQ(gunzip(uploads_[0].gzBase64), line(kStart, "last minutes") + "\n");
  EXPECT_EQ(store_->length(), 0);
  // The saved offset goes with the log; left behind, it would point into a new log that starts at
  // zero.
  EXPECT_FALSE(fs::exists(store_->offsetFile()));
}

TEST_F(DetailedLogsTest, ALeftoverLogIsDeletedUnsentWhileTheWindowIsClosed) {
  store_->append(line(kStart, "from an earlier run"));
  store_->flush();
  auto logs = make();
  testing::run(logs->start());
  EXPECT_EQ(store_->length(), 0);
  EXPECT_TRUE(uploads_.empty());
  EXPECT_FALSE(switchOn_);

  // A window saved in the settings is still open: the log stays and detailed logging runs.
  store_->append(line(kStart, "kept"));
  store_->flush();
  settings_ = settings_.copyWith({.detailedLogsUntil = ms(kStart + 1h)});
  // A second instance over the same store and settings plays the next run of the app.
  auto reopened = make();
  testing::run(reopened->start());
  EXPECT_TRUE(switchOn_);
  EXPECT_GT(store_->length(), 0);
}

TEST_F(DetailedLogsTest, ReportsTakeTheirMinutesTrimTheNoteAndEndDetailedLogs) {
  auto logs = make();
  testing::run(logs->start());
  logs->turnOn();
  store_->append(line(kStart - 20min, "too old"));
  store_->append(line(kStart - 10min, "recent"));
  store_->append(line(kStart - 1min, "newest"));
  // Fifteen minutes back from 10:00 is 09:45, so the line of 09:40 is left out and those of 09:50
  // and 09:59 go along. An empty result means success; otherwise it holds the text for the user.
  auto sent = testing::run(logs->report("  it froze \n", 15));
  EXPECT_EQ(sent, std::nullopt);
  ASSERT_EQ(uploads_.size(), 2u);  // the report, then the final backlog of turning off
  const auto& report = uploads_[0];
  EXPECT_EQ(report.kind, proto::LogUploadKind::report);
  EXPECT_EQ(report.note, "it froze");
  EXPECT_EQ(report.startedAt, ms(kStart - 10min));
  EXPECT_EQ(report.endedAt, ms(kStart - 1min));
  EXPECT_EQ(gunzip(report.gzBase64),
            line(kStart - 10min, "recent") + "\n" + line(kStart - 1min, "newest") + "\n");
  EXPECT_FALSE(logs->on());
  EXPECT_FALSE(logs->reporting());

  // Off: today's daily log, nothing in the last 5 minutes.
  todayText_ = "09:00:00.000 INFO app: long ago\n";
  // Five minutes back from 10:00 is 09:55: the 09:00 line is too old, while the 09:58 line below
  // is recent enough to reach the refusing server.
  EXPECT_EQ(testing::run(logs->report("", 5)), "Nothing was logged in that time.");
  failUploads_ = true;
  todayText_ = "09:58:00.000 INFO app: just now\n";
  EXPECT_EQ(testing::run(logs->report("", 5)),
            "Not sent: the server did not take it. Try again later.");

  logs->setUploadHook(nullptr);
  EXPECT_EQ(testing::run(logs->report("x", 5)), "Log in first.");
  EXPECT_FALSE(logs->reporting());
}

// A time earlier than the one before it means that midnight has passed: 00:04:59.500 after
// 23:50:30 falls on the 18th. Lines without a time join the record above, and a carriage return at
// a line's end is dropped.
TEST(DetailedRecords, ADailyLogPastMidnightPutsItsLaterLinesOnTheNextDay) {
  const std::string text =
      "23:40:00.000 INFO app: before\n"
      "23:50:30.000 INFO app: inside\n"
      "  continued\n"
      "00:04:59.500 WARNING app: after midnight\r\n"
      "00:05:00.000 INFO app: now\n";
  const auto records = recordsOf(text, 2026y / 12 / 17);
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[1].text, "23:50:30.000 INFO app: inside\n  continued");
  EXPECT_EQ(records[2].time, sys_days{2026y / 12 / 18} + 4min + 59500ms);
  // 00:05 less 15 minutes is 23:50 on the 17th, which leaves out the 23:40 record.
  const auto slice = sliceSince(records, sys_days{2026y / 12 / 18} + 5min - 15min);
  EXPECT_EQ(slice.text,
            "23:50:30.000 INFO app: inside\n  continued\n00:04:59.500 WARNING app: after "
            "midnight\n00:05:00.000 INFO app: now\n");

  // Without a day: ISO times, lines before the first timed one dropped.
  const auto iso = recordsOf("junk\n2026-12-17T10:00:00.5Z INFO a: x\n2026-13-01T00:00:00Z no\n");
  ASSERT_EQ(iso.size(), 1u);
  EXPECT_EQ(iso[0].time, kStart + 500ms);
  // Month 13 makes no valid time, so that line is taken as a continuation of the record before it.
  EXPECT_EQ(iso[0].text, "2026-12-17T10:00:00.5Z INFO a: x\n2026-13-01T00:00:00Z no");

  // An outcome record is a single line from the diag logger, sent or not sent. The same words from
  // another logger, or with a second line, count as ordinary log content.
  EXPECT_TRUE(isUploadOutcomeRecord({kStart, "2026-12-17T10:00:00.000Z INFO diag: log auto 3 sent, 99 bytes"}));
  EXPECT_TRUE(isUploadOutcomeRecord({kStart, "2026-12-17T10:00:00.000Z WARNING diag: log report not sent: ApiException"}));
  EXPECT_FALSE(isUploadOutcomeRecord({kStart, "2026-12-17T10:00:00.000Z INFO diag: log auto 3 sent, 99 bytes\n  x"}));
  EXPECT_FALSE(isUploadOutcomeRecord({kStart, "2026-12-17T10:00:00.000Z INFO app: log auto 3 sent, 99 bytes"}));
}

}  // namespace
}  // namespace orvel::diag

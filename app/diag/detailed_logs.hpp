#pragma once

// Detailed logs: a window of time (the user's day, or until the time the server asks for) during
// which the app logs at FINE into the detailed log and uploads it in gzip chunks every 600 s; and
// problem reports, which send the last minutes of the log with a note.

#include <qcoro/qcorotask.h>

#include <QByteArray>
#include <QObject>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/diag/detailed_log_store.hpp"
#include "app/log/logging.hpp"
#include "app/platform/clock.hpp"
#include "app/settings/app_settings.hpp"
#include "proto/http_bodies.hpp"

namespace orvel::diag {

using TimePoint = std::chrono::system_clock::time_point;

// What start-up makes for the detailed logs: the store, the daily-log reader and the switch
// that installs the store as the log's detailed sink.
struct DetailedLogsIo {
  std::shared_ptr<DetailedLogStore> store;  // none: no detailed-log facility
  std::function<QCoro::Task<log::TodayLog>()> todayLog;
  std::function<void(bool on)> setSwitch;
};

// The switch over the app's log: the store's append as the detailed sink while on.
std::function<void(bool)> detailedSwitchFor(std::shared_ptr<DetailedLogStore> store);

// gzip, compression level 6, memory level 8, window bits 15.
QByteArray gzipText(const QByteArray& bytes);

struct LogRecordText {
  TimePoint time;
  std::string text;  // the timed line and its continuation lines
};

// Splits log text into records. Without `day` a record begins with an ISO-8601 UTC time;
// with it (the daily log's UTC date) with a time of day, and times that go back pass midnight.
std::vector<LogRecordText> recordsOf(const std::string& text,
                                     std::optional<std::chrono::year_month_day> day = std::nullopt);

// A record that only tells of an earlier upload ("... INFO diag: log auto 7 sent, 123 bytes").
bool isUploadOutcomeRecord(const LogRecordText& record);

struct LogSlice {
  std::string text;  // records joined by line feeds, ending in one; "" when none
  std::optional<TimePoint> first, last;
};
// The newest records from `since` on, at most 8 MiB.
LogSlice sliceSince(const std::vector<LogRecordText>& records, TimePoint since);

enum class DetailedSource { local, server };

class DetailedLogs : public QObject {
  Q_OBJECT

 public:
  using UploadHook = std::function<QCoro::Task<std::int64_t>(proto::NewLogUpload)>;
  using DiagnosticsHook = std::function<QCoro::Task<proto::Diagnostics>()>;

  static constexpr platform::Millis kTick{600000};
  static constexpr std::int64_t kChunk = 8388608;
  static constexpr std::int64_t kRotateAfter = 16777216;
  static constexpr int kRounds = 4;

  struct Deps {
    DetailedLogsIo io;
    std::string clientVersion;
    std::function<std::string()> osLine;
    std::function<settings::AppSettings()> settings;
    std::function<void(settings::AppSettings)> updateSettings;
    platform::Clock* clock = nullptr;
    WallClock wallNow;
  };

  explicit DetailedLogs(Deps deps, QObject* parent = nullptr);

  QCoro::Task<> start();
  QCoro::Task<> tick();
  QCoro::Task<> poll();
  void serverSays(const proto::Diagnostics& reply);
  void turnOn();
  void turnOff();
  QCoro::Task<> loggedOut();
  QCoro::Task<> atExit();
  // None when the report went through, else the text for the user.
  QCoro::Task<std::optional<std::string>> report(std::string note, int minutes);

  void setUploadHook(UploadHook hook) { upload_ = std::move(hook); }
  void setDiagnosticsHook(DiagnosticsHook hook) { diagnostics_ = std::move(hook); }

  std::optional<TimePoint> until() const;
  bool on() const { return until().has_value(); }
  std::optional<DetailedSource> source() const;
  bool reporting() const { return reporting_; }
  bool sinkOn() const { return sink_; }
  // A backlog upload is queued or under way.
  bool uploading() const { return sent_ != queued_; }
  std::int64_t sentOffset() const { return offset_; }
  bool available() const { return deps_.io.store != nullptr; }

 signals:
  void changed();
  // One queued backlog upload finished.
  void backlogStep();

 private:
  std::optional<TimePoint> serverAsk() const;
  void apply();
  QCoro::Task<> finish(std::optional<UploadHook> via = std::nullopt);
  QCoro::Task<> sendBacklog(std::optional<UploadHook> via = std::nullopt);
  QCoro::Task<> sendBacklogNow(UploadHook hook);
  QCoro::Task<std::optional<std::string>> send(proto::LogUploadKind kind, std::string text,
                                               TimePoint first, TimePoint last,
                                               std::string note, UploadHook via);
  void clearFiles();
  TimePoint now() const { return deps_.wallNow(); }

  Deps deps_;
  UploadHook upload_;
  DiagnosticsHook diagnostics_;
  std::optional<TimePoint> ask_;
  std::int64_t offset_ = 0;
  bool sink_ = false;
  bool reporting_ = false;
  platform::Timer tick_;
  int queued_ = 0;
  int sent_ = 0;
};

}  // namespace orvel::diag

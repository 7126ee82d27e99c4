// The problem report dialog, the detailed-logs strip and the settings block over a real
// detailed-log window, offscreen; and a report through the real app controller reaching the
// stand-in server's /logs.

#include "app/ui/diag/report_problem_dialog.hpp"

#include <gtest/gtest.h>

#include <QApplication>
#include <QAbstractButton>
#include <QElapsedTimer>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTemporaryDir>

#include "app/controller/tests/controller_stores.hpp"
#include "app/log/logging.hpp"
#include "app/platform/fake_clock.hpp"

namespace orvel::ui::diag {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;
using TimePoint = system_clock::time_point;
namespace fs = std::filesystem;

// Builds the QApplication on the first call and returns the same one afterwards. QApplication
// keeps references to argc and argv, so both are static and live as long as it does. It is not
// deleted, so the order in which statics are destroyed does not matter to it.
QApplication& gui() {
  static int argc = 1;
  static char name[] = "orvel-ui-diag-tests";
  static char* argv[] = {name, nullptr};
  static QApplication* app = [] {
    // Clock texts in UTC, whatever the machine's zone.
    qputenv("TZ", "UTC");
    ::tzset();
    return new QApplication(argc, argv);
  }();
  return *app;
}

// A base whose constructor runs gui(). Fixtures list it first because bases are built in order and
// before members, and a QWidget member needs the QApplication to exist already.
struct GuiFirst {
  GuiFirst() { gui(); }
};

// Turns the event loop until done() holds or ms of real time has passed, whatever a test's
// FakeClock shows. The condition is tested before events are processed, so one that already holds
// returns true at once.
bool waitFor(const std::function<bool()>& done, int ms = 5000) {
  QElapsedTimer t;
  t.start();
  while (!done()) {
    if (t.elapsed() > ms) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  }
  return true;
}

// Searches the descendants of root, at whatever depth, by both type and object name; the result is
// null when nothing matches both. root itself is not part of the search.
template <class W>
W* find(QWidget& root, const char* name) {
  return root.findChild<W*>(QString::fromLatin1(name));
}

// 10:30 UTC on 17 December 2026. The store and DetailedLogs are both given this instant as the
// present, so the expectations can reckon window ends from it, such as kNow + 24h.
const TimePoint kNow = sys_days{2026y / 12 / 17} + 10h + 30min;

// Runs DetailedLogs over a real file store in a temporary folder, with time, settings and uploads
// held in the fixture so that a test can steer and inspect them.
class ViewTest : public GuiFirst, public ::testing::Test {
 protected:
  ViewTest() {
    store_ = std::make_shared<::orvel::diag::FileDetailedLogStore>(
        fs::path(tmp_.path().toStdString()), clock_, [] { return kNow; });
    DetailedLogs::Deps deps;
    deps.io.store = store_;
    deps.io.todayLog = []() -> QCoro::Task<log::TodayLog> {
      co_return log::TodayLog{2026y / 12 / 17, ""};
    };
    // Switching detailed logging does nothing here: tests that need a line in the store append it
    // themselves.
    deps.io.setSwitch = [](bool) {};
    deps.clientVersion = "0.188.0";
    deps.osLine = [] { return std::string("linux"); };
    // Settings are handed out as a copy and written back whole, so settings_ holds what
    // DetailedLogs last saved.
    deps.settings = [this] { return settings_; };
    deps.updateSettings = [this](settings::AppSettings s) { settings_ = std::move(s); };
    deps.clock = &clock_;
    deps.wallNow = [] { return kNow; };
    logs_ = std::make_unique<DetailedLogs>(std::move(deps));
    window_.resize(900, 600);
    window_.show();
  }

  // Stands in for the server. With hold_ set, the upload sleeps on the fake clock and stays in
  // flight until a test advances it by 1000 ms. The upload is recorded after the sleep, so the
  // size of uploads_ counts finished uploads, not started ones.
  QCoro::Task<std::int64_t> post(proto::NewLogUpload upload) {
    if (hold_) co_await clock_.sleep(platform::Millis(1000));
    uploads_.push_back(upload);
    co_return 1;
  }
  // Being logged in means having an upload hook. A test that leaves this out gets the "Log in
  // first." failure.
  void logIn() {
    logs_->setUploadHook([this](proto::NewLogUpload u) { return post(std::move(u)); });
  }

  // Members are destroyed in reverse order. window_ is last so that it and the widgets under it go
  // before logs_, to which the dialog holds a reference, and logs_ goes before the store, settings
  // and clock it was given.
  QTemporaryDir tmp_;
  platform::FakeClock clock_;
  settings::AppSettings settings_;
  std::shared_ptr<::orvel::diag::FileDetailedLogStore> store_;
  std::unique_ptr<DetailedLogs> logs_;
  std::vector<proto::NewLogUpload> uploads_;
  bool hold_ = false;
  QWidget window_;
};

// Covers the opening state, a send that fails because logIn() was not called, the note's limit and
// the cancel button, all on one dialog.
TEST_F(ViewTest, ADialogOpensAtFifteenMinutesAndKeepsItsNoteOnAFailure) {
  auto* dialog = showReportProblem(&window_, *logs_);
  EXPECT_EQ(dialog->objectName(), "report-problem-dialog");
  EXPECT_NE(window_.findChild<QWidget*>("dialog-backdrop"), nullptr) << "the window is veiled";
  EXPECT_EQ(dialog->windowTitle(), "Report a problem");
  EXPECT_TRUE(find<QPushButton>(*dialog, "report-minutes-15")->isChecked());
  EXPECT_EQ(find<QPushButton>(*dialog, "report-minutes-60")->text(), "60 min");
  EXPECT_EQ(find<QLabel>(*dialog, "report-explanation")->text(),
            "Orvel sends its log of that time to your server.");
  find<QPlainTextEdit>(*dialog, "report-note")->setPlainText("it froze");
  find<QPushButton>(*dialog, "report-send")->click();  // logged out
  auto* error = find<QLabel>(*dialog, "report-error");
  EXPECT_TRUE(waitFor([&] { return error->isVisible(); }));
  EXPECT_EQ(error->text(), "Log in first.");
  EXPECT_TRUE(dialog->isVisible());
  EXPECT_EQ(find<QPlainTextEdit>(*dialog, "report-note")->toPlainText(), "it froze");
  // After a failure the button must be usable again, or the kept note could not be sent a second
  // time.
  EXPECT_TRUE(find<QPushButton>(*dialog, "report-send")->isEnabled());

  // The note stops at 2000 code points; the count shows them.
  find<QPlainTextEdit>(*dialog, "report-note")->setPlainText(QString(2100, QChar(u'é')));
  // This letter is a single UTF-16 unit, so size() equals the number of code points here: 2100 go
  // in and 2000 remain.
  EXPECT_EQ(find<QPlainTextEdit>(*dialog, "report-note")->toPlainText().size(), 2000);
  EXPECT_EQ(find<QLabel>(*dialog, "report-note-count")->text(), "2000/2000");

  find<QPushButton>(*dialog, "report-cancel")->click();
  EXPECT_TRUE(waitFor([&] { return !find<QLabel>(window_, "report-problem-dialog"); }));
  EXPECT_FALSE(find<QLabel>(window_, "report-sent"));
  // Either outcome will do: the veil may have been deleted already or may merely be hidden.
  auto* veil = window_.findChild<QWidget*>("dialog-backdrop");
  EXPECT_TRUE(!veil || !veil->isVisible()) << "the veil lifts with the dialog";
}

TEST_F(ViewTest, ASentReportClosesTheDialogAndShowsTheThanks) {
  logIn();
  logs_->turnOn();
  // The line is dated 10:27, three minutes before kNow, so it falls inside the five minutes chosen
  // below.
  store_->append(::orvel::diag::isoUtc(kNow - 3min) + " INFO app: the mic dropped");
  auto* dialog = showReportProblem(&window_, *logs_);
  EXPECT_EQ(find<QLabel>(*dialog, "report-explanation")->text(),
            "Orvel sends its detailed log of that time to your server, then turns detailed logs "
            "off.");
  find<QPushButton>(*dialog, "report-minutes-5")->click();
  // Set before the click so that the report stays in flight, which gives the checks below time to
  // see the dialog in its sending state.
  hold_ = true;
  find<QPushButton>(*dialog, "report-send")->click();
  auto* send = find<QPushButton>(*dialog, "report-send");
  EXPECT_EQ(send->text(), "Sending…");
  EXPECT_FALSE(send->isEnabled());
  EXPECT_FALSE(find<QPushButton>(*dialog, "report-minutes-30")->isEnabled());
  EXPECT_FALSE(find<QPushButton>(*dialog, "report-cancel")->isEnabled());
  // Matches the sleep in post(), so the held report now finishes and the dialog can close.
  clock_.advance(platform::Millis(1000));
  EXPECT_TRUE(waitFor([&] { return find<QLabel>(window_, "report-sent") != nullptr; }));
  EXPECT_EQ(find<QLabel>(window_, "report-sent")->text(), "Sent. Thank you!");
  ASSERT_FALSE(uploads_.empty());
  EXPECT_EQ(uploads_[0].kind, proto::LogUploadKind::report);
  EXPECT_FALSE(logs_->on());  // a sent report ends detailed logs
  // Turning off sends what is left before deleting the files.
  clock_.advance(platform::Millis(1000));
  // hold_ is still set, so this second upload slept as well and needed a clock advance of its own.
  EXPECT_TRUE(waitFor([&] { return uploads_.size() == 2; }));
}

TEST_F(ViewTest, TheStripAndTheSettingsLineTellWhoseWindowItIs) {
  auto* content = new QLabel(QStringLiteral("home"));
  auto* strip = new DetailedLogsStrip(logs_.get(), content, &window_);
  auto* settings = new DetailedLogsSettings(*logs_, &window_);
  // window_ is already visible, and widgets added to a visible parent stay hidden until they are
  // shown, so both are shown by hand.
  strip->resize(900, 300);
  strip->show();
  settings->show();
  EXPECT_FALSE(find<QWidget>(*strip, "detailed-logs-strip")->isVisible());
  EXPECT_EQ(find<QLabel>(*settings, "detailed-logs-line")->text(),
            "Orvel writes almost everything it does to a file and sends it to your server every 10 "
            "minutes, for a day. Turn it on when something goes wrong, then Report a problem.");

  find<QAbstractButton>(*settings, "detailed-logs")->click();  // on for a day: tomorrow's date shows
  EXPECT_TRUE(find<QWidget>(*strip, "detailed-logs-strip")->isVisible());
  EXPECT_EQ(find<QLabel>(*strip, "detailed-logs-text")->text(),
            "Detailed logs are on until " + clockOf(kNow + 24h));
  EXPECT_EQ(find<QLabel>(*settings, "detailed-logs-line")->text(),
            "On until " + clockOf(kNow + 24h) + ". Sent to your server every 10 minutes.");

  // The server's end is given as milliseconds since the epoch. It lies a day beyond the user's
  // own, and both texts must move to it and name the server as the one who asked.
  logs_->serverSays({duration_cast<milliseconds>((kNow + 48h).time_since_epoch()).count()});
  EXPECT_EQ(find<QLabel>(*strip, "detailed-logs-text")->text(),
            "Detailed logs are on until " + clockOf(kNow + 48h) + " (asked by your server)");
  EXPECT_EQ(find<QLabel>(*settings, "detailed-logs-line")->text(),
            "On until " + clockOf(kNow + 48h) +
                ", as your server asked. Sent to your server every 10 minutes.");
  EXPECT_TRUE(find<QAbstractButton>(*settings, "detailed-logs")->isChecked());

  find<QAbstractButton>(*settings, "detailed-logs")->click();  // off: the server's ask is acknowledged
  EXPECT_FALSE(logs_->on());
  EXPECT_TRUE(waitFor([&] { return !find<QWidget>(*strip, "detailed-logs-strip")->isVisible(); }));
  // click() works on a hidden button as long as it is enabled, so the strip need not be visible
  // for this step.
  find<QPushButton>(*strip, "detailed-logs-report")->click();
  EXPECT_TRUE(waitFor([&] { return window_.findChild<ReportProblemDialog*>() != nullptr; }));
}

// No fixture is used, so gui() is called for its UTC setting. The first instant is only 13 hours
// and 5 minutes ahead but falls on the next date, so the date is shown; the second is on the same
// date and shows the time alone.
TEST(ClockText, TodayShowsTheTimeOtherDaysTheDateFirst) {
  gui();
  EXPECT_EQ(clockOf(sys_days{2027y / 1 / 2} + 9h + 5min, sys_days{2027y / 1 / 1} + 20h),
            "02.01 09:05");
  EXPECT_EQ(clockOf(sys_days{2027y / 1 / 1} + 21h + 7min, sys_days{2027y / 1 / 1} + 20h), "21:07");
}

class ReportThroughTheController : public GuiFirst, public orvel::testing::ControllerStores {};

TEST_F(ReportThroughTheController, AReportReachesTheServersLogsWithTheTrimmedNote) {
  net::testing::StandIn server;
  log::initLogging(tmp_.path().toStdString());
  platform::FakeClock clock;
  auto store = std::make_shared<::orvel::diag::FileDetailedLogStore>(
      fs::path(tmp_.path().toStdString()) / "logs", clock,
      [] { return system_clock::now(); });
  io_.store = store;
  io_.todayLog = [] { return log::todayLogText(); };
  // Unlike the no-op in the other tests, this switch ties real logging to the store, which is how
  // the fine line below gets into the report.
  io_.setSwitch = ::orvel::diag::detailedSwitchFor(store);
  controller::AppController app(platform::Capabilities::current(), io_, http_, "Debian 12",
                                sessions_, settingsStore_, nullptr, nullptr, clock);
  // The session is saved before start(), so the controller finds it and goes to the home route.
  net::testing::finish(
      sessions_.save(settings::Session{server.url(), "demo", server.token().toStdString()}));
  net::testing::finish(app.start());
  ASSERT_EQ(app.route(), controller::AppRoute::home);

  // Must come before the line is logged, or the fine line would not be captured.
  app.detailedLogs().turnOn();
  log::Logger("voice").fine("capture chain: the mic dropped");
  QWidget window;
  window.show();
  auto* dialog = showReportProblem(&window, app.detailedLogs());
  find<QPlainTextEdit>(*dialog, "report-note")->setPlainText("  The mic dropped at 10:20.  \n");
  find<QPushButton>(*dialog, "report-send")->click();
  ASSERT_TRUE(waitFor([&] { return find<QLabel>(window, "report-sent") != nullptr; }, 15000));

  proto::Json report;
  proto::Json state;
  // The report, then what turning detailed logs off sent.
  ASSERT_TRUE(waitFor([&] {
    // Each turn asks the server afresh. state is declared outside the lambda so that the last
    // answer is still there for the checks below.
    state = server.control("state");
    return state["logs"].size() >= 2;
  }));
  for (const auto& log : state["logs"])
    if (log["kind"] == "report") report = log;
  ASSERT_TRUE(report.is_object());
  EXPECT_EQ(report["note"], "The mic dropped at 10:20.");
  EXPECT_EQ(report["os"], app.osLine());
  EXPECT_NE(report["text"].get<std::string>().find("FINE voice: capture chain: the mic dropped"),
            std::string::npos);
  EXPECT_FALSE(app.detailedLogs().on());
  // Turning off sent what was left, decoded by the server as well.
  EXPECT_EQ(state["logs"].back()["kind"], "auto");
  EXPECT_NE(state["logs"].back()["text"].get<std::string>().find("diag: detailed logs off"),
            std::string::npos);
  // The server's answer to it is on its way back: the quit waits for it (the test's clock does
  // not move, so it is waited for here).
  EXPECT_TRUE(waitFor([&] { return !app.detailedLogs().uploading(); }));
  net::testing::finish(app.shutdown());
  // Logging is shared by the whole process, so the sink is cleared and the log closed before the
  // local store and the temporary folder go away.
  log::setDetailedSink(nullptr);
  log::closeLogging();
}

}  // namespace
}  // namespace orvel::ui::diag

namespace orvel::ui::diag {
namespace {

// Follows the server's ask through its life: it opens the window, the user ends it, the same ask
// is ignored from then on, and a different one opens it again.
TEST_F(ReportThroughTheController, TheServersAskOpensTheWindowUntilTheUserEndsIt) {
  net::testing::StandIn server;
  const auto until = system_clock::now() + 1h;
  const std::int64_t untilMs = duration_cast<milliseconds>(until.time_since_epoch()).count();
  server.control("config", {{"diagnostics", {{"debug_logs_until", untilMs}}}});
  platform::FakeClock clock;
  auto store = std::make_shared<::orvel::diag::FileDetailedLogStore>(
      fs::path(tmp_.path().toStdString()) / "logs", clock, [] { return system_clock::now(); });
  io_.store = store;
  io_.setSwitch = [](bool) {};
  controller::AppController app(platform::Capabilities::current(), io_, http_, "Debian 12",
                                sessions_, settingsStore_, nullptr, nullptr, clock);
  net::testing::finish(
      sessions_.save(settings::Session{server.url(), "demo", server.token().toStdString()}));
  QWidget window;
  // Built before start(), while detailed logs are still off, so the text checked below has to come
  // from a later refresh.
  auto* strip = new DetailedLogsStrip(&app.detailedLogs(), new QLabel("home"), &window);
  window.show();
  net::testing::finish(app.start());
  ASSERT_TRUE(waitFor([&] { return app.detailedLogs().on(); }));
  EXPECT_EQ(app.detailedLogs().source(), DetailedSource::server);
  EXPECT_EQ(find<QLabel>(*strip, "detailed-logs-text")->text(),
            "Detailed logs are on until " + clockOf(until) + " (asked by your server)");

  // Ended by the user: the ask is acknowledged and a later poll does not open it again.
  app.detailedLogs().turnOff();
  // The acknowledgement is the exact millisecond value that was asked, which lets a later poll
  // tell the old ask from a new one.
  EXPECT_EQ(app.settings().detailedLogsAck, untilMs);
  net::testing::finish(app.detailedLogs().poll());
  EXPECT_FALSE(app.detailedLogs().on());
  // A new time from the server does.
  server.control("config", {{"diagnostics", {{"debug_logs_until", untilMs + 60000}}}});
  // One tick makes the controller poll by itself. The new end is 60000 ms later than the
  // acknowledged one, so it counts as a fresh ask.
  clock.advance(::orvel::diag::DetailedLogs::kTick);
  EXPECT_TRUE(waitFor([&] { return app.detailedLogs().on(); }));
  net::testing::finish(app.shutdown());
}

}  // namespace
}  // namespace orvel::ui::diag

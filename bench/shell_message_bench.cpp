// What one incoming chat message costs the open window: the real controller and main window
// (offscreen) showing home, a new message from a friend handed to the controller's dispatcher,
// then the event loop run until it is idle. CPU time per message and the widgets repainted.

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QNetworkAccessManager>
#include <QTemporaryDir>

#include "app/controller/app_controller.hpp"
#include "app/platform/fake_clock.hpp"
#include "app/ui/shell/home_view.hpp"
#include "app/ui/shell/main_window.hpp"
#include "app/ui/shell/root_view.hpp"
#include "proto/wire_union.hpp"

namespace {

using orvel::proto::Json;

// Counts the paint events of every widget.
class PaintCount : public QObject {
 public:
  // Returning false passes each event on to its receiver, so counting leaves the painting as it
  // was. Installed on the application, the filter also sees objects that are not widgets, hence
  // the type check.
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Paint && watched->isWidgetType()) ++paints;
    return false;
  }
  // One widget painted once adds one: a pass that repaints a parent and two children adds 3.
  long paints = 0;
};

orvel::proto::ServerMsg frame(const Json& json) {
  return orvel::proto::readUnion<orvel::proto::ServerMsg>(json);
}

void BM_IncomingMessageWithHomeShown(benchmark::State& state) {
  // QApplication keeps references to argc and argv, so they must live as long as it does. All are
  // static because the library may call this function several times while it settles the iteration
  // count, and a process can have only one application.
  static int argc = 1;
  static char name[] = "orvel-bench";
  static char* argv[] = {name, nullptr};
  // Has to come before the application is built, as its constructor picks the platform plugin.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  static QApplication app(argc, argv);

  QTemporaryDir dir;
  orvel::platform::FakeClock clock;
  QNetworkAccessManager http;
  orvel::diag::DetailedLogsIo io;
  orvel::settings::SettingsStore settings(dir.path().toStdString(),
                                          dir.path().toStdString() + "/old.json");
  orvel::settings::MemorySecureStore secrets;
  orvel::settings::SessionStore sessions("orvel.session", secrets);
  orvel::controller::AppController controller(orvel::platform::Capabilities::current(), io, http,
                                              "bench", sessions, settings, nullptr,
                                              std::make_shared<orvel::voice::VoiceKit>(), clock);
  bool started = false;
  // The lambda captures nothing and takes references as parameters: its closure dies at the end of
  // this statement while the coroutine may still be suspended, but the parameters live on in the
  // coroutine's frame.
  [](orvel::settings::SessionStore& s, orvel::controller::AppController& c,
     bool& done) -> QCoro::Task<> {
    // The call and the wait apart: this compiler mishandles temporaries of a co_await.
    auto saving = s.save(orvel::settings::Session{QUrl("http://127.0.0.1:9"), "demo", "token"});
    co_await std::move(saving);
    auto starting = c.start();
    co_await std::move(starting);
    done = true;
  }(sessions, controller, started);
  while (!started) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);

  orvel::ui::shell::MainWindow window(controller, false, nullptr, false);
  window.open();
  Json channels = Json::array();
  for (int i = 1; i <= 20; ++i)
    channels.push_back(
        {{"id", i}, {"name", "channel-" + std::to_string(i)}, {"kind", "text"}, {"position", i}});
  controller.onServer(frame(
      {{"t", "ready"},
       {"d",
        {{"proto_version", 3},
         {"me", {{"id", 1}, {"username", "demo"}}},
         {"channels", channels},
         {"online", {{{"id", 1}, {"username", "demo"}}, {{"id", 2}, {"username", "alice"}}}}}}}));
  // Handling one event can post others, so several passes let the first layout and paint finish
  // before counting starts.
  for (int i = 0; i < 20; ++i) QCoreApplication::processEvents();
  if (!window.root()->home() || !window.root()->home()->shell()) {
    state.SkipWithError("home did not show");
    return;
  }
  PaintCount paints;
  app.installEventFilter(&paints);
  long id = 1000;
  long messages = 0;
  for (auto _ : state) {
    // Ids stay unique and walk through the channels: 1001 goes to channel 2, 1019 to channel 20,
    // 1020 to channel 1.
    ++id;
    controller.onServer(frame({{"t", "msg_new"},
                               {"d",
                                {{"id", id},
                                 {"channel_id", 1 + id % 20},
                                 {"author_id", 2},
                                 {"author", "alice"},
                                 {"content", "gg"},
                                 {"created_at", id}}}}));
    QCoreApplication::processEvents();
    ++messages;
  }
  app.removeEventFilter(&paints);
  // An average over this run's loop: 300 paints in 100 messages give 3.
  state.counters["paints_per_message"] = static_cast<double>(paints.paints) / messages;
}
BENCHMARK(BM_IncomingMessageWithHomeShown)->Unit(benchmark::kMicrosecond);

}  // namespace

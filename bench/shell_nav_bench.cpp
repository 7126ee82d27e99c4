// The side lists with a big server: the real controller's world holding 100 channels (70 text,
// 30 voice with people in some rooms) and 500 people (250 online, games, statuses, accents),
// under the app's style sheet, offscreen.
// - Building the sidebar and the people column: both made, laid out and painted once.
// - A msg_new frame to the sidebar's pill repainted: the frame through the controller (world,
//   unread counts), the sidebar's fill, and the event loop until the pill has painted.

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QHBoxLayout>
#include <QNetworkAccessManager>
#include <QTemporaryDir>
#include <chrono>

#include "app/controller/app_controller.hpp"
#include "app/platform/fake_clock.hpp"
#include "app/ui/shell/channel_editing.hpp"
#include "app/ui/shell/people_list.hpp"
#include "app/ui/shell/sidebar.hpp"
#include "app/ui/shell/sidebar_rows.hpp"
#include "app/ui/theme/avatar.hpp"
#include "app/ui/theme/theme.hpp"
#include "proto/wire_union.hpp"

namespace {

using orvel::proto::Json;
using Clock = std::chrono::steady_clock;

constexpr int kTextChannels = 70;
constexpr int kVoiceChannels = 30;
constexpr int kPeople = 500;

QApplication& app() {
  static int argc = 1;
  static char name[] = "orvel-bench";
  static char* argv[] = {name, nullptr};
  qputenv("QT_QPA_PLATFORM", "offscreen");
  // Never destroyed: the process ends with it, after the statics its fonts need are gone.
  static QApplication* instance = [] {
    auto* made = new QApplication(argc, argv);
    orvel::ui::theme::Theme::current().apply();
    return made;
  }();
  return *instance;
}

Json bigReady() {
  const char* accents[] = {"#34D399", "#5EB8F5", "#A78BFA", "#F472B6", "#FB923C", "#A3E635"};
  const char* games[] = {"Starfall Tactics", "Lantern Keep", "Chess", "Drift Kings"};
  Json channels = Json::array();
  for (int i = 1; i <= kTextChannels; ++i)
    channels.push_back(
        {{"id", i}, {"name", "text-" + std::to_string(i)}, {"kind", "text"}, {"position", i}});
  for (int i = 1; i <= kVoiceChannels; ++i)
    channels.push_back({{"id", kTextChannels + i},
                        {"name", "Voice " + std::to_string(i)},
                        {"kind", "voice"},
                        {"position", kTextChannels + i}});
  Json users = Json::array(), online = Json::array(), activities = Json::array(),
       statuses = Json::array(), profiles = Json::array(), voice = Json::array();
  for (int i = 1; i <= kPeople; ++i) {
    // Names in no order, some equal but for case.
    const std::string name = (i % 7 == 0 ? "Player" : "player") + std::to_string((i * 7919) % 997);
    const Json user = {{"id", i}, {"username", i == 1 ? std::string("demo") : name}};
    users.push_back(user);
    if (i % 2 == 1) online.push_back(user);
    if (i % 5 == 1) activities.push_back({{"user", i}, {"name", games[i % 4]}});
    if (i % 10 == 3) statuses.push_back({{"user", i}, {"status", i % 20 == 3 ? "away" : "dnd"}});
    if (i % 5 < 2) profiles.push_back({{"user", i}, {"accent", accents[i % 6]}, {"status", ""}});
  }
  for (int room = 0; room < 10; ++room) {
    Json members = Json::array();
    for (int k = 0; k < 4; ++k) members.push_back(3 + room * 8 + k * 2);
    voice.push_back({{"channel_id", kTextChannels + 1 + room}, {"members", members}});
  }
  return {{"t", "ready"},
          {"d",
           {{"proto_version", 3},
            {"me", {{"id", 1}, {"username", "demo"}}},
            {"channels", channels},
            {"users", users},
            {"online", online},
            {"activities", activities},
            {"statuses", statuses},
            {"profiles", profiles},
            {"voice", voice}}}};
}

// The controller with the big world, no session: frames reach the models alone.
struct World {
  QTemporaryDir dir;
  orvel::platform::FakeClock clock;
  QNetworkAccessManager http;
  orvel::diag::DetailedLogsIo io;
  orvel::settings::SettingsStore settings{dir.path().toStdString(),
                                          dir.path().toStdString() + "/old.json"};
  orvel::settings::MemorySecureStore secrets;
  orvel::settings::SessionStore sessions{"orvel.session", secrets};
  orvel::controller::AppController controller{
      orvel::platform::Capabilities::current(),   io,   http, "bench", sessions, settings, nullptr,
      std::make_shared<orvel::voice::VoiceKit>(), clock};
  orvel::ui::theme::AvatarFiles files{http};
  orvel::ui::shell::ChannelEditing editing{controller,
                                           orvel::controller::ChannelOps::of(controller)};

  World() { controller.onServer(orvel::proto::readUnion<orvel::proto::ServerMsg>(bigReady())); }

  orvel::ui::shell::Sidebar::Actions actions() {
    return {[](std::int64_t) {}, [](std::int64_t) {}, [] {}, [] {}, [](std::int64_t) {}};
  }
};

// A window's worth of the two columns, shown and painted.
struct Columns {
  QWidget host;
  orvel::ui::shell::Sidebar* sidebar;
  orvel::ui::shell::PeopleList* people;
  Columns(World& w) {
    auto* row = new QHBoxLayout(&host);
    row->setContentsMargins(0, 0, 0, 0);
    sidebar = new orvel::ui::shell::Sidebar(w.controller, w.editing, &w.files, w.actions(), &host);
    sidebar->setFixedWidth(240);
    people = new orvel::ui::shell::PeopleList(w.controller, &w.files, {}, &host);
    people->setFixedWidth(220);
    row->addWidget(sidebar);
    row->addStretch(1);
    row->addWidget(people);
    host.resize(1120, 720);
    host.show();
    host.repaint();
  }
};

void BM_BuildSidebarAndPeople(benchmark::State& state) {
  app();
  World w;
  std::size_t rows = 0;
  for (auto _ : state) {
    auto columns = std::make_unique<Columns>(w);
    state.PauseTiming();
    rows = columns->sidebar->list()->rows().size() + columns->people->list()->rows().size();
    columns.reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    state.ResumeTiming();
  }
  state.counters["row_widgets"] = static_cast<double>(rows);
  state.counters["channels"] = kTextChannels + kVoiceChannels;
  state.counters["people"] = kPeople;
}
BENCHMARK(BM_BuildSidebarAndPeople)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Marks when the watched pill has painted.
class PaintWatch : public QObject {
 public:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Paint && watched->objectName() == name) painted = true;
    return false;
  }
  QString name;
  bool painted = false;
};

void BM_MessageToPillRepainted(benchmark::State& state) {
  app();
  World w;
  Columns columns(w);
  constexpr std::int64_t kChannel = 3;  // a text channel near the top
  PaintWatch watch;
  watch.name = QStringLiteral("unread-%1").arg(kChannel);
  app().installEventFilter(&watch);
  std::int64_t id = 100000;
  const auto message = [&] {
    ++id;
    return orvel::proto::readUnion<orvel::proto::ServerMsg>({{"t", "msg_new"},
                                                             {"d",
                                                              {{"id", id},
                                                               {"channel_id", kChannel},
                                                               {"author_id", 3},
                                                               {"author", "player21"},
                                                               {"content", "gg"},
                                                               {"created_at", id}}}});
  };
  // The first message makes the pill; from then on each one changes its count.
  w.controller.onServer(message());
  QCoreApplication::processEvents();
  long missed = 0;
  for (auto _ : state) {
    state.PauseTiming();
    if (w.controller.unread().count(kChannel) >= 95) {
      // Read, then one message back: the count starts again low, the pill stays.
      w.controller.unread().showing(kChannel, true);
      w.controller.unread().showing(kChannel, false);
      w.controller.onServer(message());
      QCoreApplication::processEvents();
    }
    const auto frame = message();
    watch.painted = false;
    state.ResumeTiming();
    w.controller.onServer(frame);
    for (int spins = 0; !watch.painted && spins < 100; ++spins) QCoreApplication::processEvents();
    if (!watch.painted) ++missed;
  }
  app().removeEventFilter(&watch);
  state.counters["missed"] = static_cast<double>(missed);
}
BENCHMARK(BM_MessageToPillRepainted)->Unit(benchmark::kMicrosecond);

}  // namespace

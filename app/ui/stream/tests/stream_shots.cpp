// Screenshots of the stream views over the real stream helper: the go-live dialog with the
// windows and screens the helper finds on the display, and a voice room whose members carry the
// live chip and the watch button above the own stream's live strip.
//   stream_shots <orvel-stream> <folder>
// Run under Xvfb (with a few windows open) to look at them.

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>
#include <cstdio>

#include "app/platform/qt_clock.hpp"
#include "app/stream/helper_process.hpp"
#include "app/stream/live_controller.hpp"
#include "app/stream/stream_asks.hpp"
#include "app/ui/stream/go_live_dialog.hpp"
#include "app/ui/stream/live_strip.hpp"
#include "app/ui/theme/fonts.hpp"
#include "app/ui/theme/theme.hpp"

using namespace orvel;

namespace {

void settle(int ms) {
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < ms) QApplication::processEvents(QEventLoop::AllEvents, 20);
}

// Settles first so that pending layout and style work is done before the widget renders itself
// into the image. A failed save is printed and returned as false, which ends up in the exit code.
bool shoot(QWidget& widget, const QString& path) {
  settle(200);
  const bool ok = widget.grab().save(path);
  std::fprintf(stderr, "%s %s\n", ok ? "saved" : "FAILED", qPrintable(path));
  return ok;
}

// Only alice, id 2, has a stream here, so in the room drawn later just her line gets the chip and
// the watch button.
state::Snapshot lounge() {
  state::World world;
  world.me = proto::User{.id = 1, .username = "demo"};
  world.users = state::IdMap<proto::User>{{1, {1, "demo"}}, {2, {2, "alice"}}, {3, {3, "bob"}}};
  world.streamsSupported = true;
  world.streams = state::IdMap<state::LiveStreamInfo>{{2, {5, "Blockfall", {3}}}};
  return std::make_shared<const state::World>(std::move(world));
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  // Checked after the QApplication is made, because that takes Qt's own options out of argc and
  // argv; what remains is the helper's path and the folder.
  if (argc < 3) {
    std::fputs("usage: stream_shots <orvel-stream> <folder>\n", stderr);
    return 2;
  }
  ui::theme::loadFonts();
  ui::theme::Theme::current().apply();
  const QString out = QString::fromLocal8Bit(argv[2]);
  QDir().mkpath(out);

  platform::QtClock clock;
  auto world = lounge();
  settings::AppSettings settings;
  // Both callbacks do nothing, so what the controller asks of the server goes nowhere.
  auto asks = std::make_shared<stream::StreamAsks>(
      clock, [](const proto::ClientMsg&) {}, [](std::int64_t) {});
  stream::LiveController::Deps deps;
  deps.appPid = QCoreApplication::applicationPid();
  deps.asks = asks;
  deps.inCall = [] { return true; };
  deps.launcher = std::make_shared<stream::ProcessHelperLauncher>(argv[1], clock);
  deps.livekitUrl = [] { return std::optional<std::string>("ws://127.0.0.1:7880"); };
  deps.probe = [] {
    return std::optional<proto::Probe>(
        proto::Probe{{proto::VideoCodec::h264}, {proto::VideoCodec::h264}, false});
  };
  // Writes land in the local settings that the next callback reads back, so a choice saved during
  // the run is seen by later reads.
  deps.writeSettings = [&](settings::AppSettings s) { settings = std::move(s); };
  deps.settings = [&] { return settings; };
  deps.world = [&] { return world; };
  auto live = std::make_shared<stream::LiveController>(std::move(deps), clock);

  QWidget window;
  window.setObjectName(QStringLiteral("stream-shots"));
  window.setAttribute(Qt::WA_StyledBackground);
  window.resize(680, 640);
  window.show();

  auto* dialog = ui::stream::showGoLiveDialog(&window, *live, {}, {"alice", "bob"},
                                              "Lounge", settings.streaming);
  // Gives the dialog up to 15 seconds to have a selection; when the time runs out the picture is
  // taken all the same.
  QElapsedTimer waited;
  waited.start();
  while (!dialog->selected() && waited.elapsed() < 15000) settle(50);
  dialog->adjustSize();
  bool ok = shoot(*dialog, out + QStringLiteral("/go_live_dialog.png"));
  dialog->findChild<QPushButton*>(QStringLiteral("go-live-confirm"))->click();
  settle(100);

  // The voice room as the sidebar lists it, then the strip of the own stream.
  QWidget room;
  room.setObjectName(QStringLiteral("voice-room"));
  room.setAttribute(Qt::WA_StyledBackground);
  // Set before the room is first shown, since style sheet rules on a property are matched when the
  // widget is polished, not when the property changes later.
  room.setProperty("surface", "raised");
  auto* column = new QVBoxLayout(&room);
  auto* name = new QLabel(QStringLiteral("🔊 Lounge"), &room);
  column->addWidget(name);
  for (const auto& [id, user] : world->users) {
    auto* line = new QHBoxLayout();
    line->addSpacing(18);
    line->addWidget(new QLabel(QString::fromStdString(user.username), &room));
    if (const auto* streamOf = world->streams.find(id)) {
      const QString title = QString::fromStdString(streamOf->title);
      line->addWidget(ui::stream::liveChipFor(id, title, &room));
      line->addWidget(new ui::stream::WatchButton(title, [] {}, false, false, &room));
    }
    line->addStretch(1);
    column->addLayout(line);
  }
  column->addWidget(new ui::stream::LiveStrip(*live, world, &room));
  column->addStretch(1);
  room.resize(300, 260);
  room.show();
  // The call stands left of the && so that the second picture is taken even when the first one
  // failed.
  ok = shoot(room, out + QStringLiteral("/voice_room.png")) && ok;
  return ok ? 0 : 1;
}

// Pictures of the voice views, for looking at under Xvfb:
//   voice_shots <folder>
// writes voice_panel.png (a call in the Lounge with the own camera on and two friends' cameras:
// the status, the channel, the buttons and "Video · 3"; beside it the engine mark) and
// video_pane.png (two friends' tiles, alice speaking and bob muted, and the own tile).
// The call runs over a scripted media room; the tiles show a drawn test picture.

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <cstdio>

#include "app/platform/fake_clock.hpp"
#include "app/ui/theme/fonts.hpp"
#include "app/ui/theme/theme.hpp"
#include "app/ui/voice/check_engine_icon.hpp"
#include "app/ui/voice/video_pane.hpp"
#include "app/ui/voice/voice_panel.hpp"
#include "app/voice/tests/scripted_voice.hpp"
#include "rtc/media.hpp"

using namespace orvel;
using namespace orvel::ui::voice;

namespace {

void settle(int ms) {
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < ms) QApplication::processEvents(QEventLoop::AllEvents, 20);
}

bool shoot(QWidget& widget, const QString& path) {
  settle(200);
  const bool ok = widget.grab().save(path);
  std::fprintf(stderr, "%s %s\n", ok ? "saved" : "FAILED", qPrintable(path));
  return ok;
}

// A test picture: a gradient with the friend's initial, mirrored for the own camera.
class TestPicture : public QWidget {
 public:
  TestPicture(QColor tint, bool mirror, QWidget* parent)
      : QWidget(parent), tint_(tint), mirror_(mirror) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    QLinearGradient g(0, 0, width(), height());
    g.setColorAt(0, tint_.darker(260));
    g.setColorAt(1, tint_.darker(130));
    p.fillRect(rect(), g);
    if (mirror_) {
      p.translate(width(), 0);
      p.scale(-1, 1);
    }
    QFont f = font();
    f.setPixelSize(height() / 4);
    p.setFont(f);
    p.setPen(QColor(255, 255, 255, 90));
    p.drawText(rect().adjusted(width() / 10, 0, 0, 0), Qt::AlignLeft | Qt::AlignVCenter,
               QStringLiteral("CAM ▸"));
  }

 private:
  QColor tint_;
  bool mirror_;
};

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  if (argc < 2) {
    std::fputs("usage: voice_shots <folder>\n", stderr);
    return 2;
  }
  ui::theme::loadFonts();
  ui::theme::Theme::current().apply();
  const QString out = QString::fromLocal8Bit(argv[1]);
  QDir().mkpath(out);

  platform::FakeClock clock;
  settings::AppSettings settings;
  settings.server = "http://127.0.0.1";
  voice::testing::ScriptedMedia* media = nullptr;
  auto kit = std::make_shared<voice::VoiceKit>();
  kit->newTransport = [&media] {
    auto m = std::make_unique<voice::testing::ScriptedMedia>();
    media = m.get();
    return m;
  };
  kit->pttHook = std::make_shared<voice::testing::ScriptedHook>();
  voice::VoiceSession session(
      voice::VoiceSession::Deps{
          .channelName = [](std::int64_t) { return std::string("Lounge"); },
          .kit = kit,
          .livekitUrl = [] { return std::optional<std::string>("ws://127.0.0.1:7880"); },
          .myVoiceChannel = [] { return std::nullopt; },
          .userName = [](std::int64_t id) { return "u" + std::to_string(id); },
          .writeSettings = [&](settings::AppSettings s) { settings = std::move(s); },
          .send = [](const proto::ClientMsg&) {},
          .settings = [&] { return settings; },
          .wallNow = [] { return std::int64_t{1'800'000'000'000}; },
      },
      clock);

  state::World w;
  w.me = proto::User{1, "demo"};
  w.users = {{1, proto::User{1, "demo"}}, {2, proto::User{2, "alice"}}, {3, proto::User{3, "bob"}}};
  w.channels = state::SharedList<proto::Channel>{{5, "Lounge", proto::ChannelKind::voice, 0}};
  w.rooms = {{5, state::RoomState{{1, 2, 3}, {{3, state::VoiceBadge{false, true}}}, {}, {2, 3}}}};
  w.profiles = {{2, proto::Profile{.user = 2, .accent = "#A78BFA"}}};
  const state::Snapshot world = std::make_shared<const state::World>(std::move(w));

  (void)session.join(5);
  session.onServer(proto::readUnion<proto::ServerMsg>(
      proto::Json::parse(R"({"t":"voice_token","d":{"channel_id":5,"room":"r","token":"t"}})")));
  media->raise(voice::TransportConnected{});
  (void)session.toggleCamera();
  const auto track = [](const char* sid) {
    return voice::RemoteCamera{std::make_shared<rtc::RemoteVideoTrack>(sid, std::weak_ptr<rtc::PeerConnections>()),
                               false};
  };
  media->raise(voice::CamerasChanged{{{2, track("cam-alice")}, {3, track("cam-bob")}}});
  media->raise(voice::SpeakersChanged{{2}});

  // Friends' tiles show a picture as though their cameras sent one.
  cameraRenderer() = [](const CameraFeed&, bool mirror, QWidget* parent) -> QWidget* {
    return new TestPicture(mirror ? QColor(0x34D399) : QColor(0x60A5FA), mirror, parent);
  };

  QWidget side;
  side.setAttribute(Qt::WA_StyledBackground);
  side.setProperty("surface", "raised");
  auto* column = new QVBoxLayout(&side);
  column->setContentsMargins(0, 0, 0, 0);
  auto* friendLine = new QHBoxLayout();
  friendLine->setContentsMargins(16, 8, 16, 8);
  friendLine->addWidget(new QLabel(QStringLiteral("bob"), &side));
  friendLine->addWidget(new CheckEngineIcon(14, ui::theme::color(ui::theme::colors::amber), &side));
  friendLine->addStretch(1);
  column->addLayout(friendLine);
  column->addStretch(1);
  auto* panel = new VoicePanel(VoicePanel::Inputs{.world = [&] { return world; }}, &side);
  panel->setSession(&session);
  column->addWidget(panel);
  side.resize(240, 200);
  side.show();
  bool ok = shoot(side, out + QStringLiteral("/voice_panel.png"));

  // Two friends' cameras and the own, last; the scripted room has no own track, so the own tile
  // shows the avatar as it does before the camera's first picture.
  VideoPane pane(session, VideoPane::Inputs{.world = [&] { return world; }, .back = [] {}});
  pane.resize(760, 520);
  pane.show();
  ok = shoot(pane, out + QStringLiteral("/video_pane.png")) && ok;
  (void)session.close();
  return ok ? 0 : 1;
}

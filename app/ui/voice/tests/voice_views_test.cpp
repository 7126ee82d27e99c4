// The voice panel and the video pane, offscreen, over a real voice session with a scripted media
// room on the fake clock: the panel out of a call and in one (status, buttons, video button,
// notices), and the tile grid with its rows, 16:9 tiles, scrolling, quality asks, hidden and own
// tiles and the speaking border.

#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QMouseEvent>
#include <QToolButton>

#include "app/log/logging.hpp"
#include "app/platform/fake_clock.hpp"
#include "app/testing/run_task.hpp"
#include "app/ui/theme/avatar.hpp"
#include "app/ui/theme/lucide_glyphs.hpp"
#include "app/ui/theme/tests/ui_testing.hpp"
#include "app/ui/theme/theme.hpp"
#include "app/ui/voice/video_pane.hpp"
#include "app/ui/voice/voice_panel.hpp"
#include "app/voice/tests/scripted_health.hpp"
#include "app/voice/tests/scripted_voice.hpp"

namespace orvel::ui::voice {
namespace {

using orvel::voice::CameraQuality;
using orvel::voice::CamerasChanged;
using orvel::voice::RemoteCamera;
using orvel::voice::SpeakersChanged;
using orvel::voice::TransportConnected;
using orvel::voice::VoiceKit;
using orvel::voice::VoiceSession;
using orvel::voice::testing::ScriptedHook;
using orvel::voice::testing::ScriptedMedia;
using proto::Json;
using ui::testing::find;

constexpr std::int64_t kLounge = 5;
constexpr std::int64_t kMe = 1;

proto::ServerMsg frame(const std::string& json) {
  return proto::readUnion<proto::ServerMsg>(Json::parse(json));
}

class VoiceViewsTest : public ::testing::Test {
 protected:
  VoiceViewsTest() {
    ui::testing::guiApp();
    settings_.server = "https://a.example";
    kit_->newTransport = [this] {
      auto media = std::make_unique<ScriptedMedia>();
      media_ = media.get();
      return media;
    };
    kit_->pttHook = hook_;
    state::World w;
    w.me = proto::User{kMe, "me"};
    w.channels = state::SharedList<proto::Channel>{{kLounge, "Lounge", proto::ChannelKind::voice, 0},
                                                   {7, "general", proto::ChannelKind::text, 1}};
    w.users = {{kMe, proto::User{kMe, "me"}},
               {2, proto::User{2, "bob"}},
               {3, proto::User{3, "alice"}},
               {4, proto::User{4, "carol"}}};
    world_ = std::make_shared<const state::World>(std::move(w));
  }
  ~VoiceViewsTest() override {
    pane_.reset();
    panel_.reset();
    if (session_) {
      EXPECT_TRUE(session_->close().isReady());
    }
    session_.reset();
  }

  VoiceSession& open() {
    session_ = std::make_unique<VoiceSession>(
        VoiceSession::Deps{
            .channelName = [](std::int64_t id) { return id == kLounge ? "Lounge" : "voice"; },
            .kit = kit_,
            .livekitUrl = [this] { return livekit_; },
            .myVoiceChannel = [] { return std::nullopt; },
            .userName = [](std::int64_t id) { return "user" + std::to_string(id); },
            .writeSettings = [this](settings::AppSettings s) { settings_ = std::move(s); },
            .send = [](const proto::ClientMsg&) {},
            .settings = [this] { return settings_; },
            .wallNow = [this] { return kEpoch + clock_.now().count(); },
        },
        clock_);
    return *session_;
  }

  void connect() {
    ASSERT_TRUE(session_->join(kLounge).isReady());
    session_->onServer(frame(R"({"t":"voice_token","d":{"channel_id":5,"room":"r","token":"t"}})"));
    media_->raise(TransportConnected{});
    ASSERT_EQ(session_->call().phase(), CallPhase::connected);
  }

  VoicePanel& panel() {
    panel_ = std::make_unique<VoicePanel>(VoicePanel::Inputs{
        .world = [this] { return world_; },
        .showVideo = [this] { ++videoAsks_; },
        .health = [this] { return session_ ? session_->healthWatch() : nullptr; },
        // The pages draw the real line; here its text and a fix button are enough.
        .healthLine =
            [this](const orvel::voice::HealthLineModel& model, orvel::voice::HealthWatch& watch,
                   bool, QWidget* parent) -> QWidget* {
              auto* line = new QPushButton(QString::fromStdString(model.text), parent);
              line->setObjectName(QStringLiteral("health-line"));
              QObject::connect(line, &QPushButton::clicked, [&watch, this] {
                ++fixes_;
                watch.fix();
              });
              return line;
            },
    });
    panel_->setSession(session_.get());
    panel_->resize(260, 200);
    panel_->show();
    return *panel_;
  }

  VideoPane& pane(QSize size) {
    pane_ = std::make_unique<VideoPane>(*session_, VideoPane::Inputs{
                                                       .world = [this] { return world_; },
                                                       .back = [this] { ++backs_; },
                                                       .header = false,
                                                   });
    pane_->resize(size);
    pane_->show();
    QCoreApplication::processEvents();
    return *pane_;
  }

  // Friends' cameras by user id, each with a track unless hidden.
  void cameras(std::vector<std::int64_t> users) {
    std::map<std::int64_t, RemoteCamera> on;
    for (auto u : users) on[u] = RemoteCamera{nullptr, false};
    media_->raise(CamerasChanged{on});
  }

  static constexpr std::int64_t kEpoch = 1'800'000'000'000;
  platform::FakeClock clock_;
  settings::AppSettings settings_;
  std::shared_ptr<orvel::voice::VoiceKit> kit_ = std::make_shared<orvel::voice::VoiceKit>();
  std::shared_ptr<ScriptedHook> hook_ = std::make_shared<ScriptedHook>();
  std::optional<std::string> livekit_ = "ws://127.0.0.1:7880";
  ScriptedMedia* media_ = nullptr;
  state::Snapshot world_;
  std::unique_ptr<VoiceSession> session_;
  std::unique_ptr<VoicePanel> panel_;
  std::unique_ptr<VideoPane> pane_;
  int videoAsks_ = 0;
  int backs_ = 0;
  int fixes_ = 0;
};

// A left click in the middle of a control, as the window system sends it.
void click(QWidget* w) {
  const QPointF at(w->width() / 2.0, w->height() / 2.0);
  QMouseEvent press(QEvent::MouseButtonPress, at, w->mapToGlobal(at), Qt::LeftButton, Qt::LeftButton,
                    Qt::NoModifier);
  QCoreApplication::sendEvent(w, &press);
  QMouseEvent release(QEvent::MouseButtonRelease, at, w->mapToGlobal(at), Qt::LeftButton,
                      Qt::NoButton, Qt::NoModifier);
  QCoreApplication::sendEvent(w, &release);
}

QString glyphOf(char16_t g) { return QString(QChar(g)); }

TEST_F(VoiceViewsTest, OutOfACallThePanelShowsTheNoticeOrTheRejoinOffer) {
  // A recent call in the Lounge is offered again.
  settings_.lastCall = settings::LastCall{settings_.server, kLounge, kEpoch - 1000};
  open();
  auto& p = panel();
  EXPECT_TRUE(p.isVisible());
  EXPECT_TRUE(find(&p, "rejoin-panel")->isVisible());
  EXPECT_FALSE(find(&p, "voice-notice")->isVisible());
  EXPECT_FALSE(find(&p, "voice-status")->isVisible());
  EXPECT_EQ(find<QPushButton>(&p, "rejoin-voice")->text(), "Rejoin Lounge");
  EXPECT_EQ(find<QToolButton>(&p, "rejoin-dismiss")->toolTip(), "Not now");

  // The channel gone or no longer a voice channel: nothing.
  const auto withLounge = [&](std::optional<proto::ChannelKind> kind) {
    state::World w = *world_;
    std::vector<proto::Channel> channels;
    if (kind) channels.push_back({kLounge, "Lounge", *kind, 0});
    w.channels = state::SharedList<proto::Channel>(channels);
    world_ = std::make_shared<const state::World>(std::move(w));
    p.refresh();
  };
  withLounge(std::nullopt);
  EXPECT_FALSE(find(&p, "rejoin-panel")->isVisible());
  EXPECT_FALSE(p.isVisible());
  withLounge(proto::ChannelKind::text);
  EXPECT_FALSE(find(&p, "rejoin-panel")->isVisible());
  withLounge(proto::ChannelKind::voice);
  EXPECT_TRUE(find(&p, "rejoin-panel")->isVisible());

  click(find<QToolButton>(&p, "rejoin-dismiss"));
  EXPECT_FALSE(session_->rejoinOffer());
  EXPECT_FALSE(p.isVisible());

  // A call that cannot reach a media room ends with its sentence, shown until dismissed.
  livekit_.reset();
  ASSERT_TRUE(session_->join(kLounge).isReady());
  session_->onServer(frame(R"({"t":"voice_token","d":{"channel_id":5,"room":"r","token":"t"}})"));
  ASSERT_EQ(session_->call().phase(), CallPhase::idle);
  ASSERT_TRUE(session_->notice());
  auto* notice = find<NoticeLine>(&p, "voice-notice");
  EXPECT_TRUE(notice->isVisible());
  EXPECT_EQ(notice->text().toStdString(), *session_->notice());
  click(notice);
  EXPECT_FALSE(session_->notice());
  EXPECT_FALSE(p.isVisible());
}

TEST_F(VoiceViewsTest, InACallTheStatusButtonsAndVideoButtonFollowTheCall) {
  open();
  auto& p = panel();
  connect();
  auto* status = find<ClampedText>(&p, "voice-status");
  EXPECT_TRUE(status->isVisible());
  EXPECT_EQ(status->text(), "Connected");
  EXPECT_EQ(status->color(), ui::theme::color(ui::theme::colors::accent));
  EXPECT_EQ(find<QLabel>(&p, "voice-channel")->text(), "Lounge");
  EXPECT_FALSE(find(&p, "voice-video")->isVisible());
  EXPECT_FALSE(find(&p, "rejoin-panel")->isVisible());

  struct Button {
    const char* id;
    QString glyph;
    const char* tint;
    const char* tip;
  };
  const auto check = [&](std::vector<Button> buttons, const char* when) {
    for (const auto& b : buttons) {
      auto* w = find<QToolButton>(&p, b.id);
      EXPECT_EQ(w->text(), b.glyph) << b.id << " " << when;
      EXPECT_EQ(w->property("tint").toString(), b.tint) << b.id << " " << when;
      EXPECT_EQ(w->toolTip(), b.tip) << b.id << " " << when;
    }
  };
  check({{"voice-camera", glyphOf(glyph::videoOff), "#8B93A1", "Camera on"},
         {"mute", glyphOf(glyph::mic), "#C3C9D3", "Mute"},
         {"deafen", glyphOf(glyph::headphones), "#C3C9D3", "Deafen"},
         {"leave", glyphOf(glyph::phoneOff), "#F87171", "Leave"}},
        "at first");

  // Deafened but not muted: the microphone shows crossed, in red.
  click(find<QToolButton>(&p, "deafen"));
  ASSERT_TRUE(session_->call().deafened());
  ASSERT_FALSE(session_->call().muted());
  check({{"mute", glyphOf(glyph::micOff), "#F87171", "Unmute"},
         {"deafen", glyphOf(glyph::headphoneOff), "#F87171", "Undeafen"}},
        "deafened");
  EXPECT_EQ(status->text(), "Deafened") << "not the send mode, which sends nothing now";
  EXPECT_EQ(status->color(), ui::theme::color(ui::theme::colors::red));
  click(find<QToolButton>(&p, "deafen"));
  click(find<QToolButton>(&p, "mute"));
  ASSERT_TRUE(session_->call().muted());
  check({{"mute", glyphOf(glyph::micOff), "#F87171", "Unmute"},
         {"deafen", glyphOf(glyph::headphones), "#C3C9D3", "Deafen"}},
        "muted");
  EXPECT_EQ(status->text(), "Muted");
  EXPECT_EQ(status->color(), ui::theme::color(ui::theme::colors::red));
  click(find<QToolButton>(&p, "mute"));
  ASSERT_FALSE(session_->call().muted());

  // Push to talk with no key saved is fine; with the key watch unavailable it is not.
  settings_.pttMode = settings::PttMode::pushToTalk;
  session_->call().setMode(settings::PttMode::pushToTalk);
  EXPECT_EQ(status->text(), "Push to talk: no key set");
  EXPECT_EQ(status->color(), ui::theme::color(ui::theme::colors::accent));
  hook_->reason = "no input access";
  session_->call().setMode(settings::PttMode::pushToMute);
  EXPECT_EQ(status->text(), "Your key is unavailable – see Settings");
  EXPECT_EQ(status->color(), ui::theme::color(ui::theme::colors::amber));
  hook_->reason.reset();
  settings_.pttMode = settings::PttMode::open;
  session_->call().setMode(settings::PttMode::open);

  // Own camera and two friends' cameras while the video pane is hidden: "Video · 3".
  click(find<QToolButton>(&p, "voice-camera"));
  ASSERT_TRUE(session_->call().cameraOn());
  check({{"voice-camera", glyphOf(glyph::video), "#34D399", "Camera off"}}, "camera on");
  cameras({2, 3});
  auto* video = find<QPushButton>(&p, "voice-video");
  EXPECT_TRUE(video->isVisible());
  EXPECT_EQ(video->text(), "Video · 3");
  click(video);
  EXPECT_EQ(videoAsks_, 1);
  p.setVideoShown(true);
  EXPECT_FALSE(video->isVisible());

  // The media room's own reconnect turns the status amber.
  media_->raise(orvel::voice::TransportReconnecting{});
  EXPECT_EQ(status->text(), "Reconnecting…");
  EXPECT_EQ(status->color(), ui::theme::color(ui::theme::colors::amber));

  click(find<QToolButton>(&p, "leave"));
  EXPECT_EQ(session_->call().phase(), CallPhase::idle);
  EXPECT_FALSE(find(&p, "voice-status")->isVisible());
}

// The line of the call's health watch shows under the controls while the call is connected,
// its fix reaches the watch, and it goes with the call.
TEST_F(VoiceViewsTest, TheHealthLineFollowsTheCallsHealthWatch) {
  auto health = std::make_shared<orvel::voice::testing::ScriptedHealth>();
  health->capture["usb"] =
      native::EndpointHealth{.id = "usb", .name = "USB Mic", .muted = true, .volume = 1.0, .peak = 0.2};
  kit_->healthIo = health;
  kit_->healthAccess = health;
  kit_->newDevices = [] {
    auto devices = std::make_unique<orvel::voice::testing::ScriptedDevices>();
    devices->ins = {{"usb", "USB Mic"}};
    return devices;
  };
  settings_.inputDevice = "usb";
  open();
  auto& p = panel();
  EXPECT_EQ(p.findChild<QPushButton*>(QStringLiteral("health-line")), nullptr);
  connect();
  QPushButton* line = nullptr;
  for (int i = 0; i < 5 && !line; ++i) {
    health->count(100, 0);  // the microphone's frames keep coming
    clock_.advance(orvel::voice::HealthWatch::kTick);
    QCoreApplication::processEvents();
    line = p.findChild<QPushButton*>(QStringLiteral("health-line"));
  }
  ASSERT_NE(line, nullptr);
  EXPECT_TRUE(line->isVisible());
  EXPECT_EQ(line->text(), "The system has USB Mic muted.");
  line->click();
  EXPECT_EQ(fixes_, 1);
  EXPECT_EQ(health->calls.back(), "setMute usb 0");

  ASSERT_TRUE(session_->leave().isReady());
  QCoreApplication::processEvents();
  EXPECT_EQ(p.findChild<QPushButton*>(QStringLiteral("health-line")), nullptr);
}

TEST_F(VoiceViewsTest, StatusTextIsCutToItsLines) {
  ClampedText text(13);
  text.resize(120, 80);
  text.setText("Your key is unavailable – see Settings and also a good deal more words than fit");
  EXPECT_EQ(text.shownLines().size(), 2);
  EXPECT_TRUE(text.shownLines().back().endsWith(QChar(0x2026)));
  text.setMaxLines(4);
  EXPECT_GT(text.shownLines().size(), 2);
  text.setText("Connected");
  EXPECT_EQ(text.shownLines(), QStringList{"Connected"});
}

TEST_F(VoiceViewsTest, TheGridLaysRowsOfEqualTilesAt16By9AndScrollsFromThreeRows) {
  open();
  connect();
  auto& p = pane(QSize(824, 2000));
  ASSERT_TRUE(find(&p, "video-empty")->isVisible());
  EXPECT_EQ(find<QLabel>(&p, "video-empty")->text(), "No cameras on");

  struct Case {
    std::vector<std::int64_t> users;
    std::vector<std::size_t> rows;
    int width;  // each tile's, in a pane 824 wide: 808 inside, shares less 8
  };
  const Case cases[] = {
      {{2}, {1}, 800},
      {{2, 3}, {2}, 396},
      {{2, 3, 4}, {2, 1}, 396},  // the short row's tile is as wide as the first row's
      {{2, 3, 4, 10, 11}, {3, 2}, 261},
  };
  for (const auto& c : cases) {
    cameras(c.users);
    QCoreApplication::processEvents();
    std::vector<std::size_t> rows;
    for (const auto& r : p.rows()) rows.push_back(r.size());
    EXPECT_EQ(rows, c.rows) << c.users.size() << " tiles";
    for (auto* tile : p.tiles()) {
      EXPECT_EQ(tile->width(), c.width) << tile->objectName().toStdString();
      EXPECT_EQ(tile->height(), static_cast<int>(c.width / 1.7777777777777777));
    }
    EXPECT_FALSE(find(&p, "video-empty")->isVisible());
  }
  // Friends by name (alice, bob, carol, then the unknown "u10", "u11"); keys by user name.
  std::vector<QString> names;
  for (auto* tile : p.tiles()) names.push_back(tile->objectName());
  EXPECT_EQ(names, (std::vector<QString>{"camera-tile-alice", "camera-tile-bob", "camera-tile-carol",
                                         "camera-tile-u10", "camera-tile-u11"}));
  // The short last row starts at the left, in the first row's columns.
  EXPECT_EQ(p.tiles()[3]->x(), p.tiles()[0]->x());

  // Two rows in a low pane share its height: the tiles shrink and keep 16:9.
  pane_->resize(824, 300);
  QCoreApplication::processEvents();
  for (auto* tile : p.tiles()) {
    EXPECT_LE(tile->height(), (300 - 16) / 2);
    EXPECT_NEAR(tile->width() / static_cast<double>(tile->height()), 1.7777777777777777, 0.02);
  }
  EXPECT_EQ(p.scroller()->verticalScrollBar()->maximum(), 0);

  // Seven tiles make three rows, which scroll.
  cameras({2, 3, 4, 10, 11, 12, 13});
  QCoreApplication::processEvents();
  EXPECT_EQ(p.rows().size(), 3u);
  EXPECT_GT(p.scroller()->verticalScrollBar()->maximum(), 0);
}

TEST_F(VoiceViewsTest, EachFriendsTileAsksTheQualityOfItsWidthOnceAfterTheFrame) {
  open();
  connect();
  cameras({2});
  auto& p = pane(QSize(343, 2000));  // one tile: the pane's width less 24
  const auto asked = [&] {
    QCoreApplication::processEvents();
    return std::exchange(media_->qualities, {});
  };
  using Ask = std::vector<std::pair<std::int64_t, CameraQuality>>;
  EXPECT_EQ(asked(), (Ask{{2, CameraQuality::low}}));
  ASSERT_EQ(p.tiles().front()->width(), 319);
  const std::pair<int, CameraQuality> widths[] = {
      {320, CameraQuality::medium}, {719, CameraQuality::medium}, {720, CameraQuality::high},
      {319, CameraQuality::low}};
  for (const auto& [width, quality] : widths) {
    pane_->resize(width + 24, 2000);
    EXPECT_EQ(asked(), (Ask{{2, quality}})) << width;
    EXPECT_EQ(p.tiles().front()->width(), width);
  }
  // The same width again, or a redraw for a speaker, asks nothing.
  pane_->resize(319 + 24, 1999);
  media_->raise(SpeakersChanged{{2}});
  EXPECT_EQ(asked(), Ask{});

  // An ask whose frame ends after the pane went away is dropped.
  pane_->resize(900, 2000);
  pane_->hide();
  EXPECT_EQ(asked(), Ask{});
}

TEST_F(VoiceViewsTest, HiddenOwnAndSpeakingTiles) {
  open();
  connect();
  cameras({2, 3});
  auto& p = pane(QSize(824, 600));
  auto* bob = find<CameraTile>(&p, "camera-tile-bob");

  // Hiding a friend's camera keeps the tile, with the avatar and "Show".
  click(find<QToolButton>(bob, "camera-hide-bob"));
  EXPECT_TRUE(session_->call().hiddenCameras().contains(2));
  EXPECT_EQ(cameraCount(session_->call()), 2);
  bob = find<CameraTile>(&p, "camera-tile-bob");
  EXPECT_TRUE(bob->model().hidden);
  ASSERT_NE(bob->avatar(), nullptr);
  EXPECT_EQ(bob->findChild<QToolButton*>("camera-hide-bob"), nullptr);
  click(find<QPushButton>(bob, "camera-show-bob"));
  EXPECT_FALSE(session_->call().hiddenCameras().contains(2));

  // The own camera wanted on before its track exists: the own avatar, labelled "You", last.
  ASSERT_TRUE(session_->toggleCamera().isReady());
  ASSERT_TRUE(session_->call().cameraOn());
  ASSERT_EQ(p.tiles().size(), 3u);
  auto* me = p.tiles().back();
  EXPECT_EQ(me->objectName(), "camera-tile-me");
  EXPECT_NE(me->avatar(), nullptr);
  EXPECT_EQ(find<QLabel>(me, "camera-name")->text(), "You");
  EXPECT_EQ(me->findChild<QToolButton*>("camera-flip"), nullptr);  // desktops have device menus

  // Deafened: the own tile is marked muted; a friend's only by the friend's own mark.
  session_->toggleDeafen();
  me = find<CameraTile>(&p, "camera-tile-me");
  EXPECT_NE(me->findChild<QLabel*>("camera-muted"), nullptr);
  EXPECT_EQ(find(&p, "camera-tile-alice")->findChild<QLabel*>("camera-muted"), nullptr);
  state::World w = *world_;
  w.rooms = {{kLounge, state::RoomState{{kMe, 2, 3}, {{3, state::VoiceBadge{false, true}}}, {}, {}}}};
  world_ = std::make_shared<const state::World>(std::move(w));
  p.refresh();
  EXPECT_NE(find(&p, "camera-tile-alice")->findChild<QLabel*>("camera-muted"), nullptr);
  EXPECT_EQ(find(&p, "camera-tile-bob")->findChild<QLabel*>("camera-muted"), nullptr);

  // The speaking border follows the call's speakers; the own tile is never marked.
  media_->raise(SpeakersChanged{{3, kMe}});
  EXPECT_TRUE(find(&p, "camera-tile-alice")->findChild<QWidget*>("camera-speaking")->isVisible());
  EXPECT_FALSE(find(&p, "camera-tile-bob")->findChild<QWidget*>("camera-speaking")->isVisible());
  EXPECT_FALSE(find(&p, "camera-tile-me")->findChild<QWidget*>("camera-speaking")->isVisible());

  // Leaving ends every tile.
  ASSERT_TRUE(session_->leave().isReady());
  EXPECT_TRUE(p.tiles().empty());
  EXPECT_TRUE(find(&p, "video-empty")->isVisible());
}

}  // namespace
}  // namespace orvel::ui::voice

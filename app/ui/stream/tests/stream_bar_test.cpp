// The voice panel's streaming part offscreen over a stream session whose server frames the test
// hands in: the go-live button giving way to the live strip, the live error line after a refusal,
// and the rows of watched streams from the ask to the open viewer and the stop.

#include "app/ui/stream/stream_bar.hpp"

#include <gtest/gtest.h>

#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>

#include "app/stream/stream_session.hpp"
#include "app/stream/tests/stream_test_support.hpp"
#include "app/ui/theme/tests/ui_testing.hpp"
#include "app/ui/voice/voice_panel.hpp"

namespace orvel::ui::stream {
namespace {

using orvel::stream::CallView;
using orvel::stream::LivePhase;
using orvel::stream::StreamSession;
using orvel::stream::WatchPhase;
using orvel::stream::WatchView;
using orvel::stream::testing::FakeHelper;
using orvel::stream::testing::waitFor;
using ui::testing::find;

constexpr std::int64_t kLounge = 3;
constexpr std::int64_t kAlice = 7;
constexpr std::int64_t kBob = 8;

// A viewer that opens at once and counts what it is asked.
class CountingView final : public WatchView {
 public:
  void send(const proto::ToWatch&) override { ++lines; }
  QCoro::Task<> show() override {
    ++shows;
    co_return;
  }
  QCoro::Task<> close() override {
    ++closes;
    co_return;
  }
  int lines = 0;
  int shows = 0;
  int closes = 0;
};

// Mira in the Lounge's call; alice (nicknamed Ally) and bob live there.
state::Snapshot lounge() {
  state::World world;
  world.me = proto::User{.id = 1, .username = "mira"};
  world.users = state::IdMap<proto::User>{
      {1, {1, "mira"}}, {kAlice, {kAlice, "alice"}}, {kBob, {kBob, "bob"}}};
  world.nicknames = state::IdMap<std::string>{{kAlice, "Ally"}};
  world.streamsSupported = true;
  world.streams =
      state::IdMap<state::LiveStreamInfo>{{kAlice, {.channel = kLounge, .title = "Blockfall"}},
                                          {kBob, {.channel = kLounge, .title = "Notes"}}};
  return std::make_shared<const state::World>(std::move(world));
}

// A left click in the middle of a control, as the window system sends it.
void click(QWidget* w) {
  const QPointF at(w->width() / 2.0, w->height() / 2.0);
  QMouseEvent press(QEvent::MouseButtonPress, at, w->mapToGlobal(at), Qt::LeftButton,
                    Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(w, &press);
  QMouseEvent release(QEvent::MouseButtonRelease, at, w->mapToGlobal(at), Qt::LeftButton,
                      Qt::NoButton, Qt::NoModifier);
  QCoreApplication::sendEvent(w, &release);
}

struct Bar {
  Bar() : helper("normal") {
    StreamSession::Deps deps;
    deps.call = [] { return CallView{voice::CallPhase::connected, kLounge}; };
    deps.launcher = helper.launcher(clock);
    deps.livekitUrl = [] { return std::optional<std::string>("ws://127.0.0.1:7880"); };
    deps.probe = [] {
      return std::optional<proto::Probe>(
          proto::Probe{{proto::VideoCodec::h264}, {proto::VideoCodec::h264}, true});
    };
    deps.decoders = [] {
      return std::optional<std::vector<proto::VideoCodec>>({proto::VideoCodec::h264});
    };
    deps.opener = [this](std::int64_t, std::function<void(const proto::FromWatch&)>,
                         std::function<void()>) -> QCoro::Task<std::shared_ptr<WatchView>> {
      // A copy: the task moves from what it is given.
      co_return std::shared_ptr<WatchView>(view);
    };
    deps.send = [this](const proto::ClientMsg& m) { sent.push_back(m); };
    deps.settings = [this] { return settings; };
    deps.writeSettings = [this](settings::AppSettings s) { settings = std::move(s); };
    deps.world = [this] { return world; };
    deps.appPid = 4242;
    session = std::make_unique<StreamSession>(std::move(deps), clock);
    bar = std::make_unique<StreamBar>(StreamBar::Deps{
        .session = [this] { return session.get(); },
        .world = [this] { return world; },
        .callChannel = [] { return std::optional<std::int64_t>(kLounge); },
        .settings = [this] { return settings.streaming; },
        .saveSettings = {},
    });
    bar->resize(320, 400);
    bar->show();
  }
  ~Bar() {
    bar.reset();
    auto closing = session->close();
    EXPECT_TRUE(waitFor([&] { return closing.isReady(); }));
  }

  // Rows the last change replaced are gone before the test looks.
  void settle() { QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); }
  void frame(proto::ServerMsg message) {
    session->onServer(message);
    settle();
  }
  template <class W = QWidget>
  W* shown(const char* name) {
    settle();
    return bar->findChild<W*>(QString::fromUtf8(name));
  }

  // Made before the helper, which would otherwise make a windowless application.
  QApplication& app = ui::testing::guiApp();
  platform::FakeClock clock;
  FakeHelper helper;
  std::shared_ptr<CountingView> view = std::make_shared<CountingView>();
  state::Snapshot world = lounge();
  settings::AppSettings settings;
  std::vector<proto::ClientMsg> sent;
  std::unique_ptr<StreamSession> session;
  std::unique_ptr<StreamBar> bar;
};

TEST(StreamBar, AWatchedStreamsRowFromTheAskToTheOpenViewerAndTheStop) {
  Bar b;
  EXPECT_TRUE(find(b.bar.get(), QStringLiteral("voice-watching"))->isHidden());
  b.session->watch().watch(kAlice);
  b.session->watch().watch(kBob);
  ASSERT_EQ(b.session->watch().phaseOf(kAlice), WatchPhase::pending);

  // Keyed and labelled by the streamer's shown name; Show waits for the viewer.
  auto* row = b.shown("voice-watching-Ally");
  ASSERT_NE(row, nullptr);
  EXPECT_FALSE(find(b.bar.get(), QStringLiteral("voice-watching"))->isHidden());
  EXPECT_EQ(b.shown<QLabel>("voice-watching-Ally-text")->text(), QStringLiteral("Watching Ally"));
  auto* show = b.shown<QPushButton>("voice-watching-show-Ally");
  ASSERT_NE(show, nullptr);
  EXPECT_EQ(show->text(), QStringLiteral("Show"));
  EXPECT_EQ(show->toolTip(), QStringLiteral("Show Ally's stream"));
  EXPECT_FALSE(show->isEnabled()) << "pending";
  auto* stop = b.shown<QPushButton>("voice-watching-stop-Ally");
  ASSERT_NE(stop, nullptr);
  EXPECT_EQ(stop->text(), QStringLiteral("Stop"));
  EXPECT_EQ(stop->toolTip(), QStringLiteral("Stop watching Ally"));
  EXPECT_TRUE(stop->isEnabled());
  EXPECT_NE(b.shown("voice-watching-bob"), nullptr) << "queued behind alice's ask";

  b.frame(proto::ServerStreamToken{.streamer = kAlice, .room = "stream-7", .token = "t"});
  ASSERT_TRUE(waitFor([&] { return b.session->watch().phaseOf(kAlice) == WatchPhase::open; }));
  show = b.shown<QPushButton>("voice-watching-show-Ally");
  ASSERT_NE(show, nullptr);
  EXPECT_TRUE(show->isEnabled()) << "open";
  EXPECT_FALSE(b.shown<QPushButton>("voice-watching-show-bob")->isEnabled()) << "still pending";
  show->click();
  ASSERT_TRUE(waitFor([&] { return b.view->shows == 1; }));

  // Stop closes the watch; its row goes at once, while the viewer may still be closing.
  b.shown<QPushButton>("voice-watching-stop-Ally")->click();
  EXPECT_EQ(b.session->watch().phaseOf(kAlice).value_or(WatchPhase::closed), WatchPhase::closed);
  EXPECT_EQ(b.shown("voice-watching-Ally"), nullptr);
  EXPECT_NE(b.shown("voice-watching-bob"), nullptr);
  b.shown<QPushButton>("voice-watching-stop-bob")->click();
  EXPECT_EQ(b.shown("voice-watching-bob"), nullptr);
  EXPECT_TRUE(find(b.bar.get(), QStringLiteral("voice-watching"))->isHidden());
}

TEST(StreamBar, GoLiveGivesWayToTheStripAndARefusalShowsTheLiveErrorLineUntilTapped) {
  Bar b;
  auto* goLive = find<QPushButton>(b.bar.get(), QStringLiteral("go-live"));
  auto* error = find<voice::NoticeLine>(b.bar.get(), QStringLiteral("live-error"));
  EXPECT_FALSE(goLive->isHidden());
  EXPECT_EQ(goLive->toolTip(), QStringLiteral("Share a game or your screen with this room"));
  EXPECT_TRUE(error->isHidden());

  b.session->live().goLive({.id = "w:42", .title = "Blockfall"}, {.fps = 60, .maxKbps = 16000},
                           proto::StreamEncoder::auto_, true);
  ASSERT_EQ(b.session->live().phase(), LivePhase::starting);
  EXPECT_TRUE(goLive->isHidden());
  EXPECT_NE(b.shown("live-strip"), nullptr);

  b.frame(proto::ServerError{.code = "already_live", .message = "already live"});
  ASSERT_EQ(b.session->live().phase(), LivePhase::idle);
  EXPECT_EQ(b.shown("live-strip"), nullptr);
  EXPECT_FALSE(goLive->isHidden());
  EXPECT_FALSE(error->isHidden());
  EXPECT_EQ(error->text(), QStringLiteral("You are already live, maybe on another device."));
  click(error);
  EXPECT_EQ(b.session->live().notice(), std::nullopt);
  EXPECT_TRUE(error->isHidden());
}

}  // namespace
}  // namespace orvel::ui::stream

// The stream views offscreen: the strip's texts, the chip and the watch button, the quality
// controls, and the go-live dialog over the fake helper's source lists.

#include <gtest/gtest.h>

#include <QAction>
#include <QBuffer>
#include <QAbstractButton>
#include <QImage>
#include <QLabel>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QSlider>

#include "app/platform/fake_clock.hpp"
#include "app/stream/tests/stream_test_support.hpp"
#include "app/ui/stream/go_live_dialog.hpp"
#include "app/ui/theme/switch_button.hpp"
#include "app/ui/stream/live_strip.hpp"
#include "app/ui/pages/settings_kit.hpp"
#include "app/ui/pages/stream_quality.hpp"
#include "app/ui/theme/lucide_glyphs.hpp"
#include "app/ui/theme/tests/ui_testing.hpp"
#include "app/ui/theme/theme.hpp"

namespace orvel::ui::stream {
namespace {

using orvel::stream::LiveController;
using orvel::stream::LivePhase;
using orvel::stream::StreamAsks;
using orvel::stream::testing::FakeHelper;
using orvel::stream::testing::waitFor;
using ui::testing::find;

state::Snapshot worldWith(std::optional<state::LiveStreamInfo> myStream = std::nullopt) {
  state::World world;
  world.me = proto::User{.id = 1, .username = "mira"};
  world.users = state::IdMap<proto::User>{{1, {1, "mira"}}, {7, {7, "alice"}}};
  world.nicknames = state::IdMap<std::string>{{7, "Ally"}};
  world.streamsSupported = true;
  if (myStream) world.streams = state::IdMap<state::LiveStreamInfo>{{1, *myStream}};
  return std::make_shared<const state::World>(std::move(world));
}

// A live controller that can go live: a call, a probe, the fake helper for its sources.
struct Live {
  explicit Live(const std::string& sourcesMode = "normal", bool x264 = true, bool inApp = false,
                std::map<std::string, std::string> env = {})
      : helper("normal", [&] {
          env["ORVEL_FAKE_HELPER_SOURCES"] = sourcesMode;
          return env;
        }()) {
    ui::testing::guiApp();
    asks = std::make_shared<StreamAsks>(
        clock, [this](const proto::ClientMsg& m) { sent.push_back(m); }, [](std::int64_t) {});
    LiveController::Deps deps;
    deps.appPid = 4242;
    deps.asks = asks;
    deps.inApp = inApp;
    deps.inCall = [] { return true; };
    deps.launcher = helper.launcher(clock);
    deps.livekitUrl = [] { return std::optional<std::string>("ws://127.0.0.1:7880"); };
    deps.probe = [x264] {
      return std::optional<proto::Probe>(
          proto::Probe{{proto::VideoCodec::h264}, {proto::VideoCodec::h264}, x264});
    };
    deps.writeSettings = [this](settings::AppSettings s) { settings = std::move(s); };
    deps.send = [this](const proto::ClientMsg& m) { sent.push_back(m); };
    deps.settings = [this] { return settings; };
    deps.world = [this] { return world; };
    controller = std::make_shared<LiveController>(std::move(deps), clock);
  }

  platform::FakeClock clock;
  FakeHelper helper;
  std::shared_ptr<StreamAsks> asks;
  settings::AppSettings settings;
  state::Snapshot world = worldWith();
  std::vector<proto::ClientMsg> sent;
  std::shared_ptr<LiveController> controller;
};

std::string pngBase64() {
  QImage image(32, 18, QImage::Format_RGB32);
  image.fill(QColor(0x34, 0xD3, 0x99));
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return bytes.toBase64().toStdString();
}

GoLiveDialog* openDialog(Live& live, const settings::StreamSettings& settings = {},
                         std::vector<settings::StreamSettings>* saved = nullptr) {
  auto* dialog = showGoLiveDialog(
      nullptr, *live.controller,
      [saved](const settings::StreamSettings& s) {
        if (saved) saved->push_back(s);
      },
      {"alice", "bob"}, "Lounge", settings);
  return dialog;
}

bool listed(GoLiveDialog* dialog) {
  return waitFor([&] {
    return find<QLabel>(dialog, QStringLiteral("go-live-sources-text"))->isHidden() ||
           find<QLabel>(dialog, QStringLiteral("go-live-sources-text"))->text() ==
               QStringLiteral("Nothing to share");
  });
}

TEST(StreamTexts, StatisticsWatchersAndTheChip) {
  ui::testing::guiApp();
  proto::FromLiveStats stats;
  stats.codec = proto::VideoCodec::av1;
  stats.fps = 59.6f;
  stats.kbps = 12000;
  EXPECT_EQ(liveStatsLine(stats), QStringLiteral("AV1 · 60 fps · 12000 kbps"));
  stats.codec = proto::VideoCodec::unknown;
  EXPECT_TRUE(liveStatsLine(stats).startsWith(QStringLiteral("? · ")));
  const auto world = worldWith();
  EXPECT_EQ(watchersLine({world->nameOf(7), world->nameOf(9)}),
            QStringLiteral("Watching: Ally, user 9"));
  EXPECT_EQ(watchersLine({}), QStringLiteral("Nobody watching yet"));

  std::unique_ptr<LiveChip> bare(liveChipFor(7, QString()));
  EXPECT_EQ(bare->objectName(), QStringLiteral("live-7"));
  EXPECT_EQ(bare->text(), QStringLiteral("LIVE"));
  EXPECT_TRUE(bare->toolTip().isEmpty());
  std::unique_ptr<LiveChip> titled(liveChipFor(7, QStringLiteral("Blockfall")));
  EXPECT_EQ(titled->toolTip(), QStringLiteral("Blockfall"));

  WatchButton none(QString(), {}, false, false);
  EXPECT_FALSE(none.isEnabled());
  EXPECT_EQ(none.toolTip(), QStringLiteral("Watch in a new window"));
  int watched = 0;
  WatchButton touch(
      QStringLiteral("Blockfall"), [&] { ++watched; }, true, true);
  EXPECT_EQ(touch.toolTip(), QStringLiteral("Watch Blockfall"));
  touch.click();
  EXPECT_EQ(watched, 1);
  EXPECT_GE(touch.minimumWidth(), theme::Theme::current().px(48));
  EXPECT_EQ(WatchButton::tooltipFor(QString(), true), QStringLiteral("Watch in the app"));
}

TEST(GoLiveDialog, PreselectionAndThumbnails) {
  std::vector<proto::SourceInfo> sources(3);
  sources[0].title = "Screen 1";
  sources[1].title = "Notes";
  sources[1].exe = "notes";
  sources[2].title = "Blockfall";
  sources[2].exe = "blockfall";
  settings::StreamSettings settings;
  settings.lastSourceExe = "blockfall";
  settings.lastSourceTitle = "Notes";
  EXPECT_EQ(preselectSource(sources, settings), 2u) << "the saved program";
  settings.lastSourceExe.reset();
  EXPECT_EQ(preselectSource(sources, settings), 1u) << "the saved title";
  sources[0].detected = true;
  settings.lastSourceExe = "blockfall";
  EXPECT_EQ(preselectSource(sources, settings), 0u) << "the running game wins";
  EXPECT_EQ(preselectSource({}, settings), 0u);

  proto::SourceInfo source;
  EXPECT_EQ(thumbnailBytes(source), std::nullopt);
  source.thumbnail = "";
  EXPECT_EQ(thumbnailBytes(source), std::nullopt);
  source.thumbnail = "not base64 at all!";
  EXPECT_EQ(thumbnailBytes(source), std::nullopt);
  source.thumbnail = "_-8";  // URL-safe letters
  EXPECT_EQ(thumbnailBytes(source), QByteArray("\xff\xef", 2));
  source.thumbnail = "aGk=";
  EXPECT_EQ(thumbnailBytes(source), QByteArray("hi"));
}

TEST(GoLiveDialog, ListsTheHelpersSourcesWithTheRunningGameSelected) {
  const std::string png = pngBase64();
  Live live(
      "normal", true, false,
      {{"ORVEL_FAKE_SOURCES",
        R"({"sources":[{"id":"m:1","kind":"monitor","title":"Screen 1","exe":null,"width":1920,"height":1080,"detected":false},)"
        R"({"id":"w:42","kind":"window","title":"Blockfall","exe":"blockfall","width":1280,"height":720,"detected":true,"thumbnail":")" +
            png +
            R"("},{"id":"w:43","kind":"window","title":"Broken","exe":"","width":640,"height":480,"detected":false,"thumbnail":"aGVsbG8="},)"
            R"({"id":"test:640x360","kind":"region","title":"Odd","width":640,"height":360,"detected":false}]})"}});
  std::vector<settings::StreamSettings> saved;
  settings::StreamSettings opening;
  opening.maxHeight = 1080;
  auto* dialog = openDialog(live, opening, &saved);
  EXPECT_EQ(dialog->objectName(), QStringLiteral("go-live-dialog"));
  EXPECT_EQ(find<QLabel>(dialog, QStringLiteral("go-live-sources-text"))->text(),
            QStringLiteral("Looking at your windows…"));
  EXPECT_FALSE(find<QPushButton>(dialog, QStringLiteral("go-live-confirm"))->isEnabled());
  ASSERT_TRUE(listed(dialog));
  EXPECT_TRUE(live.helper.input().empty()) << "sources reads no input";
  EXPECT_EQ(dialog->selected(), 1u);
  EXPECT_EQ(find<QLabel>(dialog, QStringLiteral("go-live-where"))->text(),
            QStringLiteral("in Lounge · alice, bob can watch"));
  // A monitor without a picture shows the stream icon, a window its picture, a broken one the
  // window icon.
  EXPECT_EQ(find<QLabel>(dialog, QStringLiteral("source-thumb-none-0"))->text(),
            QString(QChar(glyph::screenShare)));
  EXPECT_TRUE(dialog->findChild<QLabel*>(QStringLiteral("source-thumb-image-1")));
  EXPECT_EQ(find<QLabel>(dialog, QStringLiteral("source-thumb-none-2"))->text(),
            QString(QChar(glyph::appWindow)));
  EXPECT_EQ(dialog->thumbnailsDecoded(), 2);
  EXPECT_EQ(find<QLabel>(dialog, QStringLiteral("source-subtitle-1"))->text(),
            QStringLiteral("Running now · blockfall · 1280×720 · window"));
  EXPECT_EQ(find<QLabel>(dialog, QStringLiteral("source-subtitle-0"))->text(),
            QStringLiteral("1920×1080 · whole screen"));
  EXPECT_EQ(find<QLabel>(dialog, QStringLiteral("source-subtitle-3"))->text(),
            QStringLiteral("640×360 · source"));
  EXPECT_TRUE(dialog->findChild<QLabel*>(QStringLiteral("source-detected-1")));

  // "Native" saves no height and sends none; the other choices go with it.
  find<pages::MenuBox>(dialog, QStringLiteral("quality-size"))
      ->entry(QStringLiteral("native"))
      ->trigger();
  find<pages::MenuBox>(dialog, QStringLiteral("quality-fps"))->entry(QStringLiteral("30"))->trigger();
  find<QAbstractButton>(dialog, QStringLiteral("game-audio"))->click();
  {
    // A step to 8 Mbps, as the keyboard would make it.
    auto* kbps = find<QSlider>(dialog, QStringLiteral("quality-kbps"));
    kbps->setValue(kbps->minimum() + 6);
  }
  find<QPushButton>(dialog, QStringLiteral("go-live-confirm"))->click();
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0].maxHeight, std::nullopt);
  EXPECT_EQ(saved[0].fps, 30);
  EXPECT_EQ(saved[0].maxKbps, 8000);
  EXPECT_FALSE(saved[0].gameAudio);
  EXPECT_EQ(live.controller->phase(), LivePhase::starting);
  EXPECT_EQ(live.controller->source()->id, "w:42");
  ASSERT_EQ(live.sent.size(), 1u);
  EXPECT_EQ(live.sent[0], proto::ClientMsg(proto::ClientStreamStart{.title = "Blockfall"}));
  EXPECT_EQ(live.settings.streaming.lastSourceExe, "blockfall");
}

TEST(GoLiveDialog, AnEmptyOrUnreadableListHasNothingToShare) {
  for (const char* mode : {"empty", "bad"}) {
    SCOPED_TRACE(mode);
    Live live(mode);
    auto* dialog = openDialog(live);
    ASSERT_TRUE(listed(dialog));
    EXPECT_EQ(find<QLabel>(dialog, QStringLiteral("go-live-sources-text"))->text(),
              QStringLiteral("Nothing to share"));
    EXPECT_FALSE(find<QPushButton>(dialog, QStringLiteral("go-live-confirm"))->isEnabled());
    find<QPushButton>(dialog, QStringLiteral("go-live-cancel"))->click();
    EXPECT_EQ(live.controller->phase(), LivePhase::idle);
  }
}

TEST(GoLiveDialog, DrawnWithTheThemeOverAVeiledWindow) {
  Live live;
  QWidget window;
  window.resize(800, 600);
  window.show();
  QPointer<GoLiveDialog> dialog = showGoLiveDialog(
      &window, *live.controller, [](const settings::StreamSettings&) {}, {}, "Lounge", {});
  auto* veil = window.findChild<QWidget*>(QStringLiteral("dialog-backdrop"));
  ASSERT_NE(veil, nullptr);
  EXPECT_TRUE(veil->isVisible());
  EXPECT_EQ(veil->geometry(), window.rect());
  window.resize(900, 640);
  EXPECT_EQ(veil->geometry(), window.rect()) << "it follows the window";
  // The game-audio choice is the app's switch, and the slider takes the pages' look.
  EXPECT_NE(dialog->findChild<theme::SwitchButton*>(QStringLiteral("game-audio")), nullptr);
  EXPECT_TRUE(dialog->styleSheet().contains(QStringLiteral("QSlider::handle")));
  dialog->reject();
  ASSERT_TRUE(waitFor([&] { return dialog.isNull(); }));
  veil = window.findChild<QWidget*>(QStringLiteral("dialog-backdrop"));
  EXPECT_TRUE(!veil || !veil->isVisible()) << "the veil lifts with the dialog";
}

TEST(GoLiveDialog, AnAnswerAfterTheDialogClosedGoesNowhere) {
  Live live;
  QPointer<GoLiveDialog> dialog = openDialog(live);
  dialog->reject();
  ASSERT_TRUE(waitFor([&] { return dialog.isNull(); }));
  orvel::stream::testing::settle(200);
  EXPECT_EQ(live.controller->phase(), LivePhase::idle);
}

TEST(GoLiveDialog, WithoutX264TheSavedChoiceShowsAsAutoWithAHint) {
  Live live("normal", false);
  std::vector<settings::StreamSettings> saved;
  settings::StreamSettings opening;
  opening.encoder = proto::StreamEncoder::x264;
  auto* dialog = openDialog(live, opening, &saved);
  auto* encoder = find<pages::MenuBox>(dialog, QStringLiteral("quality-encoder"));
  EXPECT_EQ(encoder->choice(), QStringLiteral("auto"));
  EXPECT_FALSE(encoder->entry(QStringLiteral("x264"))->isEnabled());
  EXPECT_EQ(find<QLabel>(dialog, QStringLiteral("quality-encoder-hint"))->text(),
            QStringLiteral("x264 is not installed"));
  ASSERT_TRUE(listed(dialog));
  find<QPushButton>(dialog, QStringLiteral("go-live-confirm"))->click();
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0].encoder, proto::StreamEncoder::auto_);
  EXPECT_TRUE(live.helper.input().empty());
}

TEST(GoLiveDialog, TheHeadsetBuildOffersNoFrameRateAndNoEncoder) {
  Live live("normal", true, true);
  settings::StreamSettings opening;
  opening.fps = 60;
  auto* dialog = openDialog(live, opening);
  EXPECT_EQ(find<QLabel>(dialog, QStringLiteral("quality-fps-headset"))->text(),
            QStringLiteral("30 fps"));
  EXPECT_FALSE(dialog->findChild<QWidget*>(QStringLiteral("quality-fps")));
  EXPECT_FALSE(dialog->findChild<QWidget*>(QStringLiteral("quality-encoder")));
  EXPECT_FALSE(dialog->findChild<QWidget*>(QStringLiteral("quality-encoder-hint")));
  ASSERT_TRUE(listed(dialog));
  dialog->reject();
}

TEST(GoLiveDialog, TheBitrateLabelRoundsHalfAMegabitUpAndShowingItChangesNothing) {
  const struct {
    std::int64_t kbps;
    const char* label;
  } cases[] = {
      {2000, "2 Mbps"}, {2499, "2 Mbps"},   {2500, "3 Mbps"},
      {3499, "3 Mbps"}, {16000, "16 Mbps"}, {30000, "30 Mbps"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kbps);
    EXPECT_EQ(pages::mbpsLabel(c.kbps), QString::fromUtf8(c.label));
    Live live;
    std::vector<settings::StreamSettings> saved;
    settings::StreamSettings opening;
    opening.maxKbps = c.kbps;
    auto* dialog = openDialog(live, opening, &saved);
    EXPECT_EQ(find<QLabel>(dialog, QStringLiteral("quality-kbps-label"))->text(),
              QString::fromUtf8(c.label));
    ASSERT_TRUE(listed(dialog));
    find<QPushButton>(dialog, QStringLiteral("go-live-confirm"))->click();
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0].maxKbps, c.kbps) << "an untouched slider keeps the saved bitrate";
  }
}

TEST(LiveStrip, TitleStatisticsWatchersAndTheNotice) {
  Live live;
  live.controller->goLive({.id = "w:42", .title = "Blockfall"}, {.fps = 60, .maxKbps = 16000},
                          proto::StreamEncoder::auto_, true);
  ASSERT_EQ(live.controller->phase(), LivePhase::starting);
  const auto world =
      worldWith(state::LiveStreamInfo{.channel = 3, .title = "Blockfall", .viewers = {7, 9}});
  LiveStrip strip(*live.controller, world);
  EXPECT_EQ(find<QLabel>(&strip, QStringLiteral("live-title"))->text(),
            QStringLiteral("Going live…"));
  EXPECT_TRUE(find<QLabel>(&strip, QStringLiteral("live-stats"))->isHidden());
  live.world = world;
  strip.rebuild(world);
  EXPECT_EQ(find<QLabel>(&strip, QStringLiteral("live-viewers"))->text(),
            QStringLiteral("Watching: Ally, user 9"));
  EXPECT_TRUE(find<QWidget>(&strip, QStringLiteral("live-strip-error"))->isHidden());
  // As wide as in the sidebar's voice panel (240 less its 12 and 8 px edges): the title keeps
  // room for a game's name.
  strip.setFixedWidth(220);
  strip.show();
  strip.layout()->activate();
  auto* title = find<QLabel>(&strip, QStringLiteral("live-title"));
  EXPECT_GE(title->width(), title->fontMetrics().horizontalAdvance(QStringLiteral("Blockfall")));
  auto* stop = find<QPushButton>(&strip, QStringLiteral("live-stop"));
  EXPECT_EQ(stop->toolTip(), QStringLiteral("Stop streaming"));
  EXPECT_TRUE(stop->isEnabled());
  stop->click();
  EXPECT_EQ(live.controller->phase(), LivePhase::idle) << "the ask was still unanswered";
}

}  // namespace
}  // namespace orvel::ui::stream

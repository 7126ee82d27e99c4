// The in-app stream viewer offscreen over an in-app watch on a room the test drives: its notices
// and bars, the statistics line, mute and volume, zoom, and the keep-awake and full screen held
// from the first open viewer to the last.

#include "app/ui/stream/stream_viewer.hpp"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QSlider>

#include "app/platform/fake_clock.hpp"
#include "app/stream/in_app_watch.hpp"
#include "app/stream/tests/scripted_stream_room.hpp"
#include "app/ui/theme/icon_button.hpp"
#include "app/ui/theme/tests/ui_testing.hpp"
#include "app/ui/theme/theme.hpp"

namespace orvel::ui::stream {
namespace {

using namespace std::chrono_literals;
using orvel::stream::InAppPhase;
using orvel::stream::InAppWatch;
using orvel::stream::testing::ScriptedRoom;
using testing::find;

// Counts what the viewers ask of the platform.
class CountingKeepAwake final : public platform::KeepAwake {
 public:
  // Calls are counted rather than kept as a state, so a test can tell one hold shared by two
  // viewers from a hold taken by each.
  void on() override { ++ons; }
  void off() override { ++offs; }
  int ons = 0;
  int offs = 0;
};

class CountingFullscreen final : public platform::Fullscreen {
 public:
  // The state changes before the signal goes out, so a slot that asks active() already gets the
  // new value.
  void enter() override {
    active_ = true;
    emit changes(true);
  }
  void exit() override {
    // Counted even when full screen is not active, so a superfluous exit would show up in the
    // count.
    ++exits;
    active_ = false;
    emit changes(false);
  }
  int exits = 0;
};

// The rate is deliberately not whole: 59.6 has to come out as 60 in the statistics line. Passing
// no codec gives the status of a stream whose codec is not known.
proto::FromWatchStatus status(std::optional<proto::VideoCodec> codec = proto::VideoCodec::h264) {
  proto::FromWatchStatus s;
  s.width = 1920;
  s.height = 1080;
  s.fps = 59.6f;
  s.kbps = 8000;
  s.frames = 10;
  s.codec = codec;
  return s;
}

class StreamViewerTest : public ::testing::Test {
 protected:
  StreamViewerTest() {
    // A QApplication has to exist before the first widget is built.
    testing::guiApp();
    keepAwake_ = std::make_shared<CountingKeepAwake>();
    fullscreen_ = std::make_shared<CountingFullscreen>();
  }
  // Makes a watch on a room of its own and greets it before the room connects. Rooms are kept in
  // the order of opening, so rooms_[0] belongs to the test's first watch. With join false the
  // connect stays pending.
  std::shared_ptr<InAppWatch> openWatch(bool join = true) {
    auto room = std::make_shared<ScriptedRoom>();
    rooms_.push_back(room);
    auto watch = std::make_shared<InAppWatch>(
        room,
        InAppWatch::Hooks{.message = [this](const proto::FromWatch& m) { messages_.push_back(m); }},
        clock_);
    proto::ToWatchHello hello;
    hello.streamer = "alice";
    hello.title = "Starfall ranked";
    // The slider test relies on this value: 0.5 has to appear as 500 on the slider.
    hello.volume = 0.5f;
    watch->send(hello);
    if (join) room->connected.complete();
    return watch;
  }
  // No voice session is passed, so these viewers have no call to control. Viewers of one test
  // share the same two services, which lets the counts span several viewers.
  std::unique_ptr<StreamViewer> view(InAppWatch& watch, bool touch = false) {
    auto v = std::make_unique<StreamViewer>(watch, touch, nullptr,
                                            platform::PhoneServices{keepAwake_, fullscreen_});
    v->resize(800, 600);
    v->show();
    return v;
  }
  // Several rounds, so that work which a handled event puts off to the event loop gets its turn as
  // well.
  void flush() {
    for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
  }
  // Asks whether the widget would be visible if the root were, so only hiding the widget itself or
  // a parent below the root makes this false.
  static bool shows(QWidget* root, const char* id) {
    return find(root, QString::fromLatin1(id))->isVisibleTo(root);
  }

  platform::FakeClock clock_;
  std::shared_ptr<CountingKeepAwake> keepAwake_;
  std::shared_ptr<CountingFullscreen> fullscreen_;
  std::vector<std::shared_ptr<ScriptedRoom>> rooms_;
  // Shared by the watches of a test, so back() is the latest message from whichever watch spoke
  // last.
  std::vector<proto::FromWatch> messages_;
};

TEST_F(StreamViewerTest, TheNoticeFollowsThePhaseAndTheBarsNameTheStream) {
  auto watch = openWatch();
  auto v = view(*watch);
  auto* notice = find<QLabel>(v.get(), "stream-viewer-notice");
  EXPECT_EQ(notice->text(), "Connecting…");
  EXPECT_FALSE(shows(v.get(), "stream-viewer-close-notice"));
  EXPECT_EQ(find<QLabel>(v.get(), "stream-viewer-streamer")->text(), "alice");
  EXPECT_EQ(find<QLabel>(v.get(), "stream-viewer-title")->text(), "Starfall ranked");
  EXPECT_EQ(find(v.get(), "stream-viewer-close")->toolTip(), "Close");
  EXPECT_EQ(find(v.get(), "stream-viewer-hide")->toolTip(), "Back to Orvel – keeps watching");
  EXPECT_EQ(find(v.get(), "stream-viewer-fullscreen")->toolTip(), "Full screen");
  for (const char* id : {"stream-viewer-close", "stream-viewer-hide", "stream-viewer-fullscreen",
                         "stream-viewer-mute"}) {
    // The 48 pixel minimum is checked on a viewer made without touch, so it has to hold there too.
    EXPECT_GE(find(v.get(), id)->width(), 48) << id;
    EXPECT_GE(find(v.get(), id)->height(), 48) << id;
  }

  // A picture hides the notice; sixteen seconds without one say it does not arrive.
  rooms_[0]->figures = status();
  // Changing the room's figures alone shows nothing; the viewer learns of them once the clock
  // moves on and the watch's timer fires.
  clock_.advance(1s);
  EXPECT_FALSE(shows(v.get(), "stream-viewer-notice"));
  rooms_[0]->figures.reset();
  clock_.advance(16s);
  ASSERT_EQ(watch->phase(), InAppPhase::notReaching);
  EXPECT_EQ(notice->text(), "The stream is not reaching you");
  auto* closeNotice = find<QPushButton>(v.get(), "stream-viewer-close-notice");
  ASSERT_TRUE(shows(v.get(), "stream-viewer-close-notice"));
  closeNotice->click();
  flush();
  ASSERT_FALSE(messages_.empty());
  EXPECT_EQ(std::get<proto::FromWatchClosed>(messages_.back()).reason, "no_picture");

  auto ended = openWatch();
  auto second = view(*ended);
  ended->send(proto::ToWatchEnded{});
  EXPECT_EQ(find<QLabel>(second.get(), "stream-viewer-notice")->text(), "Stream ended");

  // Full screen follows the service.
  find<QToolButton>(second.get(), "stream-viewer-fullscreen")->click();
  // The fake emits its change inside enter(), so the tooltip has already turned when click()
  // returns and no flush is needed.
  EXPECT_EQ(find(second.get(), "stream-viewer-fullscreen")->toolTip(), "Leave full screen");
  find<QToolButton>(second.get(), "stream-viewer-hide")->click();
  EXPECT_TRUE(ended->hidden());
}

TEST_F(StreamViewerTest, TheStatisticsLineShowsOnceThereIsAStatus) {
  EXPECT_EQ(statsLine(status()), "1920x1080 · 60 fps · 8000 kbps · H.264");
  EXPECT_EQ(statsLine(status(proto::VideoCodec::av1)), "1920x1080 · 60 fps · 8000 kbps · AV1");
  // Without a codec its separator has to go too, leaving no dangling dot at the end.
  EXPECT_EQ(statsLine(status(std::nullopt)), "1920x1080 · 60 fps · 8000 kbps");
  auto cpu = status();
  cpu.decoder = proto::RunningDecoder::cpu;
  EXPECT_EQ(statsLine(cpu), "1920x1080 · 60 fps · 8000 kbps · H.264 · CPU");

  auto watch = openWatch();
  auto v = view(*watch);
  auto* sw = find<QCheckBox>(v.get(), "stream-viewer-stats");
  sw->click();
  flush();
  // The switch is on in the watch at this point, yet the line stays hidden: it needs both the
  // switch and a status.
  EXPECT_TRUE(watch->showStats());
  EXPECT_FALSE(shows(v.get(), "stream-viewer-stats-line")) << "no line before the first status";
  rooms_[0]->figures = status(std::nullopt);
  clock_.advance(1s);
  ASSERT_TRUE(shows(v.get(), "stream-viewer-stats-line"));
  EXPECT_EQ(find<QLabel>(v.get(), "stream-viewer-stats-line")->text(),
            "1920x1080 · 60 fps · 8000 kbps");
  sw->click();
  EXPECT_FALSE(shows(v.get(), "stream-viewer-stats-line"));
}

TEST_F(StreamViewerTest, WithoutACallTheMuteComesFirstAndTheSliderUnmutes) {
  auto watch = openWatch();
  auto v = view(*watch);
  EXPECT_FALSE(shows(v.get(), "stream-viewer-mic"));
  EXPECT_FALSE(shows(v.get(), "stream-viewer-deafen"));
  auto* mute = find<theme::IconButton>(v.get(), "stream-viewer-mute");
  auto* slider = find<QSlider>(v.get(), "stream-viewer-volume");
  EXPECT_EQ(slider->value(), 500) << "at the watch's volume";
  EXPECT_EQ(mute->toolTip(), "Mute");
  mute->click();
  EXPECT_TRUE(watch->muted());
  EXPECT_EQ(mute->toolTip(), "Unmute");
  EXPECT_EQ(mute->tint(), theme::colors::red);
  // The slider counts thousandths, so 700 stands for a volume of 0.7. Moving it while muted has to
  // lift the mute as well as set the volume.
  slider->setValue(700);
  EXPECT_FALSE(watch->muted());
  // An exact comparison with a double: a volume that had passed through a float would not equal
  // 0.7 and would fail here.
  EXPECT_EQ(watch->volume(), 0.7);
  EXPECT_EQ(mute->toolTip(), "Mute");
}

TEST_F(StreamViewerTest, TheKeepAwakeAndFullScreenLastFromTheFirstViewerToTheLast) {
  auto first = openWatch();
  auto second = openWatch();
  auto a = view(*first);
  auto b = view(*second);
  // The count covers the whole process, so a viewer left over from an earlier test would upset it.
  // The unique_ptr of each test closes its viewer in time.
  EXPECT_EQ(StreamViewer::openViewers(), 2);
  EXPECT_EQ(keepAwake_->ons, 1);
  // Entered on the service directly, not through a viewer's button; the last viewer to close still
  // has to leave it.
  fullscreen_->enter();
  a.reset();
  EXPECT_EQ(keepAwake_->offs, 0) << "another viewer is still open";
  EXPECT_EQ(fullscreen_->exits, 0);
  b.reset();
  EXPECT_EQ(keepAwake_->offs, 1) << "the last close gives the keep-awake up";
  EXPECT_EQ(fullscreen_->exits, 1);
  EXPECT_FALSE(fullscreen_->active());
  EXPECT_EQ(StreamViewer::openViewers(), 0);
  // A new viewer takes it again.
  auto c = view(*first);
  // Two in total: one for the first pair of viewers together and one for this viewer, opened after
  // the count fell to zero.
  EXPECT_EQ(keepAwake_->ons, 2);
}

TEST_F(StreamViewerTest, ZoomOnTouchBuildsGoesBackOnANewSize) {
  auto watch = openWatch();
  auto touch = view(*watch, true);
  auto* picture = touch->picture();
  picture->zoomBy(2.5, QPointF(100, 100));
  EXPECT_DOUBLE_EQ(picture->scale(), 2.5);
  // 2.5 times 10 would be 25, so the result is held at the limit of 4.
  picture->zoomBy(10, QPointF(100, 100));
  EXPECT_DOUBLE_EQ(picture->scale(), 4.0) << "at most four times";
  touch->resize(600, 800);  // turned
  EXPECT_DOUBLE_EQ(picture->scale(), 4.0) << "the new layout first";
  // The zoom goes back from the event loop, not inside the resize, which is why the scale is still
  // 4 just above and 1 only after this.
  flush();
  EXPECT_DOUBLE_EQ(picture->scale(), 1.0);

  // A second viewer on the same watch, differing only in the touch flag, so the flag alone decides
  // that zoomBy has no effect.
  auto plain = view(*watch, false);
  plain->picture()->zoomBy(2, QPointF(10, 10));
  EXPECT_DOUBLE_EQ(plain->picture()->scale(), 1.0) << "no zoom without touch";
}

}  // namespace
}  // namespace orvel::ui::stream

// The in-app watch on the fake clock over a room the test drives: joining, the status line of
// every second, the no-picture rule with its one resubscribe, the ends and their reasons, the
// volume's late save, and the host's current watch.

#include "app/stream/in_app_watch.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "app/stream/tests/scripted_stream_room.hpp"
#include "app/stream/tests/stream_test_support.hpp"

namespace orvel::stream {
namespace {

using namespace std::chrono_literals;
using testing::ensureApp;
using testing::ScriptedRoom;

// Drives one in-app watch from outside: a rig opens it through the host, sends it the controller's
// lines, and scripts the room's connect, figures and events. What the watch answers lands in one
// message list, which the tests read together with the room's call records. Time moves only on the
// fake clock, so the one-second figures and the 8 s and 4 s limits are hit exactly. Lines to the
// controller are deferred to the Qt event loop, so a test flushes or advances before it reads
// them.
proto::FromWatchStatus framesOf(std::uint64_t frames) {
  proto::FromWatchStatus s;
  s.width = 1280;
  s.height = 720;
  s.fps = 30;
  s.kbps = 4000;
  s.frames = frames;
  s.codec = proto::VideoCodec::h264;
  return s;
}

// One watch opened through the host, its lines as the controller receives them.
struct Rig {
  // The factory lambda reads room_ when it is called, so the room has to exist before the opener
  // runs. Both lambdas capture this, so a Rig must stay where it was built.
  Rig() {
    ensureApp();
    room_ = std::make_shared<ScriptedRoom>();
    host_ = std::make_unique<InAppWatchHost>([this](std::int64_t) { return room_; }, clock_);
    auto opening = host_->opener()(
        2, [this](const proto::FromWatch& m) { messages_.push_back(m); }, [] {});
    view_ = orvel::testing::run(std::move(opening));
    // The controller's side knows only WatchView. The cast gives the tests the viewer's side as
    // well, such as userClose() and hide(), and yields null should the host ever open another kind
    // of view.
    watch_ = std::dynamic_pointer_cast<InAppWatch>(view_);
  }

  void hello(float volume = 0.5f) {
    proto::ToWatchHello h;
    h.url = "ws://room";
    h.token = "t";
    h.streamer = "alice";
    h.title = "Starfall";
    h.volume = volume;
    watch_->send(h);
  }
  // The hello starts a connect that waits on the room's completion, and completing it lets that
  // connect go on. With failConnect set beforehand the same call makes it throw.
  void joined() {
    hello();
    room_->connected.complete();
  }
  // Moves the clock, then lets the deferred lines reach the controller.
  void advance(platform::Millis by) {
    clock_.advance(by);
    flush();
  }
  void flush() {
    // Several rounds, so that a line posted while one round runs is still delivered by the next.
    for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
  }
  std::vector<std::string> kinds() const {
    std::vector<std::string> out;
    for (const auto& m : messages_)
      out.push_back(std::visit(
          [](const auto& v) -> std::string {
            // A message type without a tag shows up as "unknown" in the list instead of breaking
            // the build.
            if constexpr (requires { v.kTag; })
              return std::string(v.kTag);
            else
              return "unknown";
          },
          m));
    return out;
  }
  std::optional<std::string> closedReason() const {
    // Returns the first close only; whether there was a second one has to be counted through
    // kinds().
    for (const auto& m : messages_)
      if (const auto* c = std::get_if<proto::FromWatchClosed>(&m)) return c->reason;
    return std::nullopt;
  }
  std::vector<proto::FromWatchStatus> statuses() const {
    std::vector<proto::FromWatchStatus> out;
    for (const auto& m : messages_)
      if (const auto* s = std::get_if<proto::FromWatchStatus>(&m)) out.push_back(*s);
    return out;
  }

  // Declared first and so destroyed last, after the host and the watch that were given it.
  platform::FakeClock clock_;
  std::shared_ptr<ScriptedRoom> room_;
  std::unique_ptr<InAppWatchHost> host_;
  std::shared_ptr<WatchView> view_;
  std::shared_ptr<InAppWatch> watch_;
  std::vector<proto::FromWatch> messages_;
};

class InAppWatchTest : public ::testing::Test, public Rig {};

TEST_F(InAppWatchTest, TheFirstHelloJoinsAndEverySecondSendsTheFigures) {
  // NAN stands for a missing volume. The second hello carries 0.5, so the volume of 1.0 below also
  // shows that it was ignored.
  hello(NAN);
  hello();
  EXPECT_EQ(room_->connects, 1) << "only the first hello joins";
  EXPECT_EQ(room_->url, "ws://room");
  EXPECT_EQ(watch_->streamer(), "alice");
  EXPECT_EQ(watch_->title(), "Starfall");
  EXPECT_EQ(watch_->volume(), 1.0) << "a hello without a volume plays at full";
  room_->connected.complete();
  // A finished connect is not yet a picture: the phase stays connecting until a second's figures
  // count a frame.
  EXPECT_EQ(watch_->phase(), InAppPhase::connecting);

  // No figures yet: zeros every second.
  advance(1s);
  advance(1s);
  ASSERT_EQ(statuses().size(), 2u);
  EXPECT_EQ(statuses()[1].frames, 0u);
  EXPECT_EQ(statuses()[1].width, 0u);
  EXPECT_FALSE(statuses()[1].decoder.has_value()) << "the in-app path names no decoder";

  room_->figures = framesOf(30);
  advance(1s);
  EXPECT_EQ(watch_->phase(), InAppPhase::showing);
  ASSERT_EQ(statuses().size(), 3u);
  EXPECT_EQ(statuses()[2].frames, 30u);
  EXPECT_EQ(statuses()[2].codec, proto::VideoCodec::h264);
  EXPECT_EQ(watch_->lastStatus(), statuses()[2]);

  // A resubscribed video counts again from 0: the total keeps growing.
  room_->raise(StreamVideoSubscribed{});
  room_->figures = framesOf(10);
  advance(1s);
  // The 30 frames from before the resubscribe are kept and the new count of 10 is added: 30 + 10 =
  // 40.
  EXPECT_EQ(statuses().back().frames, 40u);
  // Once a frame was counted, a second without figures sends nothing.
  room_->figures.reset();
  const auto before = statuses().size();
  advance(1s);
  EXPECT_EQ(statuses().size(), before);
}

TEST_F(InAppWatchTest, WithoutPicturesItResubscribesOnceThenSaysItIsNotReaching) {
  joined();
  advance(8s);
  EXPECT_EQ(room_->resubscribes, 1);
  EXPECT_EQ(watch_->phase(), InAppPhase::connecting);
  // The second 8 s start at the resubscribe, so 16 s in all without a picture lead to notReaching.
  advance(8s);
  EXPECT_EQ(room_->resubscribes, 1) << "one resubscribe only";
  EXPECT_EQ(watch_->phase(), InAppPhase::notReaching);
  // A later picture brings it back.
  room_->figures = framesOf(5);
  advance(1s);
  EXPECT_EQ(watch_->phase(), InAppPhase::showing);

  // Hidden for a minute: no timer runs and the video is paused; back, the 8 s start again.
  room_->figures.reset();
  watch_->hide();
  EXPECT_EQ(host_->current(), nullptr) << "a hidden watch is not shown";
  EXPECT_EQ(room_->videoEnabled, std::vector<bool>{false});
  // Far more than the 16 s that would end in notReaching, so an unchanged phase shows that the
  // no-picture rule stood still while hidden.
  advance(60s);
  EXPECT_EQ(watch_->phase(), InAppPhase::showing);
  orvel::testing::run(watch_->show());
  EXPECT_EQ(host_->current(), watch_.get());
  EXPECT_EQ(room_->videoEnabled, (std::vector<bool>{false, true}));
  advance(7s);
  EXPECT_EQ(room_->resubscribes, 1);
  advance(1s);
  // 7 s + 1 s after the return make a full 8 s. The count goes from 1 to 2 because pictures had
  // come in between: each new stretch without them gets its own resubscribe.
  EXPECT_EQ(room_->resubscribes, 2);
}

TEST_F(InAppWatchTest, EachEndReportsItsReasonOnce) {
  struct Case {
    const char* name;
    std::function<void(Rig&)> act;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"user", [](Rig& t) { t.watch_->userClose(); }, "user"},
      {"not reaching",
       [](Rig& t) {
         // Two times 8 s bring the watch to notReaching, which turns the reason of the user's
         // close from "user" into "no_picture".
         t.advance(16s);
         t.watch_->userClose();
       },
       "no_picture"},
      {"ended, then the user",
       [](Rig& t) {
         t.watch_->send(proto::ToWatchEnded{});
         // The user's close only cuts the 4 s wait short; the end that came first keeps its
         // reason.
         t.watch_->userClose();
       },
       "ended"},
      {"ended, 4 s later",
       [](Rig& t) {
         t.watch_->send(proto::ToWatchEnded{});
         EXPECT_EQ(t.watch_->phase(), InAppPhase::ended);
         t.advance(3999ms);
         EXPECT_FALSE(t.closedReason());
         t.advance(1ms);
       },
       "ended"},
      {"room deleted",
       [](Rig& t) {
         // With true the end is treated like the streamer's own and waits the same 4 s. With
         // false, further down, the watch closes at once as failed.
         t.room_->raise(StreamRoomDisconnected{true});
         t.advance(4s);
       },
       "ended"},
      {"room lost", [](Rig& t) { t.room_->raise(StreamRoomDisconnected{false}); }, "failed"},
      {"stop line", [](Rig& t) { t.watch_->send(proto::ToWatchStop{}); }, "stop"},
  };
  for (const auto& c : cases) {
    Rig fresh;
    fresh.joined();
    c.act(fresh);
    // Some cases close without moving the clock, so their last line is still waiting in the event
    // loop.
    fresh.flush();
    EXPECT_EQ(fresh.closedReason(), c.reason) << c.name;
    EXPECT_TRUE(fresh.watch_->stopped()) << c.name;
    EXPECT_EQ(fresh.room_->disposes, 1) << c.name;
    EXPECT_EQ(fresh.host_->current(), nullptr) << c.name;
    // Nothing after the end.
    fresh.watch_->userClose();
    // Longer than the 4 s and the 8 s, so any timer left running would show itself here.
    fresh.advance(10s);
    const auto kinds = fresh.kinds();
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "closed"), 1) << c.name;
  }
}

TEST_F(InAppWatchTest, ARoomThatDoesNotConnectFailsAndAStopDuringTheConnectWaitsForIt) {
  hello();
  watch_->send(proto::ToWatchStop{});
  flush();
  EXPECT_EQ(closedReason(), "stop") << "the stop is reported at once";
  EXPECT_EQ(room_->disposes, 0) << "not under a connect in flight";
  room_->connected.complete();
  // No flush in between: the dispose that was held back follows directly from the end of the
  // connect.
  EXPECT_EQ(room_->disposes, 1);

  Rig failing;
  // Has to be set before joined(), because the room looks at it as soon as its connect is let go.
  failing.room_->failConnect = true;
  failing.joined();
  failing.flush();
  EXPECT_EQ(failing.closedReason(), "failed");
  EXPECT_EQ(failing.room_->disposes, 1);
}

TEST_F(InAppWatchTest, TheVolumeIsSavedLateButBeforeTheCloseAndMuteStaysInTheViewer) {
  joined();
  watch_->setMuted(true);
  EXPECT_EQ(room_->volumes.back(), 0.0);
  EXPECT_TRUE(kinds().empty()) << "muting sends nothing";
  watch_->setVolume(0.8);
  EXPECT_FALSE(watch_->muted()) << "a volume above 0 unmutes";
  EXPECT_EQ(room_->volumes.back(), 0.8);
  watch_->setVolume(NAN);
  EXPECT_EQ(watch_->volume(), 0.8);
  // Above the range, so it is cut to 1.0, the value the saved line carries below.
  watch_->setVolume(1.7);
  // Shorter than the delay of the save, so nothing has gone out yet. The close sends the pending
  // volume first, and the changes to 0.8 and 1.7 end up as one line.
  advance(100ms);
  watch_->userClose();
  flush();
  ASSERT_EQ(kinds(), (std::vector<std::string>{"volume", "closed"}));
  EXPECT_EQ(std::get<proto::FromWatchVolume>(messages_[0]).volume, 1.0f);

  // The statistics switch is sent on each change; the controller's prefs set it silently.
  Rig other;
  other.joined();
  other.watch_->setShowStats(true);
  other.watch_->setShowStats(true);
  // If these values were echoed back, the list below would hold a second "stats" or a "volume".
  other.watch_->send(proto::ToWatchPrefs{.showStats = false, .volume = 0.25f});
  other.flush();
  EXPECT_EQ(other.kinds(), std::vector<std::string>{"stats"});
  EXPECT_FALSE(other.watch_->showStats());
  EXPECT_EQ(other.watch_->volume(), 0.25);
}

TEST_F(InAppWatchTest, AfterTheControllersCloseNothingReachesIt) {
  joined();
  // Leaves a late save pending, which the controller's close must drop rather than send.
  watch_->setVolume(0.3);
  orvel::testing::run(view_->close());
  advance(5s);
  EXPECT_TRUE(messages_.empty());
  EXPECT_EQ(room_->disposes, 1);
  EXPECT_EQ(room_->volumes.back(), 0.0) << "silent at once";
}

}  // namespace
}  // namespace orvel::stream

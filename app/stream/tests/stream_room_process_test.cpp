// The in-app stream room against the real thing: the stand-in room and Orvel servers on loopback,
// `orvel-stream live` publishing a test source, and the room decoding it on the app's event
// loop. A second member who publishes into the same room is never taken for the streamer.
// Inside a network namespace with only loopback.

#include <gtest/gtest.h>

#include "app/platform/qt_clock.hpp"
#include "app/stream/stream_room.hpp"
#include "app/stream/tests/stream_test_support.hpp"
#include "app/voice/picture_decoder.hpp"
#include "helper/live/tests/live_stand.hpp"

namespace orvel::stream {
namespace {

using helper::live::testing::LiveHelper;
using helper::live::testing::LiveStand;
using testing::waitFor;
using namespace std::chrono_literals;

struct RoomWatch {
  explicit RoomWatch(std::int64_t streamer)
      : hold(std::make_shared<PhoneAudioHold>(session, [] { return false; })),
        room(streamer, hold, clock) {
    room.listen([this](const StreamRoomEvent& e) { events.push_back(e); });
  }
  int count(std::size_t index) const {
    return static_cast<int>(std::count_if(events.begin(), events.end(),
                                          [index](const auto& e) { return e.index() == index; }));
  }
  std::uint64_t pictures() const { return room.video() ? room.video()->pictures() : 0; }
  std::optional<proto::FromWatchStatus> stats() { return orvel::testing::run(room.stats()); }

  platform::QtClock clock;
  std::shared_ptr<DesktopAudioSession> session = std::make_shared<DesktopAudioSession>();
  std::shared_ptr<PhoneAudioHold> hold;
  LiveKitStreamRoom room;
  std::vector<StreamRoomEvent> events;
};

TEST(StreamRoomProcess, TheStreamersScreenShareIsDecodedAndNobodyElsesIsTaken) {
  testing::ensureApp();
  LiveStand stand;
  const auto alice =
      stand.orvel.control("user", {{"username", "alice"}})["user"]["id"].get<std::int64_t>();
  LiveHelper live(stand.x.display(), stand.app.pid());
  live.start(stand.room.url(), stand.tokens.streamer, "test:1280x720:sync", 30, 3000, true);
  ASSERT_TRUE(live.until("state", 20s, "live")) << live.log();

  RoomWatch watch(alice);
  orvel::testing::run(watch.room.connect(stand.room.url(), stand.tokens.viewer));
  EXPECT_EQ(watch.hold->count(), 1);
  EXPECT_TRUE(watch.session->manual()) << "the audio session is the app's while a room is up";
  ASSERT_TRUE(waitFor([&] { return watch.pictures() > 30; }, 20000)) << live.log();
  EXPECT_EQ(watch.count(1), 1) << "one video subscription";
  EXPECT_TRUE(waitFor([&] { return watch.count(3) == 1; }, 5000)) << "the stream's sound";

  // The figures: the live size, the codec, and a rate from the second sample on.
  const auto first = watch.stats();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->width, 1280u);
  EXPECT_EQ(first->height, 720u);
  EXPECT_EQ(first->codec, proto::VideoCodec::h264);
  EXPECT_GT(first->frames, 30u);
  // A loaded machine may hold the decoder back a while: some sample shows the rate.
  std::optional<proto::FromWatchStatus> second;
  EXPECT_TRUE(waitFor(
      [&] {
        testing::settle(500);
        second = watch.stats();
        return second && second->kbps > 0 && second->fps > 10.f;
      },
      10000));

  // Someone else publishes a screen share into the room: the picture stays the streamer's.
  const auto* decoder = watch.room.video().get();
  LiveHelper intruder(stand.x.display(), stand.app.pid());
  intruder.start(stand.room.url(), rtc::test_support::token(stand.tokens.room, "u9999"),
                 "test:640x360", 30, 1000, false);
  ASSERT_TRUE(intruder.until("state", 20s, "live")) << intruder.log();
  const auto before = watch.pictures();
  testing::settle(3000);
  EXPECT_EQ(watch.room.video().get(), decoder);
  EXPECT_EQ(watch.count(1), 1);
  EXPECT_GT(watch.pictures(), before + 30);
  const auto still = watch.stats();
  ASSERT_TRUE(still);
  EXPECT_EQ(still->width, 1280u) << "not the intruder's 640 × 360";
  intruder.stop();

  // Paused, nothing is decoded and the server is asked to hold the track; back, it starts again.
  orvel::testing::run(watch.room.setVideoEnabled(false));
  testing::settle(300);
  const auto paused = watch.pictures();
  testing::settle(1500);
  EXPECT_LE(watch.pictures(), paused + 1);
  EXPECT_NE(stand.room.control("track_settings", R"({"room":")" + stand.tokens.room + R"("})")
                .find(R"("disabled":true)"),
            std::string::npos);
  orvel::testing::run(watch.room.setVideoEnabled(true));
  EXPECT_TRUE(waitFor([&] { return watch.pictures() > paused + 15; }, 10000));

  // A resubscribe takes the video again, with a fresh count.
  orvel::testing::run(watch.room.resubscribeVideo());
  EXPECT_TRUE(waitFor([&] { return watch.count(1) == 2 && watch.pictures() > 5; }, 15000))
      << "subscribed " << watch.count(1) << " times, " << watch.pictures() << " pictures";
  EXPECT_EQ(watch.count(2), 1) << "unsubscribed once between";

  orvel::testing::run(watch.room.dispose());
  EXPECT_EQ(watch.hold->count(), 0);
  EXPECT_FALSE(watch.session->manual());
  EXPECT_EQ(watch.session->stops(), 1) << "no call: the native audio management stops";
  EXPECT_THROW(orvel::testing::run(watch.room.connect(stand.room.url(), stand.tokens.viewer)),
               std::runtime_error);
  live.stop();
}

}  // namespace
}  // namespace orvel::stream

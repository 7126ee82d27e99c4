// The shell and the call's cameras: the first camera opens the video pane and the last one
// closes it, a pane the user closed stays closed until every camera was off once, the strip over
// the chat leads back to the faces, and the call hears after each frame whether the pane shows.

#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>

#include "app/ui/shell/sidebar.hpp"
#include "app/ui/shell/tests/home_fixture.hpp"
#include "app/ui/voice/video_pane.hpp"
#include "app/voice/voice_session.hpp"

namespace orvel::ui::shell {
namespace {

using orvel::voice::CamerasChanged;
using orvel::voice::RemoteCamera;
using orvel::voice::TransportConnected;
using testing::demoReady;
using testing::find;
using testing::HomeFixture;

class ShellVideoTest : public HomeFixture {
 protected:
  void SetUp() override {
    proto::Json r = demoReady();
    r["d"]["voice_backend"] = {{"kind", "livekit"}, {"url", "ws://127.0.0.1:9"}};
    ASSERT_NO_FATAL_FAILURE(openHome(r));
    auto* voice = controller_->voice();
    ASSERT_TRUE(voice->join(3).isReady());
    frame({{"t", "voice_token"}, {"d", {{"channel_id", 3}, {"room", "r"}, {"token", "t"}}}});
    media_->raise(TransportConnected{});
    settle();
  }
  void settle() {
    for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
  }
  void cameras(std::vector<std::int64_t> users) {
    std::map<std::int64_t, RemoteCamera> on;
    for (auto u : users) on[u] = RemoteCamera{};
    media_->raise(CamerasChanged{on});
    settle();
  }
};

TEST_F(ShellVideoTest, TheFirstCameraOpensThePaneAndTheLastClosesIt) {
  EXPECT_EQ(shell()->middleShown(), "chat-pane");
  EXPECT_FALSE(media_->subscribed);

  cameras({2});
  EXPECT_EQ(shell()->middleShown(), "video-pane");
  EXPECT_TRUE(media_->subscribed) << "the call subscribes while the pane shows";
  EXPECT_NE(find(shell(), "camera-tile-alice"), nullptr);
  EXPECT_FALSE(find(shell()->sidebar(), "voice-video")->isVisible());

  // Back to the chat: the strip and the panel's button lead to the faces again.
  find<QPushButton>(shell(), "video-back")->click();
  settle();
  EXPECT_EQ(shell()->middleShown(), "chat-pane");
  EXPECT_FALSE(media_->subscribed);
  cameras({2, 4});
  EXPECT_EQ(shell()->middleShown(), "chat-pane") << "a closed pane stays closed";
  auto* strip = find<QPushButton>(shell(), "video-return");
  EXPECT_TRUE(strip->isVisible());
  EXPECT_EQ(find<QLabel>(strip, "video-return-text")->text(), "2 cameras are on — back to the faces");
  EXPECT_EQ(find<QPushButton>(shell()->sidebar(), "voice-video")->text(), "Video · 2");
  strip->click();
  settle();
  EXPECT_EQ(shell()->middleShown(), "video-pane");
  EXPECT_FALSE(strip->isVisible());

  // Every camera off closes it; the next camera opens it again.
  cameras({});
  EXPECT_EQ(shell()->middleShown(), "chat-pane");
  EXPECT_FALSE(shell()->cameraStrip()->isVisible());
  cameras({4});
  EXPECT_EQ(shell()->middleShown(), "video-pane");
  EXPECT_EQ(find<QLabel>(shell()->cameraStrip(), "video-return-text")->text().isEmpty(), false);

  // Leaving ends the pane and the flag with it.
  ASSERT_TRUE(controller_->voice()->leave().isReady());
  settle();
  EXPECT_EQ(shell()->middleShown(), "chat-pane");
  EXPECT_FALSE(shell()->videoShown());
}

TEST_F(ShellVideoTest, SettingsOverThePaneReturnToIt) {
  cameras({2});
  ASSERT_EQ(shell()->middleShown(), "video-pane");
  shell()->openSettings();
  settle();
  EXPECT_EQ(shell()->middleShown(), "settings-page");
  EXPECT_FALSE(media_->subscribed);
  shell()->closeSettings();
  settle();
  EXPECT_EQ(shell()->middleShown(), "video-pane");
  EXPECT_TRUE(media_->subscribed);
  shell()->select(2);
  settle();
  EXPECT_EQ(shell()->middleShown(), "chat-pane") << "a channel closes both";
}

}  // namespace
}  // namespace orvel::ui::shell

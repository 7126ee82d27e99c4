// A friend's camera view over a received track: VP8 pictures made by the test's own encoder go in
// as the room client hands them out, and come out decoded and painted; the view ends its reader
// and decoder when it goes, also while pictures still arrive. The own camera's view shows the
// test camera's captured pictures, mirrored.

#include "app/ui/voice/camera_view.hpp"

#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QImage>

#include "app/ui/theme/tests/ui_testing.hpp"
#include "app/ui/voice/video_pane.hpp"
#include "app/voice/camera_track.hpp"
#include "app/voice/media_hardware.hpp"
#include "rtc/media.hpp"

namespace orvel::ui::voice {
namespace {

// `count` VP8 pictures of a plain colour, each a keyframe.
std::vector<rtc::RemoteVideoUnit> vp8Pictures(int count, const char* pattern) {
  if (!gst_is_initialized()) gst_init(nullptr, nullptr);
  const std::string line = std::string("videotestsrc num-buffers=") + std::to_string(count) +
                           " pattern=" + pattern +
                           " ! video/x-raw,width=320,height=180,framerate=30/1 ! vp8enc deadline=1 "
                           "keyframe-max-dist=1 ! appsink name=out sync=false";
  GstElement* pipeline = gst_parse_launch(line.c_str(), nullptr);
  EXPECT_NE(pipeline, nullptr);
  std::vector<rtc::RemoteVideoUnit> units;
  if (!pipeline) return units;
  GstElement* out = gst_bin_get_by_name(GST_BIN(pipeline), "out");
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  while (GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(out), 5 * GST_SECOND)) {
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    GstMapInfo map;
    if (gst_buffer_map(buffer, &map, GST_MAP_READ)) {
      rtc::RemoteVideoUnit unit;
      unit.bytes = base::shareBytes(std::vector<std::uint8_t>(map.data, map.data + map.size));
      unit.codec = base::EncodedVideoCodec::VP8;
      unit.keyframe = !GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT);
      units.push_back(std::move(unit));
      gst_buffer_unmap(buffer, &map);
    }
    gst_sample_unref(sample);
  }
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(out);
  gst_object_unref(pipeline);
  return units;
}

bool waitFor(const std::function<bool()>& done) {
  QElapsedTimer t;
  t.start();
  while (!done() && t.elapsed() < 20000) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  return done();
}

TEST(CameraViewTest, ReceivedPicturesAreDecodedAndPainted) {
  testing::guiApp();
  const auto units = vp8Pictures(3, "red");
  ASSERT_EQ(units.size(), 3u);
  auto track = std::make_shared<rtc::RemoteVideoTrack>("cam", std::weak_ptr<rtc::PeerConnections>());
  CameraView view(track, true);
  view.resize(160, 90);
  view.show();
  for (const auto& u : units) track->push(u);
  ASSERT_TRUE(waitFor([&] { return view.pictures() > 0; }));
  const QImage picture = view.picture();
  EXPECT_EQ(picture.size(), QSize(320, 180));
  const QColor middle = picture.pixelColor(160, 90);
  EXPECT_GT(middle.red(), 200);
  EXPECT_LT(middle.green(), 60);
  // Painted: the view shows the red picture.
  const QImage shown = view.grab().toImage();
  EXPECT_GT(shown.pixelColor(80, 45).red(), 200);
  EXPECT_TRUE(view.mirrored());
}

TEST(CameraViewTest, AViewGoesWhilePicturesArrive) {
  testing::guiApp();
  const auto units = vp8Pictures(30, "ball");
  auto track = std::make_shared<rtc::RemoteVideoTrack>("cam", std::weak_ptr<rtc::PeerConnections>());
  for (int round = 0; round < 3; ++round) {
    auto view = std::make_unique<CameraView>(track, false);
    for (const auto& u : units) track->push(u);
    waitFor([&] { return view->pictures() > 0; });
    view.reset();
  }
  // A track that ended lets the reader go by itself.
  CameraView last(track, false);
  track->end();
  SUCCEED();
}

// The mean column of the bright pixels: where the test camera's ball is.
double ballColumn(const QImage& picture) {
  double sum = 0;
  int count = 0;
  for (int y = 0; y < picture.height(); y += 2)
    for (int x = 0; x < picture.width(); ++x)
      if (qGray(picture.pixel(x, y)) > 128) {
        sum += x;
        ++count;
      }
  return count ? sum / count : -1;
}

TEST(CameraViewTest, TheOwnCameraShowsItsCapturedPicturesMirrored) {
  testing::guiApp();
  orvel::voice::CameraCaptureOptions options;
  options.width = 320;
  options.height = 180;
  options.deviceId = orvel::voice::kTestCameraId;
  const auto track = orvel::voice::CameraTrack::start(options);
  std::unique_ptr<QWidget> shown(cameraRenderer()(CameraFeed{.own = track}, true, nullptr));
  auto* view = qobject_cast<CameraView*>(shown.get());
  ASSERT_NE(view, nullptr) << "the own camera gets a picture view, not a placeholder";
  EXPECT_TRUE(view->mirrored());
  view->resize(320, 180);
  view->show();
  ASSERT_TRUE(waitFor([&] { return view->pictures() > 0; }));
  EXPECT_EQ(view->picture().size(), QSize(320, 180));
  EXPECT_TRUE(waitFor([&] { return track->units() > 0; })) << "the stream is encoded as before";

  // Held still, the painted view is the newest picture turned left for right. The test camera's
  // ball starts in the middle and swings out over its first frames; a pause starts it again.
  const double middle = (options.width - 1) / 2.0;
  QImage picture;
  for (int attempt = 0; attempt < 5; ++attempt) {
    const int seen = view->pictures();
    ASSERT_TRUE(waitFor([&] { return view->pictures() >= seen + 12; }));
    track->setPaused(true);
    picture = view->picture();
    if (std::abs(ballColumn(picture) - middle) > 40) break;
    track->setPaused(false);
  }
  const double ball = ballColumn(picture);
  ASSERT_GT(std::abs(ball - middle), 40) << "the ball never left the middle";
  const QImage painted = view->grab().toImage();
  EXPECT_NEAR(ballColumn(painted), 2 * middle - ball, 2.0);

  // A view that goes is no longer handed pictures; the capture goes on for the room.
  track->setPaused(false);
  shown.reset();
  const auto units = track->units();
  ASSERT_TRUE(waitFor([&] { return track->units() > units + 5; }));
  track->stop();
}

}  // namespace
}  // namespace orvel::ui::voice

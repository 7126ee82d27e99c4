// The live road from a painting window to access units, on a private Xvfb: capture, the encode
// thread with OpenH264 or x264 on the real clock, and the units decoded again with libavcodec.

#include <gtest/gtest.h>

#include <thread>

#include "media/capture.hpp"
#include "media/encode_thread.hpp"
#include "media/openh264_encoder.hpp"
#include "media/platform_decoder.hpp"
#include "media/x264_encoder.hpp"
#include "media/x11/testing/test_window.hpp"
#include "media/x11/testing/xvfb_server.hpp"

namespace orvel::media {
namespace {

using namespace std::chrono_literals;
using x11::testing::TestWindow;
using x11::testing::XvfbServer;

struct Streamed {
  std::vector<EncodedUnit> units;
  std::shared_ptr<EncodeStats> stats;
};

class EncodeCaptureTest : public ::testing::Test {
 protected:
  // Captures `window` into the encode thread for `span`; `midway` commands go in half-way.
  Streamed stream(xcb_window_t window, std::unique_ptr<Encoder> encoder, ReopenEncoder reopen,
                  std::uint32_t width, std::uint32_t height, std::chrono::milliseconds span,
                  std::unique_ptr<FrameScaler> scaler = nullptr, Ceiling ceiling = Ceiling::native,
                  std::vector<EncoderCommand> midway = {},
                  const std::function<void()>& halfway = {}) {
    auto [frameTx, frameRx] = base::makeBoundedChannel<CapturedFrame>(2);
    auto [closedTx, closedRx] = base::makeChannel<CaptureClosed>();
    auto [commandTx, commandRx] = base::makeChannel<EncoderCommand>();
    auto [unitTx, unitRx] = base::makeChannel<EncodedUnit>();
    auto capture = startWindowCapture(CaptureTarget::window(window), 60, std::move(frameTx),
                                      std::move(closedTx), {.display = server_.display()});
    EXPECT_TRUE(capture);
    if (!capture) return {};
    auto stats = std::make_shared<EncodeStats>();
    stats->width = width;
    stats->height = height;
    stats->fps = 30;
    stats->bitrate = 3'000'000;
    auto thread = startEncodeThread({std::move(encoder), std::move(frameRx), std::move(commandRx),
                                     std::move(unitTx), stats, std::move(scaler), std::move(reopen),
                                     ceiling});
    EXPECT_TRUE(thread);
    std::this_thread::sleep_for(span / 2);
    for (auto& command : midway) commandTx.send(command);
    if (halfway) halfway();
    std::this_thread::sleep_for(span / 2);
    // Closing the capture ends the frame channel, and the thread with it.
    capture.value()->closeCaptureSession();
    thread.value().join();
    Streamed out{{}, stats};
    while (auto unit = unitRx.recvFor(0ms)) out.units.push_back(*unit);
    return out;
  }

  // Decodes every unit with libavcodec; gives the pictures' sizes.
  static std::vector<std::pair<std::uint32_t, std::uint32_t>> decode(const std::vector<EncodedUnit>& units) {
    auto decoder = openPlatformDecoder(DecoderCodec::h264, 1920, 1080);
    EXPECT_TRUE(decoder);
    std::vector<std::pair<std::uint32_t, std::uint32_t>> sizes;
    for (const auto& unit : units) {
      auto pictures = decoder.value()->feedInput(unit.view(), unit.capture_us);
      EXPECT_TRUE(pictures) << pictures.error();
      if (!pictures) break;
      for (const auto& p : pictures.value()) sizes.emplace_back(p.width, p.height);
    }
    return sizes;
  }

  XvfbServer server_{1920, 1080};
};

TEST_F(EncodeCaptureTest, ASixtyHertzWindowThroughOpenH264AndX264DecodesPictureForUnit) {
  TestWindow game(server_.display(),
                  {.title = "Game", .width = 1280, .height = 720, .paintHz = 60});
  X264Library library;
  struct Road {
    const char* name;
    std::function<Result<std::unique_ptr<Encoder>>(const EncodeSettings&)> open;
  };
  const std::vector<Road> roads{
      {"openh264", [](const EncodeSettings& s) { return openOpenh264Encoder(s); }},
      {"x264", [&](const EncodeSettings& s) { return openX264(ORVEL_X264_LIBRARY, s, library); }},
  };
  for (const auto& road : roads) {
    SCOPED_TRACE(road.name);
    auto encoder = road.open({.width = 1280, .height = 720, .fps = 30, .bitrate = 3'000'000});
    ASSERT_TRUE(encoder) << encoder.error();
    const auto paintsBefore = game.paints();
    const auto began = std::chrono::steady_clock::now();
    const auto out = stream(game.id(), encoder.take(), road.open, 1280, 720, 3s, nullptr,
                            Ceiling::native, {SetRung{15, Ceiling::native}});
    const auto paintsAfter = game.paints();
    ASSERT_TRUE(paintsBefore && paintsAfter);
    const double paintHz = static_cast<double>(*paintsAfter - *paintsBefore) /
                           std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    // About 67 at 30 and then 15 a second; a loaded sanitizer build encodes far fewer, and a
    // dozen carry every check below.
    ASSERT_GE(out.units.size(), 12u);
    EXPECT_TRUE(out.units.front().keyframe);
    EXPECT_TRUE(h264HasIdr(out.units.front().view())) << "IDR first";
    const auto sizes = decode(out.units);
    EXPECT_EQ(sizes.size(), out.units.size()) << "one picture per unit";
    for (const auto& size : sizes) EXPECT_EQ(size, (std::pair<std::uint32_t, std::uint32_t>{1280, 720}));
    // The source paints at 60: asked for 30, about every other picture is left out. On a loaded
    // machine the painter or the capture falls behind, and then fewer are left out.
    const double captured = static_cast<double>(out.stats->captured.load());
    const double skipped = static_cast<double>(out.stats->skipped.load());
    EXPECT_GT(captured, 20);
    EXPECT_LT(skipped / captured, 0.85);
    if (paintHz >= 50 && captured >= 0.8 * paintHz * 3) {
      EXPECT_GT(skipped / captured, 0.3) << paintHz << " Hz, " << captured << " captured";
    }
    // The rung change half-way reopened the encoder, which starts with a keyframe.
    EXPECT_EQ(out.stats->fps.load(), 15u);
    std::size_t keyframes = 0;
    for (const auto& unit : out.units) keyframes += unit.keyframe;
    EXPECT_GE(keyframes, 2u);
  }
}

TEST_F(EncodeCaptureTest, ASevenTwentyCeilingBringsAFullHdWindowTo1280x720) {
  TestWindow game(server_.display(),
                  {.title = "Big game", .width = 1920, .height = 1080, .paintHz = 30});
  auto reopen = [](const EncodeSettings& s) { return openOpenh264Encoder(s); };
  auto encoder = reopen({.width = 1280, .height = 720, .fps = 30, .bitrate = 3'000'000});
  ASSERT_TRUE(encoder);
  auto scaler = createGpuScaler(1920, 1080, 1280, 720);
  ASSERT_TRUE(scaler);
  const auto out = stream(game.id(), encoder.take(), reopen, 1280, 720, 1500ms,
                          scaler.take(), Ceiling::p720);
  ASSERT_FALSE(out.units.empty());
  EXPECT_EQ(out.stats->width.load(), 1280u);
  EXPECT_EQ(out.stats->height.load(), 720u);
  const auto sizes = decode(out.units);
  ASSERT_FALSE(sizes.empty());
  for (const auto& size : sizes) EXPECT_EQ(size, (std::pair<std::uint32_t, std::uint32_t>{1280, 720}));
}

// A window that shrinks is encoded at its new size, with or without the scaler: the capture's
// textures follow it, and the encode thread reopens the encoder and resizes the scaler.
TEST_F(EncodeCaptureTest, AWindowThatShrinksIsEncodedAtItsNewSize) {
  struct Road {
    const char* name;
    bool scaled;
    std::pair<std::uint32_t, std::uint32_t> before;
  };
  X264Library library;
  auto reopen = [&](const EncodeSettings& s) { return openX264(ORVEL_X264_LIBRARY, s, library); };
  for (const Road& road :
       {Road{"720p ceiling", true, {1280, 720}}, Road{"native", false, {1920, 1080}}}) {
    SCOPED_TRACE(road.name);
    TestWindow game(server_.display(),
                    {.title = "Shrinking", .width = 1920, .height = 1080, .paintHz = 30});
    auto encoder = reopen({.width = road.before.first,
                           .height = road.before.second,
                           .fps = 30,
                           .bitrate = 3'000'000});
    ASSERT_TRUE(encoder) << encoder.error();
    std::unique_ptr<FrameScaler> scaler;
    if (road.scaled) scaler = createGpuScaler(1920, 1080, 1280, 720).take();
    const auto out =
        stream(game.id(), encoder.take(), reopen, road.before.first, road.before.second, 2s,
               std::move(scaler), road.scaled ? Ceiling::p720 : Ceiling::native, {},
               [&] { EXPECT_TRUE(game.command("resize 960 540")); });
    const auto sizes = decode(out.units);
    ASSERT_FALSE(sizes.empty());
    EXPECT_EQ(sizes.front(), road.before);
    EXPECT_EQ(sizes.back(), (std::pair<std::uint32_t, std::uint32_t>{960, 540}));
    EXPECT_EQ(out.stats->width.load(), 960u);
    EXPECT_EQ(out.stats->height.load(), 540u);
  }
}

}  // namespace
}  // namespace orvel::media

// The game-like scene's frame mark read back from pictures shown at other sizes, and the scene
// painted the same way for the same seed and frame.

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "media/x11/testwin/game_scene.hpp"

namespace orvel::media::x11::testwin {
namespace {

// Luma of the picture shrunk by `scale` with a box filter, as a scaler would show it.
std::vector<int> shown(const std::vector<std::uint32_t>& pixels, int width, int height, double scale, int& outWidth) {
  // Rounded, so 1280 at 0.875 gives 1120 columns. The caller needs this width to index the result.
  outWidth = static_cast<int>(std::lround(width * scale));
  const int outHeight = static_cast<int>(std::lround(height * scale));
  std::vector<int> out(static_cast<std::size_t>(outWidth) * outHeight);
  for (int y = 0; y < outHeight; ++y) {
    for (int x = 0; x < outWidth; ++x) {
      const int x0 = static_cast<int>(x / scale);
      const int y0 = static_cast<int>(y / scale);
      // The box covers at least one source pixel. At 0.5, x = 3 averages columns 6 and 7; at 2/3
      // the boxes are one or two columns wide.
      const int x1 = std::max(x0 + 1, static_cast<int>((x + 1) / scale));
      const int y1 = std::max(y0 + 1, static_cast<int>((y + 1) / scale));
      int sum = 0;
      int n = 0;
      for (int yy = y0; yy < std::min(y1, height); ++yy) {
        for (int xx = x0; xx < std::min(x1, width); ++xx, ++n) sum += pixelLuma(pixels[static_cast<std::size_t>(yy) * width + xx]);
      }
      out[static_cast<std::size_t>(y) * outWidth + x] = n ? sum / n : 0;
    }
  }
  return out;
}

TEST(GameSceneTest, TheFrameMarkReadsBackAtTheSizesAViewerShows) {
  const GameScene scene(11);
  constexpr int kW = 1280;
  constexpr int kH = 720;
  std::vector<std::uint32_t> pixels(static_cast<std::size_t>(kW) * kH);
  struct Case {
    std::uint32_t frame;
    double scale;
  };
  // 65535 sets all sixteen bits of the number; 65536 + 17 goes past them and has to read back as
  // 17.
  for (const Case c : {Case{0, 1.0}, Case{1, 1.0}, Case{1234, 0.875}, Case{65535, 0.5}, Case{65536 + 17, 2.0 / 3.0}}) {
    scene.paint(c.frame, kW, kH, pixels);
    int w = 0;
    const auto luma = shown(pixels, kW, kH, c.scale, w);
    // The lookup uses w as its row length, so shown() must have set it before.
    const auto read = readFrameMark([&](int x, int y) { return luma[static_cast<std::size_t>(y) * w + x]; }, c.scale);
    ASSERT_TRUE(read) << c.frame << " at " << c.scale;
    EXPECT_EQ(*read, c.frame & 0xFFFF) << c.scale;
  }
}

TEST(GameSceneTest, APictureWithoutTheMarkReadsAsNone) {
  const GameScene scene(11);
  constexpr int kW = 640;
  constexpr int kH = 360;
  std::vector<std::uint32_t> pixels(static_cast<std::size_t>(kW) * kH);
  scene.paintStill(kW, kH, pixels);
  auto luma = [&](int x, int y) { return pixelLuma(pixels[static_cast<std::size_t>(y) * kW + x]); };
  EXPECT_FALSE(readFrameMark(luma, 1.0));
  // All white would be number 65535 with check 15, but 65535 calls for check 5.
  EXPECT_FALSE(readFrameMark([](int, int) { return 255; }, 1.0)) << "a white flash";
  // One cell flipped breaks the check.
  scene.paint(300, kW, kH, pixels);
  // Inverts the first cell, bit 0 of the number. 300 has that bit clear, so the reader gets 301,
  // which calls for check 11, while the mark still carries 10, the check of 300.
  for (int y = kMarkTop; y < kMarkTop + kMarkCell; ++y) {
    for (int x = kMarkLeft; x < kMarkLeft + kMarkCell; ++x) pixels[static_cast<std::size_t>(y) * kW + x] ^= 0x00FFFFFF;
  }
  EXPECT_FALSE(readFrameMark(luma, 1.0));
}

TEST(GameSceneTest, TheSeedAndTheFrameFixThePicture) {
  constexpr int kW = 320;
  constexpr int kH = 200;
  std::vector<std::uint32_t> a(static_cast<std::size_t>(kW) * kH);
  std::vector<std::uint32_t> b(a.size());
  GameScene(5).paint(42, kW, kH, a);
  GameScene(5).paint(42, kW, kH, b);
  EXPECT_EQ(a, b);
  // Each paint overwrites b whole, so it can be reused; a keeps seed 5, frame 42 as the reference,
  // and only the seed differs here, only the frame below.
  GameScene(6).paint(42, kW, kH, b);
  EXPECT_NE(a, b);
  GameScene(5).paint(43, kW, kH, b);
  EXPECT_NE(a, b) << "the picture moves from frame to frame";
}

}  // namespace
}  // namespace orvel::media::x11::testwin

/*
 * Checks the conversion of BGRA pictures to I420 planes against integer formulas worked out in the
 * test. Plain colours pin the formula itself, random pixels pin the chroma averaging and the
 * cropping, and the last test pins the refusals. In each test one read-back context serves all the
 * calls, and the result is either a view of the three planes or an error text.
 */
#include "media/readback.hpp"

#include <gtest/gtest.h>

#include <random>

namespace orvel::media {
namespace {

std::shared_ptr<BgraTexture> filled(std::uint32_t w, std::uint32_t h, std::uint8_t b,
                                    std::uint8_t g, std::uint8_t r) {
  auto texture = BgraTexture::make(w, h);
  for (std::size_t i = 0; i < texture->pixels.size(); i += 4) {
    texture->pixels[i] = b;
    texture->pixels[i + 1] = g;
    texture->pixels[i + 2] = r;
    texture->pixels[i + 3] = 255;
  }
  return texture;
}

TEST(Readback, ColourFormula) {
  struct Case {
    const char* name;
    std::uint8_t b, g, r;
    std::uint8_t y, u, v;
  };
  // Red, worked through: y is ((66 * 255 + 128) >> 8) + 16 = 82, and u is ((-38 * 255 + 128) >> 8)
  // + 128 = 90, as the shift rounds -37.35 down to -38.
  const Case cases[] = {
      {"white", 255, 255, 255, 235, 128, 128},
      {"black", 0, 0, 0, 16, 128, 128},
      {"red", 0, 0, 255, 82, 90, 240},
  };
  auto context = createReadbackContext();
  for (const auto& c : cases) {
    const auto texture = filled(4, 4, c.b, c.g, c.r);
    auto view = readBackI420(context, *texture, 4, 4, 4, 4);
    ASSERT_TRUE(view) << view.error();
    // Index 5 is the second pixel of the second luma row; the chroma planes are 2x2, so index 1 is
    // their top right.
    EXPECT_EQ(view.value().y()[5], c.y) << c.name;
    EXPECT_EQ(view.value().u()[1], c.u) << c.name;
    EXPECT_EQ(view.value().v()[1], c.v) << c.name;
  }
}

TEST(Readback, ChromaAveragesTruncateAndOnlyTheTopLeftIsRead) {
  // Random pixels against the formula written out, for a crop of a larger picture whose width
  // takes both the wide and the one-by-one roads of the conversion.
  constexpr int kW = 66;
  constexpr int kH = 8;
  auto texture = BgraTexture::make(71, 10);
  std::mt19937 random(7);
  // Alpha is random too, and the formulas below leave it out, so it must not influence the result.
  for (auto& byte : texture->pixels) byte = static_cast<std::uint8_t>(random());
  auto context = createReadbackContext();
  auto view = readBackI420(context, *texture, 71, 10, kW, kH);
  ASSERT_TRUE(view) << view.error();
  auto px = [&](int x, int y, int c) {
    return int{texture->pixels[y * texture->stride + 4 * x + c]};
  };
  for (int y = 0; y < kH; ++y) {
    for (int x = 0; x < kW; ++x) {
      const int expected =
          ((66 * px(x, y, 2) + 129 * px(x, y, 1) + 25 * px(x, y, 0) + 128) >> 8) + 16;
      EXPECT_EQ(view.value().y()[y * kW + x], expected) << x << "," << y;
    }
  }
  for (int y = 0; y < kH / 2; ++y) {
    for (int x = 0; x < kW / 2; ++x) {
      // The sum of four pixels is shifted without rounding: 1 + 2 + 2 + 2 = 7 gives 1, not 2.
      auto avg = [&](int c) {
        return (px(2 * x, 2 * y, c) + px(2 * x + 1, 2 * y, c) + px(2 * x, 2 * y + 1, c) +
                px(2 * x + 1, 2 * y + 1, c)) >>
               2;
      };
      const int b = avg(0), g = avg(1), r = avg(2);
      EXPECT_EQ(view.value().u()[y * (kW / 2) + x],
                ((-38 * r - 74 * g + 112 * b + 128) >> 8) + 128);
      EXPECT_EQ(view.value().v()[y * (kW / 2) + x], ((112 * r - 94 * g - 18 * b + 128) >> 8) + 128);
    }
  }
}

TEST(Readback, RefusesToReadPastThePicture) {
  auto context = createReadbackContext();
  const auto texture = filled(4, 4, 0, 0, 0);
  auto tooBig = readBackI420(context, *texture, 4, 4, 6, 4);
  ASSERT_FALSE(tooBig);
  EXPECT_EQ(tooBig.error(), "read-back of 6x4 from a 4x4 texture");
  // 6x6 fits the claimed 8x8 but not the 4x4 texture, so checking the claimed size alone would not
  // be enough.
  EXPECT_FALSE(readBackI420(context, *texture, 8, 8, 6, 6))
      << "a description larger than the memory";
}

}  // namespace
}  // namespace orvel::media

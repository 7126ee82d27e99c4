#pragma once

// What the test-window program paints when it stands in for a game: a detailed, photo-like
// landscape seen from above that pans, with a few shaded balls moving over it, and the frame's
// number in a strip of black and white cells near the top left. Everything follows from the seed
// and the frame number, so a benchmark can paint the same frame again and compare what a viewer
// shows against it.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

namespace orvel::media::x11::testwin {

// Pixels are 0x00RRGGBB, rows top to bottom.
class GameScene {
 public:
  static constexpr int kTextureSize = 2048;  // a power of two: the pan wraps with a mask

  explicit GameScene(std::uint32_t seed);

  // Frame `frame` of the moving scene at any size, with its number stamped in; `out` holds
  // width × height pixels (nothing is painted into a smaller one).
  void paint(std::uint32_t frame, int width, int height, std::span<std::uint32_t> out) const;
  // The still picture of a paused game: the landscape and the balls as in frame 0, no number.
  void paintStill(int width, int height, std::span<std::uint32_t> out) const;

 private:
  void panned(std::uint32_t frame, int width, int height, std::span<std::uint32_t> out) const;

  std::vector<std::uint32_t> texture_;  // kTextureSize², tileable
};

// The frame-number strip: 16 bits of the number and a 4-bit check, each a 24 × 24 cell, white
// for 1, from (24, 48) to the right, in the scene's own pixels.
inline constexpr int kMarkCell = 24;
inline constexpr int kMarkLeft = 24;
inline constexpr int kMarkTop = 48;
inline constexpr int kMarkBits = 20;

void stampFrameMark(std::uint32_t frame, std::span<std::uint32_t> out, int width, int height);

// Reads the strip from a picture of the scene shown `scale` times its size (0.5: half size):
// `luma(x, y)` gives 0..255 at a point of the shown picture. The frame number modulo 65536, or
// none when the cells do not read as a mark.
std::optional<std::uint32_t> readFrameMark(const std::function<int(int x, int y)>& luma, double scale);

// Luma of a 0x00RRGGBB pixel (BT.601 weights), 0..255.
inline int pixelLuma(std::uint32_t p) {
  return static_cast<int>((77u * ((p >> 16) & 0xFF) + 150u * ((p >> 8) & 0xFF) + 29u * (p & 0xFF)) >> 8);
}

}  // namespace orvel::media::x11::testwin

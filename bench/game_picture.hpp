#pragma once

// Pictures that move the way a game's do, made in memory and the same on every run: a camera
// pan over a detailed, photo-like landscape (soft shapes, fine grain and hard edges), a few
// objects moving on their own, and a still heads-up display in a corner. And a still desktop
// with text-like detail and a caret that blinks, for what a quiet window sends.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "media/captured_frame.hpp"

namespace orvel::bench {

using media::BgraTexture;

class GamePicture {
 public:
  GamePicture(std::uint32_t width, std::uint32_t height, std::uint32_t seed = 7)
      : width_(width), height_(height), worldW_(width * 2), worldH_(height * 3 / 2) {
    world_.resize(std::size_t{worldW_} * worldH_ * 4);
    paintWorld(seed);
  }

  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }

  // The picture `seconds` into the run.
  std::shared_ptr<BgraTexture> at(double seconds) const {
    auto texture = BgraTexture::make(width_, height_);
    // The camera sweeps across and back in 12 s and bobs a little: 3-5 pixels a frame at 60 fps.
    const double spanX = worldW_ - width_;
    const double spanY = worldH_ - height_;
    const double phase = std::fmod(seconds / 12.0, 1.0);
    const double x = spanX * (phase < 0.5 ? phase * 2 : 2 - phase * 2);
    const double y = spanY * (0.5 + 0.45 * std::sin(seconds * 0.9));
    const auto ox = static_cast<std::uint32_t>(std::clamp(x, 0.0, spanX));
    const auto oy = static_cast<std::uint32_t>(std::clamp(y, 0.0, spanY));
    for (std::uint32_t row = 0; row < height_; ++row) {
      std::memcpy(texture->pixels.data() + std::size_t{row} * texture->stride,
                  world_.data() + (std::size_t{oy + row} * worldW_ + ox) * 4,
                  std::size_t{width_} * 4);
    }
    drawObjects(*texture, seconds);
    drawHud(*texture);
    return texture;
  }

 private:
  static std::uint32_t hash(std::uint32_t x, std::uint32_t y, std::uint32_t seed) {
    std::uint32_t h = x * 374761393u + y * 668265263u + seed * 2246822519u;
    h = (h ^ (h >> 13)) * 1274126177u;
    return h ^ (h >> 16);
  }

  // Smooth value noise in 0..1 with lattice spacing `cell`.
  static double noise(double x, double y, double cell, std::uint32_t seed) {
    const double fx = x / cell;
    const double fy = y / cell;
    const auto ix = static_cast<std::uint32_t>(fx);
    const auto iy = static_cast<std::uint32_t>(fy);
    const double tx = fx - ix;
    const double ty = fy - iy;
    auto v = [&](std::uint32_t a, std::uint32_t b) {
      return (hash(a, b, seed) & 0xFFFF) / 65535.0;
    };
    const double sx = tx * tx * (3 - 2 * tx);
    const double sy = ty * ty * (3 - 2 * ty);
    const double top = v(ix, iy) + (v(ix + 1, iy) - v(ix, iy)) * sx;
    const double bottom = v(ix, iy + 1) + (v(ix + 1, iy + 1) - v(ix, iy + 1)) * sx;
    return top + (bottom - top) * sy;
  }

  void paintWorld(std::uint32_t seed) {
    const double scale = height_ / 720.0;
    for (std::uint32_t y = 0; y < worldH_; ++y) {
      for (std::uint32_t x = 0; x < worldW_; ++x) {
        double shape = 0;
        double amplitude = 0.5;
        for (double cell = 160 * scale; cell >= 4; cell /= 2, amplitude *= 0.55) {
          shape += amplitude * noise(x, y, cell, seed);
        }
        const double grain = (hash(x, y, seed + 1) & 0xFF) / 255.0 - 0.5;
        const double hue = noise(x, y, 300 * scale, seed + 2);
        // Hard edges: a band of buildings with lit windows across the middle of the world.
        double edge = 0;
        const std::uint32_t block = x / static_cast<std::uint32_t>(90 * scale);
        const double roof = worldH_ * (0.35 + 0.1 * ((hash(block, 0, seed + 3) & 0xFF) / 255.0));
        if (y > roof && y < worldH_ * 0.62) {
          const bool window = (x / 9) % 3 == 0 && (y / 13) % 2 == 0;
          edge = window && (hash(x / 9, y / 13, seed + 4) & 3) == 0 ? 0.45 : -0.25;
        }
        const double l = std::clamp(shape + 0.18 * grain + edge, 0.0, 1.0);
        std::uint8_t* p = world_.data() + (std::size_t{y} * worldW_ + x) * 4;
        p[0] = static_cast<std::uint8_t>(255 * std::clamp(l * (0.6 + 0.5 * hue), 0.0, 1.0));
        p[1] = static_cast<std::uint8_t>(255 * std::clamp(l * (0.9 - 0.2 * hue), 0.0, 1.0));
        p[2] = static_cast<std::uint8_t>(255 * std::clamp(l * (0.5 + 0.6 * (1 - hue)), 0.0, 1.0));
        p[3] = 255;
      }
    }
  }

  // Three objects on paths of their own: a textured disc and two bright boxes.
  void drawObjects(BgraTexture& texture, double t) const {
    const double s = height_ / 720.0;
    struct Object {
      double cx, cy, r;
      std::uint8_t b, g, r8;
      bool disc;
    };
    const Object objects[] = {
        {width_ * (0.5 + 0.35 * std::sin(t * 1.3)), height_ * (0.5 + 0.3 * std::cos(t * 1.7)),
         60 * s, 40, 60, 220, true},
        {width_ * (0.2 + 0.15 * std::cos(t * 2.1)), height_ * (0.75 + 0.1 * std::sin(t * 2.9)),
         35 * s, 230, 200, 40, false},
        {width_ * (0.8 + 0.12 * std::sin(t * 0.7)), height_ * (0.3 + 0.2 * std::sin(t * 1.1)),
         45 * s, 60, 230, 90, false},
    };
    for (const Object& o : objects) {
      const int x0 = std::max(0, static_cast<int>(o.cx - o.r));
      const int x1 = std::min(static_cast<int>(width_), static_cast<int>(o.cx + o.r));
      const int y0 = std::max(0, static_cast<int>(o.cy - o.r));
      const int y1 = std::min(static_cast<int>(height_), static_cast<int>(o.cy + o.r));
      for (int y = y0; y < y1; ++y) {
        std::uint8_t* row = texture.pixels.data() + std::size_t(y) * texture.stride;
        for (int x = x0; x < x1; ++x) {
          const double dx = x - o.cx;
          const double dy = y - o.cy;
          if (o.disc && dx * dx + dy * dy > o.r * o.r) continue;
          const double shade = 0.75 + 0.25 * std::sin((dx + dy) * 0.4 + t * 6);
          row[4 * x + 0] = static_cast<std::uint8_t>(o.b * shade);
          row[4 * x + 1] = static_cast<std::uint8_t>(o.g * shade);
          row[4 * x + 2] = static_cast<std::uint8_t>(o.r8 * shade);
        }
      }
    }
  }

  // A still panel of text-like marks at the top left, as a game's heads-up display.
  void drawHud(BgraTexture& texture) const {
    const std::uint32_t w = width_ / 4;
    const std::uint32_t h = height_ / 10;
    for (std::uint32_t y = 8; y < 8 + h; ++y) {
      std::uint8_t* row = texture.pixels.data() + std::size_t{y} * texture.stride;
      for (std::uint32_t x = 8; x < 8 + w; ++x) {
        const bool ink = (hash(x / 3, y / 4, 11) & 7) < 3 && (y / 4) % 4 != 3 && (x / 3) % 6 != 5;
        const std::uint8_t v = ink ? 240 : 20;
        row[4 * x + 0] = row[4 * x + 1] = row[4 * x + 2] = v;
      }
    }
  }

  std::uint32_t width_;
  std::uint32_t height_;
  std::uint32_t worldW_;
  std::uint32_t worldH_;
  std::vector<std::uint8_t> world_;
};

// A desktop that stands still: windows of text-like lines on a plain background, and a caret
// that blinks every half second.
class StillDesktop {
 public:
  StillDesktop(std::uint32_t width, std::uint32_t height) : width_(width), height_(height) {}

  std::shared_ptr<BgraTexture> at(double seconds) const {
    auto texture = BgraTexture::make(width_, height_);
    const bool caret = static_cast<int>(seconds * 2) % 2 == 0;
    for (std::uint32_t y = 0; y < height_; ++y) {
      std::uint8_t* row = texture->pixels.data() + std::size_t{y} * texture->stride;
      for (std::uint32_t x = 0; x < width_; ++x) {
        std::uint8_t v = 200;
        const bool inWindow =
            x > width_ / 10 && x < width_ * 7 / 10 && y > height_ / 8 && y < height_ * 7 / 8;
        if (inWindow) {
          v = 250;
          const std::uint32_t line = (y - height_ / 8) / 18;
          const std::uint32_t inLine = (y - height_ / 8) % 18;
          const std::uint32_t glyph = (x - width_ / 10) / 9;
          if (inLine > 3 && inLine < 15 && (glyph * 31 + line * 17) % 11 != 0) {
            const std::uint32_t gx = (x - width_ / 10) % 9;
            const std::uint32_t pattern = (glyph * 2654435761u + line * 40503u) >> 7;
            if (gx < 7 && (pattern >> ((gx + inLine * 7) % 29)) & 1) v = 30;
          }
        }
        if (caret && x >= width_ / 2 && x < width_ / 2 + 2 && y > height_ / 2 &&
            y < height_ / 2 + 16) {
          v = 0;
        }
        row[4 * x + 0] = v;
        row[4 * x + 1] = v;
        row[4 * x + 2] = static_cast<std::uint8_t>(std::min(255, v + 5));
        row[4 * x + 3] = 255;
      }
    }
    return texture;
  }

 private:
  std::uint32_t width_;
  std::uint32_t height_;
};

}  // namespace orvel::bench

/*
 * Paints a moving picture that can be computed again from its seed and frame number, and writes
 * that number into it as black and white cells. The constructor turns the seed into a landscape
 * texture once; each frame copies a panned part of it, paints balls over that and stamps the mark
 * last, so that nothing covers it. readFrameMark goes the other way, from a picture at some scale
 * back to the number. Painting only reads the texture, so frames can be painted in any order.
 */
#include "media/x11/testwin/game_scene.hpp"

#include <algorithm>
#include <array>
#include <cmath>

namespace orvel::media::x11::testwin {
namespace {

constexpr int kSize = GameScene::kTextureSize;
// Stands for a modulo only while kSize is a power of two. It also wraps negative positions: -1 &
// kMask is the last column.
constexpr int kMask = kSize - 1;

// Relies on unsigned overflow. Each step can be undone, as the factors are odd, so different
// inputs give different outputs; 0 stays 0.
std::uint32_t mix(std::uint32_t x) {
  x ^= x >> 16;
  x *= 0x7FEB352Du;
  x ^= x >> 15;
  x *= 0x846CA68Bu;
  x ^= x >> 16;
  return x;
}

// Nested, with a factor of its own for a and b, so that the order of the arguments counts.
std::uint32_t hash3(std::uint32_t a, std::uint32_t b, std::uint32_t c) {
  return mix(a * 0x9E3779B1u ^ mix(b * 0x85EBCA77u ^ mix(c + 0x27D4EB2Fu)));
}

// Maps 0..1 onto itself with no slope at either end, which keeps the lattice lines from showing as
// creases. 0.25 gives 0.15625.
float smooth(float t) { return t * t * (3.0f - 2.0f * t); }

// Heights 0..1 from eight octaves of value noise that tile over the texture.
std::vector<float> heights(std::uint32_t seed) {
  std::vector<float> h(static_cast<std::size_t>(kSize) * kSize, 0.0f);
  float amplitude = 1.0f;
  float total = 0.0f;
  // Cells of 256, 128 and so on down to 2 make the eight octaves. kSize must be a multiple of
  // each, or the noise would not tile.
  for (int octave = 0, cell = 256; cell >= 2; ++octave, cell /= 2) {
    const int lattice = kSize / cell;
    std::vector<float> values(static_cast<std::size_t>(lattice) * lattice);
    for (int j = 0; j < lattice; ++j) {
      for (int i = 0; i < lattice; ++i) {
        // The upper 24 bits divided by 2^24 give 0 up to just below 1, and a float holds each such
        // value exactly.
        values[static_cast<std::size_t>(j) * lattice + i] =
            static_cast<float>(hash3(seed, static_cast<std::uint32_t>(octave),
                                     static_cast<std::uint32_t>(j * lattice + i)) >> 8) /
            16777216.0f;
      }
    }
    const float step = 1.0f / static_cast<float>(cell);
    for (int y = 0; y < kSize; ++y) {
      const int j0 = y / cell;
      // The last lattice row blends into the first, which is what makes the texture tile; i1 does
      // the same for columns.
      const int j1 = (j0 + 1) % lattice;
      const float ty = smooth(static_cast<float>(y % cell) * step);
      const float* r0 = &values[static_cast<std::size_t>(j0) * lattice];
      const float* r1 = &values[static_cast<std::size_t>(j1) * lattice];
      float* row = &h[static_cast<std::size_t>(y) * kSize];
      for (int x = 0; x < kSize; ++x) {
        const int i0 = x / cell;
        const int i1 = (i0 + 1) % lattice;
        const float tx = smooth(static_cast<float>(x % cell) * step);
        const float top = r0[i0] + (r0[i1] - r0[i0]) * tx;
        const float bottom = r1[i0] + (r1[i1] - r1[i0]) * tx;
        row[x] += amplitude * (top + (bottom - top) * ty);
      }
    }
    // The sum of the weights, so that dividing by it below brings the heights back to 0..1.
    total += amplitude;
    amplitude *= 0.55f;
  }
  // Summed noise crowds round the middle, so it is spread by 2.4 and cut: 0.6 becomes 0.74, while
  // 0.25 would become -0.1 and ends as 0.
  for (auto& v : h) v = std::clamp((v / total - 0.5f) * 2.4f + 0.5f, 0.0f, 1.0f);
  return h;
}

struct Rgb {
  float r, g, b;
};

Rgb lerp(Rgb a, Rgb b, float t) { return {a.r + (b.r - a.r) * t, a.g + (b.g - a.g) * t, a.b + (b.b - a.b) * t}; }

// Water, sand, grass, forest, rock and snow by height.
Rgb ground(float h) {
  struct Stop {
    float at;
    Rgb colour;
  };
  // The heights must rise strictly: the search takes the first stop not below h and divides by the
  // gap to the one before.
  static constexpr std::array<Stop, 8> stops{{{0.00f, {12, 30, 70}},
                                              {0.40f, {38, 96, 140}},
                                              {0.44f, {196, 182, 132}},
                                              {0.48f, {92, 142, 58}},
                                              {0.62f, {46, 92, 40}},
                                              {0.74f, {112, 102, 92}},
                                              {0.86f, {150, 144, 138}},
                                              {0.93f, {244, 246, 250}}}};
  if (h <= stops.front().at) return stops.front().colour;
  for (std::size_t i = 1; i < stops.size(); ++i) {
    if (h <= stops[i].at) {
      // 0.46 is halfway between 0.44 and 0.48, so {196, 182, 132} and {92, 142, 58} give {144,
      // 162, 95}.
      return lerp(stops[i - 1].colour, stops[i].colour, (h - stops[i - 1].at) / (stops[i].at - stops[i - 1].at));
    }
  }
  return stops.back().colour;
}

std::uint32_t pack(float r, float g, float b) {
  // Clamped before rounding, so the largest value is 255.5, which is cut to 255 and cannot spill
  // into the next channel.
  auto c = [](float v) { return static_cast<std::uint32_t>(std::clamp(v, 0.0f, 255.0f) + 0.5f); };
  return (c(r) << 16) | (c(g) << 8) | c(b);
}

// Shaded by a light from the top left, with a fine grain as a photograph has.
std::vector<std::uint32_t> landscape(std::uint32_t seed) {
  const auto h = heights(seed);
  std::vector<std::uint32_t> out(h.size());
  const float lx = -0.5f;
  const float ly = -0.5f;
  const float lz = 0.7071f;
  for (int y = 0; y < kSize; ++y) {
    for (int x = 0; x < kSize; ++x) {
      const auto at = [&](int xx, int yy) { return h[static_cast<std::size_t>(yy & kMask) * kSize + (xx & kMask)]; };
      const float v = at(x, y);
      // Slopes below 0.42 count a quarter, so water looks nearly flat.
      const float water = v < 0.42f ? 0.25f : 1.0f;
      const float dx = (at(x + 1, y) - at(x - 1, y)) * 40.0f * water;
      const float dy = (at(x, y + 1) - at(x, y - 1)) * 40.0f * water;
      // The surface normal is (-dx, -dy, 1) brought to length 1. Flat ground gets light 0.7071 and
      // so a shade of about 0.95.
      const float norm = 1.0f / std::sqrt(dx * dx + dy * dy + 1.0f);
      const float light = std::max(0.0f, (-dx * lx - dy * ly + lz) * norm);
      const float shade = 0.35f + 0.85f * light;
      const std::uint32_t grain = hash3(seed ^ 0xA511E9B3u, static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y));
      // Four bits of the hash for each channel give -7.5 to 7.5, which leaves the mean brightness
      // as it was.
      const auto jitter = [&](int shift) { return static_cast<float>((grain >> shift) & 0x0F) - 7.5f; };
      const Rgb c = ground(v);
      out[static_cast<std::size_t>(y) * kSize + x] =
          pack(c.r * shade + jitter(0), c.g * shade + jitter(4), c.b * shade + jitter(8));
    }
  }
  return out;
}

struct Ball {
  float radius;  // of the picture's height
  float wx, wy;  // radians per frame
  float px, py;  // phases
  Rgb colour;
};

constexpr std::array<Ball, 6> kBalls{{{0.085f, 0.0210f, 0.0170f, 0.0f, 1.3f, {230, 60, 50}},
                                      {0.060f, 0.0130f, 0.0290f, 2.1f, 0.4f, {250, 200, 40}},
                                      {0.045f, 0.0340f, 0.0110f, 4.0f, 2.7f, {60, 120, 240}},
                                      {0.070f, 0.0090f, 0.0230f, 1.0f, 5.1f, {240, 240, 240}},
                                      {0.040f, 0.0270f, 0.0310f, 3.3f, 3.9f, {170, 70, 220}},
                                      {0.055f, 0.0160f, 0.0075f, 5.5f, 0.9f, {40, 200, 140}}}};

// The frame's pan: steady to the right, a slow sway up and down.
std::pair<int, int> panOffset(std::uint32_t frame) {
  // Three columns a frame. The product may overflow: 2^32 is a multiple of the texture size, so
  // the pan goes on without a jump.
  const int ox = static_cast<int>((frame * 3u) & kMask);
  // Sways between rows 440 and 760, before wrapping, about once in 598 frames.
  const int oy = static_cast<int>(std::lround(600.0 + 160.0 * std::sin(static_cast<double>(frame) * 0.0105))) & kMask;
  return {ox, oy};
}

}  // namespace

GameScene::GameScene(std::uint32_t seed) : texture_(landscape(seed)) {}

void GameScene::panned(std::uint32_t frame, int width, int height, std::span<std::uint32_t> out) const {
  const auto [ox, oy] = panOffset(frame);
  for (int y = 0; y < height; ++y) {
    const std::uint32_t* src = &texture_[static_cast<std::size_t>((oy + y) & kMask) * kSize];
    std::uint32_t* dst = &out[static_cast<std::size_t>(y) * width];
    for (int x = 0; x < width;) {
      const int from = (ox + x) & kMask;
      // A run ends at the texture's right edge and the next starts at column 0, so a picture wider
      // than the texture works too.
      const int run = std::min(width - x, kSize - from);
      std::copy_n(src + from, run, dst + x);
      x += run;
    }
  }
}

namespace {

void paintBalls(std::uint32_t frame, int width, int height, std::span<std::uint32_t> out) {
  const float w = static_cast<float>(width);
  const float h = static_cast<float>(height);
  const float n = static_cast<float>(frame);
  for (const auto& ball : kBalls) {
    const float r = ball.radius * h;
    // The swing leaves 2 pixels to the edge. At 640 by 360 the first ball has a radius of 30.6 and
    // its centre stays between 32.6 and 607.4.
    const float cx = w * 0.5f + (w * 0.5f - r - 2.0f) * std::sin(n * ball.wx + ball.px);
    const float cy = h * 0.5f + (h * 0.5f - r - 2.0f) * std::sin(n * ball.wy + ball.py);
    const int x0 = std::max(0, static_cast<int>(cx - r));
    const int x1 = std::min(width - 1, static_cast<int>(cx + r) + 1);
    const int y0 = std::max(0, static_cast<int>(cy - r));
    const int y1 = std::min(height - 1, static_cast<int>(cy + r) + 1);
    for (int y = y0; y <= y1; ++y) {
      for (int x = x0; x <= x1; ++x) {
        const float dx = (static_cast<float>(x) - cx) / r;
        const float dy = (static_cast<float>(y) - cy) / r;
        const float d2 = dx * dx + dy * dy;
        if (d2 > 1.0f) continue;
        std::uint32_t& p = out[static_cast<std::size_t>(y) * width + x];
        // Distances are squared and in radii, so the dark rim begins at about 0.94 of the radius.
        if (d2 > 0.88f) {
          p = 0x00101010;
          continue;
        }
        const float hx = dx + 0.35f;
        const float hy = dy + 0.35f;
        // The highlight sits up and to the left of the centre and fades out half a radius from its
        // own middle.
        const float spot = std::max(0.0f, 1.0f - (hx * hx + hy * hy) * 4.0f);
        const float body = 0.45f + 0.55f * (1.0f - d2);
        const float glow = spot * spot * 180.0f;
        p = pack(ball.colour.r * body + glow, ball.colour.g * body + glow, ball.colour.b * body + glow);
      }
    }
  }
}

}  // namespace

void GameScene::paint(std::uint32_t frame, int width, int height, std::span<std::uint32_t> out) const {
  // An empty size or a short buffer leaves `out` untouched. Rows are packed at `width`, and a
  // longer buffer keeps its tail.
  if (width <= 0 || height <= 0 || out.size() < static_cast<std::size_t>(width) * height) return;
  panned(frame, width, height, out);
  paintBalls(frame, width, height, out);
  stampFrameMark(frame, out, width, height);
}

void GameScene::paintStill(int width, int height, std::span<std::uint32_t> out) const {
  if (width <= 0 || height <= 0 || out.size() < static_cast<std::size_t>(width) * height) return;
  panned(0, width, height, out);
  paintBalls(0, width, height, out);
}

namespace {

// The four hex digits of the number and 5, joined by exclusive or. 1234 is 0x4D2 and gives 14. The
// 5 makes an all-black mark fail, since number 0 calls for check 5.
std::uint32_t markCheck(std::uint32_t n) { return (n ^ (n >> 4) ^ (n >> 8) ^ (n >> 12) ^ 0x5u) & 0xFu; }

std::uint32_t markBits(std::uint32_t frame) {
  const std::uint32_t n = frame & 0xFFFFu;
  return n | (markCheck(n) << 16);
}

}  // namespace

void stampFrameMark(std::uint32_t frame, std::span<std::uint32_t> out, int width, int height) {
  const std::uint32_t bits = markBits(frame);
  // A black border keeps the landscape from bleeding into the outer cells.
  const int left = kMarkLeft - 4;
  const int top = kMarkTop - 4;
  // A picture too small for the mark gets only the part that fits.
  const int right = std::min(width, kMarkLeft + kMarkBits * kMarkCell + 4);
  const int bottom = std::min(height, kMarkTop + kMarkCell + 4);
  for (int y = std::max(top, 0); y < bottom; ++y) {
    for (int x = std::max(left, 0); x < right; ++x) {
      const int cell = (x - kMarkLeft) / kMarkCell;
      // The division rounds towards zero, so border columns left of the mark can give cell 0 and
      // need the test on x. `inside` also comes before the shift, which keeps the cell in range.
      const bool inside = x >= kMarkLeft && y >= kMarkTop && y < kMarkTop + kMarkCell && cell < kMarkBits;
      out[static_cast<std::size_t>(y) * width + x] = inside && ((bits >> cell) & 1u) ? 0x00FFFFFF : 0x00000000;
    }
  }
}

std::optional<std::uint32_t> readFrameMark(const std::function<int(int x, int y)>& luma, double scale) {
  std::uint32_t bits = 0;
  for (int cell = 0; cell < kMarkBits; ++cell) {
    const double cx = (kMarkLeft + cell * kMarkCell + kMarkCell / 2.0) * scale;
    const double cy = (kMarkTop + kMarkCell / 2.0) * scale;
    // Nine points within the middle of the cell, away from edges that scaling has blurred. At
    // least 1, as the loops step by it and would not end with 0.
    const int reach = std::max(1, static_cast<int>(kMarkCell * scale / 6));
    int sum = 0;
    int count = 0;
    for (int dy = -reach; dy <= reach; dy += reach) {
      for (int dx = -reach; dx <= reach; dx += reach) {
        // The position is not checked against any size, so `luma` must accept the points round the
        // mark.
        sum += luma(static_cast<int>(cx) + dx, static_cast<int>(cy) + dy);
        ++count;
      }
    }
    const int mean = sum / count;
    // Cells are black or white; anything in between is not our mark.
    if (mean > 80 && mean < 176) return std::nullopt;
    if (mean >= 176) bits |= 1u << cell;
  }
  const std::uint32_t n = bits & 0xFFFFu;
  if ((bits >> 16) != markCheck(n)) return std::nullopt;
  return n;
}

}  // namespace orvel::media::x11::testwin

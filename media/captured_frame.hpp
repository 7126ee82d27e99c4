#pragma once

// One captured picture. Pictures here live in memory as BGRA rows (there is no GPU), shared by
// counted reference between the capture, the scaler and the encoders, like a texture would be.

#include <cstdint>
#include <memory>
#include <span>

namespace orvel::media {

// The picture memory: its own size stays fixed for a capture, whatever the content size. The
// bytes are a heap buffer or a shared-memory segment that the X server writes into; `storage`
// keeps them alive for as long as anyone holds the texture.
struct BgraTexture {
  std::uint32_t width{};
  std::uint32_t height{};
  std::uint32_t stride{};             // bytes per row, at least 4 × width
  std::span<std::uint8_t> pixels;     // B, G, R, A per pixel; stride × height bytes
  std::shared_ptr<void> storage;

  // A zeroed heap texture.
  static std::shared_ptr<BgraTexture> make(std::uint32_t width, std::uint32_t height);
};

struct CapturedFrame {
  std::shared_ptr<const BgraTexture> texture;  // may be absent
  std::int64_t time{};                         // 100 ns units of systemTime100ns
  std::uint32_t width{};                       // content size
  std::uint32_t height{};
};

// The monotonic clock in 100 ns units: the clock of every picture time in the helper.
std::int64_t systemTime100ns();

// A picture time as an encoded unit's capture time (the same clock in microseconds).
constexpr std::int64_t captureUs(std::int64_t time100ns) {
  return time100ns / 10;
}

}  // namespace orvel::media

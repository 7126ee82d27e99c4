#pragma once

// One captured picture. Pictures here live in memory as BGRA rows (there is no GPU), shared by
// counted reference between the capture, the scaler and the encoders, like a texture would be.

#include <cstdint>
#include <memory>
#include <vector>

namespace orvel::client {

// The picture memory: its own size stays fixed for a capture, whatever the content size.
struct BgraTexture {
  std::uint32_t width{};
  std::uint32_t height{};
  std::uint32_t stride{};            // bytes per row, at least 4 × width
  std::vector<std::uint8_t> pixels;  // B, G, R, A per pixel

  static std::shared_ptr<BgraTexture> make(std::uint32_t width, std::uint32_t height);
};

struct CapturedFrame {
  std::shared_ptr<const BgraTexture> texture;  // may be absent
  std::int64_t time{};                         // 100 ns units of system_time_100ns
  std::uint32_t width{};                       // content size
  std::uint32_t height{};
};

// The monotonic clock in 100 ns units: the clock of every picture time in the helper.
std::int64_t system_time_100ns();

}  // namespace orvel::client

#pragma once

// Frame-rate adaptation: the ladder the live session steps down under strain and back up when
// calm, and the picture-height ceilings.

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace orvel::media {

enum class Ceiling : std::uint8_t { native = 0, p1440 = 1, p1080 = 2, p720 = 3 };

std::string_view ceilingLabel(Ceiling ceiling);
// The height limit in lines; none for Native.
std::optional<std::uint32_t> ceilingLimit(Ceiling ceiling);
// From the stream quality's maximum height.
Ceiling ceilingForMaxHeight(std::optional<std::int64_t> max_height);

struct Rung {
  std::uint32_t fps{};
  Ceiling ceiling{};
  bool operator==(const Rung&) const = default;
};

struct FpsLadder {
  std::vector<Rung> rungs;
  std::size_t index = 0;
  std::uint32_t ticks = 0;
  std::uint32_t since_change = 3;
  std::uint32_t strained_count = 0;
  std::uint32_t calm_count = 0;
  std::uint32_t hold = 30;
  bool stepped_back = false;
  std::uint32_t step_back_tick = 0;
};

inline constexpr std::uint32_t kMaxHold = 480;

// False only when ORVEL_NO_ADAPT, trimmed, is "1".
bool adaptEnabled();
FpsLadder createFpsLadder(std::uint32_t fps, Ceiling ceiling);
// The new rung when the ladder changed rung on this tick.
std::optional<Rung> ladderTick(FpsLadder& ladder, bool strained);
std::pair<std::uint32_t, std::uint32_t> fitToCeiling(std::uint32_t width, std::uint32_t height,
                                                       Ceiling ceiling);

}  // namespace orvel::media

/*
 * Chooses a stream's frame rate under load and its picture size under a height limit.
 * createFpsLadder lists the rates from best down; ladderTick then takes one strained-or-calm
 * reading per tick and moves at most one rung, down after five counted strained ticks in a row, up
 * after `hold` calm ones. All its state is in the FpsLadder the caller keeps.
 */
#include "media/adapt.hpp"

#include <algorithm>
#include <limits>

#include "base/env_switch.hpp"

namespace orvel::media {

std::string_view ceilingLabel(Ceiling ceiling) {
  switch (ceiling) {
    case Ceiling::native:
      return "Native";
    case Ceiling::p1440:
      return "1440p";
    case Ceiling::p1080:
      return "1080p";
    case Ceiling::p720:
      return "720p";
  }
  return "Native";
}

std::optional<std::uint32_t> ceilingLimit(Ceiling ceiling) {
  switch (ceiling) {
    case Ceiling::native:
      return std::nullopt;
    case Ceiling::p1440:
      return 1440;
    case Ceiling::p1080:
      return 1080;
    case Ceiling::p720:
      return 720;
  }
  return std::nullopt;
}

// Heights between two ceilings take the lower one, so 1200 gives p1080, but everything under 1080
// gives p720, even 480.
Ceiling ceilingForMaxHeight(std::optional<std::int64_t> max_height) {
  if (!max_height) return Ceiling::native;
  if (*max_height >= 1440) return Ceiling::p1440;
  if (*max_height >= 1080) return Ceiling::p1080;
  return Ceiling::p720;
}

bool adaptEnabled() {
  return !base::envSwitchTrimmed("ORVEL_NO_ADAPT");
}

FpsLadder createFpsLadder(std::uint32_t fps, Ceiling ceiling) {
  FpsLadder ladder;
  ladder.rungs.push_back({fps, ceiling});
  // 60 fps gives the rungs 60 and 30; at 30 or below there is one rung and ladderTick never
  // changes it.
  if (fps > 30) ladder.rungs.push_back({30, ceiling});
  return ladder;
}

std::optional<Rung> ladderTick(FpsLadder& l, bool strained) {
  l.ticks += 1;  // unsigned: wraps
  if (l.since_change < std::numeric_limits<std::uint32_t>::max()) l.since_change += 1;
  auto changeTo = [&](std::size_t index) {
    l.index = index;
    l.since_change = 0;
    l.strained_count = 0;
    l.calm_count = 0;
    return l.rungs[index];
  };
  if (strained) {
    l.calm_count = 0;
    // A new ladder starts at 3, so its first tick counts. After a change ticks 1 to 3 are left
    // out, and under constant strain the fifth counted one is tick 8.
    if (l.since_change > 3) l.strained_count += 1;
    if (l.strained_count >= 5 && l.index + 1 < l.rungs.size()) {
      if (l.stepped_back) {
        const std::uint32_t since = l.ticks >= l.step_back_tick ? l.ticks - l.step_back_tick : 0;
        // Strain within 60 ticks of the last step up doubles the calm needed for the next: 30, 60,
        // 120, 240, then 480 at most.
        if (since <= 60) l.hold = std::min(2 * l.hold, kMaxHold);
      }
      return changeTo(l.index + 1);
    }
    return std::nullopt;
  }
  l.strained_count = 0;
  l.calm_count += 1;
  if (l.calm_count >= l.hold && l.index != 0) {
    l.stepped_back = true;
    l.step_back_tick = l.ticks;
    return changeTo(l.index - 1);
  }
  return std::nullopt;
}

std::pair<std::uint32_t, std::uint32_t> fitToCeiling(std::uint32_t width, std::uint32_t height,
                                                       Ceiling ceiling) {
  if (const auto limit = ceilingLimit(ceiling); limit && height > *limit) {
    // Keeps the aspect ratio: 2560x1440 under 1080 becomes 2560 * 1080 / 1440 = 1920 wide. The
    // product is 64-bit so that it cannot overflow.
    width = static_cast<std::uint32_t>(std::uint64_t{width} * *limit / height);
    height = *limit;
  }
  auto even = [](std::uint32_t side) { return std::max<std::uint32_t>(side & ~1u, 2); };
  return {even(width), even(height)};
}

}  // namespace orvel::media

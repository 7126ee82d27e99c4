#pragma once

// Names why a stream falls short of its frame rate, once the same cause has held for several
// intervals in a row, and learns the encode-time baseline the live session judges strain by.

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace orvel::media {

struct RateWindow {
  float captured{};
  float encoded{};
  float sent{};
  float delay_ms{};
  float encode_ms{};
};

enum class StarveCause : std::uint32_t {
  gpu = 0,
  upload = 1,
  steady = 2,
  still = 3,
  no_picture = 4
};

std::string_view starveCauseName(StarveCause cause);

struct StarveReport {
  StarveCause cause{};
  std::uint32_t number{};
  bool operator==(const StarveReport&) const = default;
};

struct StarveState {
  std::vector<float> samples;
  bool baseline_known = false;
  float baseline_ms = 0;
  float captured_total = 0;
  std::optional<StarveReport> last;
  std::optional<StarveReport> reported;
  std::uint32_t streak = 0;
  std::uint32_t clean_count = 0;
};

// A newly reported cause with its number, or nothing.
std::optional<StarveReport> classifyStarve(StarveState& state, const RateWindow& window,
                                            std::uint32_t fps, bool upload_check);

}  // namespace orvel::media

#pragma once

// The sync-mark test on the watching side: the flash seen in a picture and the click heard in a
// block of sound are paired when they lie within a second, and the sound's lag behind the
// picture is logged.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>

#include "media/decode_thread.hpp"
#include "helper/watch/watch_types.hpp"

namespace orvel::helper::watch {

inline constexpr const char* kSyncMarksVariable = "ORVEL_DEV_STREAM_SYNC_MARKS";

// On only when the variable is exactly "1".
bool syncMarksWanted(const char* value);

struct SyncMarkReport {
  std::int64_t audioAfterVideoMs = 0;
  std::uint32_t ringMs = 0;
  bool operator==(const SyncMarkReport&) const = default;
};

class SyncMarkMatcher {
 public:
  // Each pairs with the other kind's pending mark, or waits as the pending one of its kind.
  std::optional<SyncMarkReport> videoMark(Instant at);
  std::optional<SyncMarkReport> audioMark(Instant at, std::uint32_t ringMs);
  std::uint64_t marks() const;

 private:
  void report(const std::optional<SyncMarkReport>& report);

  mutable std::mutex marksMutex_;
  std::optional<std::pair<Instant, std::uint32_t>> audio_;
  std::optional<Instant> video_;
  mutable std::mutex countMutex_;
  std::uint64_t count_ = 0;
};

// Mean luma (or RGBA brightness) of an 8 × 8 grid of points, 0..255.
std::uint32_t pictureBrightness(const media::DecodedFrame& picture);

// The largest absolute sample; -32768 counts as 32767.
std::int32_t blockPeak(const std::int16_t* samples, std::size_t count);

}  // namespace orvel::helper::watch

/*
 * Reduces live events and stream lines to the plain values a session acts on: the end an event
 * brings, a line's tag for the log, and a quality request as unsigned limits or as text. Nothing
 * here holds state.
 */
#include "helper/live/live_event.hpp"

#include <algorithm>
#include <limits>

#include "helper/live/stream_state.hpp"
#include "proto/wire.hpp"

namespace orvel::helper::live {

std::optional<LiveEnd> endReasonOf(const LiveEvent& event) {
  if (const auto* line = std::get_if<proto::ToLive>(&event)) {
    if (std::holds_alternative<proto::ToLiveStop>(*line)) return LiveEnd{"stop", false};
    return std::nullopt;
  }
  if (std::holds_alternative<shell::InputEnded>(event)) return LiveEnd{"stop", false};
  if (std::holds_alternative<shell::AppGone>(event)) return LiveEnd{"stop", true};
  if (std::holds_alternative<SourceEnded>(event)) return LiveEnd{"source_ended", false};
  if (std::holds_alternative<EncoderStopped>(event)) return failedEnd("the video encoder stopped");
  // CodecSwitched and GameAudioResult fall through to here and let the stream go on.
  return std::nullopt;
}

std::string_view lineKind(const proto::ToLive& line) {
  return std::visit(
      [](const auto& kind) -> std::string_view {
        using K = std::decay_t<decltype(kind)>;
        if constexpr (proto::UnionKind<K>) {
          return K::kTag;
        } else {
          return kind.tag;
        }
      },
      line);
}

namespace {
// Clamps instead of wrapping: -1 gives 0, not 4294967295, and anything above that maximum becomes
// it.
std::uint32_t u32(std::int64_t value) {
  return static_cast<std::uint32_t>(
      std::clamp<std::int64_t>(value, 0, std::numeric_limits<std::uint32_t>::max()));
}
}  // namespace

LiveQuality liveQualityOf(const proto::StreamQuality& quality) {
  LiveQuality q;
  // A line without maxHeight leaves LiveQuality's own default in place.
  if (quality.maxHeight) q.maxHeight = u32(*quality.maxHeight);
  q.fps = u32(quality.fps);
  q.maxKbps = u32(quality.maxKbps);
  return q;
}

std::string qualityText(const proto::StreamQuality& quality) {
  return proto::toString(quality);
}

}  // namespace orvel::helper::live

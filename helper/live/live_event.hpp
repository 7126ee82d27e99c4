#pragma once

// The live session's one input channel: the app's lines, the end of its input, its departure, and
// what the pipeline and the game-audio tasks report. And the end of a stream: its reason and
// whether the app is gone.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "helper/live/game_audio_feed.hpp"
#include "helper/shell/session_queues.hpp"
#include "proto/helper_lines.hpp"

namespace orvel::helper::live {

inline constexpr std::string_view kLiveTarget = "orvel_stream::live";

// How a live stream ended: the reason of the final state line, and whether the app is gone.
struct LiveEnd {
  std::string reason;
  bool appGone = false;
  friend bool operator==(const LiveEnd&, const LiveEnd&) = default;
};

inline constexpr std::string_view kFailedPrefix = "failed: ";
inline LiveEnd failedEnd(std::string_view text, bool appGone = false) {
  return {std::string(kFailedPrefix) + std::string(text), appGone};
}

// The captured window or screen went away.
struct SourceEnded {};
// The encoder's output ended.
struct EncoderStopped {};
// The access units' codec no longer matches the published track's.
struct CodecSwitched {};
// The game-audio start task's result: the running game audio, or why it did not start.
struct GameAudioResult {
  std::variant<std::shared_ptr<GameAudio>, std::string> outcome;
};

using LiveEvent = std::variant<proto::ToLive, shell::InputEnded, shell::AppGone, SourceEnded,
                               EncoderStopped, CodecSwitched, GameAudioResult>;

inline LiveEvent liveEventOf(shell::LiveInput input) {
  return std::visit([](auto&& kind) -> LiveEvent { return LiveEvent{std::move(kind)}; },
                    std::move(input));
}

// The end an event brings, if any: stop and the end of input give "stop", the app's departure
// "stop" with the app gone, the source's end "source_ended", the encoder's end a failure.
std::optional<LiveEnd> endReasonOf(const LiveEvent& event);

// The tag of a line: "start", "quality", ..., or the unknown tag it kept.
std::string_view lineKind(const proto::ToLive& line);

}  // namespace orvel::helper::live

#pragma once

// The game-audio track of a live stream: switched on and off by the session, started and stopped
// by tasks on the session's runtime, published as the audio track "game-audio". No failure of it
// ends the stream: the video goes on without sound.

#include <chrono>
#include <memory>
#include <string>
#include <variant>

#include "helper/live/stream_state.hpp"

namespace orvel::helper::live {

inline constexpr std::chrono::seconds kGameAudioPublishLimit{10};
inline constexpr std::chrono::seconds kGameAudioStopLimit{3};

// The feed for the stream's source: the sync-marks click, everything but the app for a screen,
// else the source's own process tree.
GameAudioFeed gameAudioFeedFor(const StreamState& state);

// The app's switch (or the start line's, right after the first publish).
void setGameAudio(StreamState& state, bool on);
// The start task's result has arrived.
void onGameAudioStarted(StreamState& state, GameAudioResult result);

// The start task: opens the feed, publishes the track within `limit` and sends its one result.
void publishGameAudio(const GameAudioFeed& feed, std::shared_ptr<rtc::Room> room,
                      base::Sender<LiveEvent> events, std::chrono::milliseconds limit,
                      shell::SessionRuntime& runtime, std::stop_token stop);
// The stop task: unpublishes within `limit`, then stops the feed whatever came of it.
void unpublishGameAudio(std::shared_ptr<GameAudio> audio, std::shared_ptr<rtc::Room> room,
                        std::chrono::milliseconds limit, shell::SessionRuntime& runtime);

// Runs `work` on a blocking thread of the runtime and waits for it at most `limit`; false when
// it was not done by then (it goes on by itself).
bool runBlockingFor(shell::SessionRuntime& runtime, std::function<void()> work,
                    std::chrono::milliseconds limit);

}  // namespace orvel::helper::live

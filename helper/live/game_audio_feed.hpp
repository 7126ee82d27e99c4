#pragma once

// The sound of a live stream's game-audio track: who produces it (the game's processes captured
// from the sound server, or the click of the sync-marks test source), and the feed thread
// "orvel-stream-audio" that turns its 20 ms float chunks into 10 ms 16-bit frames for the room's
// audio source.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/channel.hpp"
#include "base/result.hpp"
#include "media/live_thread.hpp"
#include "media/game_audio.hpp"

namespace orvel::rtc {
class NativeAudioSource;
}

namespace orvel::helper::live {

using media::LiveThread;

inline constexpr std::string_view kAudioTarget = "orvel_stream::live::audio";
// One frame handed to the room: 10 ms of 48 kHz stereo.
inline constexpr std::size_t kFeedBlockSamples = 960;

// Which processes are captured: one process tree, or everything but one.
struct LoopbackTarget {
  enum class Kind { process, allBut };
  Kind kind = Kind::process;
  std::uint32_t pid = 0;
  // "Process(1234)" or "AllBut(1234)".
  std::string debugText() const;
  media::LoopbackMode mode() const;
  bool operator==(const LoopbackTarget&) const = default;
};

// What produces the sound: a capture, or the sync-marks click when `capture` is none.
struct GameAudioFeed {
  std::optional<LoopbackTarget> capture;
  // "Marks", or "Capture(Process(1234))".
  std::string debugText() const;
  bool operator==(const GameAudioFeed&) const = default;
};

// One float sample as 16 bits: a NaN is silence, the rest is clamped to [-1, 1], scaled by 32767
// and cut toward zero.
std::int16_t pcm16(float sample);

// Hands one frame to the room; false when it was refused.
using AudioFrameSink = std::function<bool(std::span<const std::int16_t>)>;

// Converts the chunk into `buffer` and hands it on in whole 10 ms blocks (a 20 ms chunk gives
// two; a shorter rest is dropped). A refused block is logged at debug and the next follows.
void feedGameAudioFrame(const AudioFrameSink& sink, std::span<const float> chunk,
                        std::vector<std::int16_t>& buffer);

// A running producer and its feed thread.
struct GameAudioFeedParts {
  GameAudioFeedParts() = default;
  GameAudioFeedParts(GameAudioFeedParts&&) noexcept = default;
  GameAudioFeedParts& operator=(GameAudioFeedParts&&) noexcept = default;
  // Parts let go without a stop still end their tone; a capture stops with its handle.
  ~GameAudioFeedParts();

  std::unique_ptr<media::GameAudioCapture> capture;  // the capture's producer
  LiveThread tone;                                   // the marks' producer; may not run
  std::shared_ptr<std::atomic<bool>> toneStop;
  LiveThread feed;
};

// Opens the producer and starts the feed into `source`. Blocks while the capture waits for its
// device (up to about 5 s).
base::Result<GameAudioFeedParts> startGameAudioFeed(const GameAudioFeed& feed,
                                                    std::shared_ptr<rtc::NativeAudioSource> source);
// Stops the producer, then waits for the feed at most 1 s.
void stopGameAudioFeed(GameAudioFeedParts& parts);

// A game-audio track that is published and playing.
struct GameAudio {
  GameAudioFeedParts parts;
  std::string trackId;
  std::shared_ptr<rtc::NativeAudioSource> source;
};

}  // namespace orvel::helper::live

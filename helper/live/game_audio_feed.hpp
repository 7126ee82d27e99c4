#pragma once

// The sound of a live stream's game-audio track: who produces it (the game's processes captured
// from the sound server, or the click of the sync-marks test source), and the feed thread
// "orvel-stream-audio" (media/sound_feed.hpp) that turns its 20 ms float chunks into 10 ms 16-bit
// frames for the room's audio source.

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
#include "media/sound_feed.hpp"
#include "media/game_audio.hpp"

namespace orvel::rtc {
class NativeAudioSource;
}

namespace orvel::helper::live {

using media::LiveThread;

using media::kAudioTarget;
using media::kFeedBlockSamples;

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

using media::AudioFrameSink;
using media::feedGameAudioFrame;
using media::pcm16;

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

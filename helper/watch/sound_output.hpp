#pragma once

// The streamer's game sound on the watching side: the thread "orvel-game-snd" takes each block of
// 48 kHz stereo 16-bit sound from the session, fits it to the output's channels and queues it in a
// ring that the output device's callback drains (SDL2 audio, opened on the audio owner thread as
// soon as the game sound is subscribed). Sound plays from the first picture on; the queue is held
// near 25 ms, close behind the picture, by resampling a little faster or slower as the two clocks
// drift apart.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/channel.hpp"
#include "base/result.hpp"
#include "media/sound_ring.hpp"
#include "helper/watch/sound_drift.hpp"
#include "helper/watch/watch_types.hpp"

namespace orvel::helper::watch {

class SyncMarkMatcher;

using SoundBlock = std::vector<std::int16_t>;  // interleaved stereo, 48 kHz

struct SoundStats {
  std::atomic<std::uint64_t> frames{0};
  std::atomic<std::uint64_t> bytes{0};
  std::atomic<std::uint64_t> dropped{0};
  std::atomic<std::uint64_t> underruns{0};
  std::atomic<std::uint64_t> played{0};
  std::atomic<std::uint64_t> outputErrors{0};
  std::atomic<SoundOutputState> state{SoundOutputState::none};
};

inline constexpr std::size_t kRingFrames = 24000;   // 0.5 s
inline constexpr std::size_t kTargetFrames = 1200;  // 25 ms queued ahead of the device
// Past this (a burst after a stall), blocks are dropped until the queue is back in reach: the
// sound stays within 75 ms of where it belongs rather than catching up slowly.
inline constexpr std::size_t kBurstLimitFrames = kTargetFrames + 2400;

// Stereo floats to `channels`: 1 gives (L + R) / 2, 0 and 2 leave the block as it is, more give
// L, R and silence; an odd last sample is dropped.
std::vector<float> mapChannels(const std::vector<float>& stereo, std::uint32_t channels);

// An opened output: the ring's writing side and the channel count; closing it drops the device.
class SoundSink {
 public:
  virtual ~SoundSink() = default;
  virtual media::SoundRing& ring() = 0;
  virtual std::uint32_t channels() const = 0;
};

// Opens the output: the sink, or the failure text ("no output device", ...).
using SoundOpener = std::function<base::Result<std::unique_ptr<SoundSink>>(
    const SoundControl& control, SoundStats& stats)>;

// The default output through SDL2 audio on the audio owner thread: 2 channels first, then the
// device's own count.
SoundOpener sdlSoundOpener();

// One block at a time on its way into the output's ring. An empty block opens the output
// before the sound comes.
class SoundPlayout {
 public:
  SoundPlayout(std::shared_ptr<SoundControl> control, std::shared_ptr<SoundStats> stats,
               std::shared_ptr<SyncMarkMatcher> marks, SoundOpener open);
  ~SoundPlayout();
  void take(const SoundBlock& block);
  // The opened output, if any (tests drain its ring).
  SoundSink* sink() const { return sink_.get(); }
  std::uint64_t refilled() const { return refilled_; }

 private:
  bool ensureOpen();
  void noteMark(const SoundBlock& block, bool discarded);
  void logNow();

  std::shared_ptr<SoundControl> control_;
  std::shared_ptr<SoundStats> stats_;
  std::shared_ptr<SyncMarkMatcher> marks_;
  SoundOpener open_;
  std::unique_ptr<SoundSink> sink_;
  bool givenUp_ = false;
  std::unique_ptr<SoundDrift> drift_;
  std::uint64_t refilled_ = 0;
  std::uint64_t beforePicture_ = 0;
  bool clickHeld_ = false;
  Instant logClock_;
  std::vector<float> floats_;
};

// Body of "orvel-game-snd"; ends when every block sender is gone.
void gameSoundOutput(base::Receiver<SoundBlock> blocks, std::shared_ptr<SoundControl> control,
                     std::shared_ptr<SoundStats> stats, std::shared_ptr<SyncMarkMatcher> marks,
                     SoundOpener open);

}  // namespace orvel::helper::watch

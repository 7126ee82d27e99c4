#pragma once

// The streamer's game sound on the watching side: the thread "orvel-game-snd" takes each block of
// 48 kHz stereo 16-bit sound from the session, fits it to the output's channels and keeps at most
// 100 ms of it queued in a ring that the output device's callback drains (SDL2 audio, opened on
// the audio owner thread the first time sound comes).

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/channel.hpp"
#include "base/result.hpp"
#include "helper/media/sound_ring.hpp"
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

inline constexpr std::size_t kRingFrames = 24000;    // 0.5 s
inline constexpr std::size_t kPrimeFrames = 960;     // 20 ms of silence
inline constexpr std::size_t kQueueLimitFrames = 4800;  // 100 ms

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

// Body of "orvel-game-snd"; ends when every block sender is gone.
void gameSoundOutput(base::Receiver<SoundBlock> blocks, std::shared_ptr<SoundControl> control,
                     std::shared_ptr<SoundStats> stats, std::shared_ptr<SyncMarkMatcher> marks,
                     SoundOpener open);

}  // namespace orvel::helper::watch

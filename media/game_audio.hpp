#pragma once

// The sound of the shared game, from the sound server (PulseAudio): either what one process tree
// plays (its sink inputs, each recorded from its sink's monitor) or everything but one process
// tree (the other sink inputs, mixed). It comes as 20 ms stereo frames at 48000 Hz on a
// continuous timeline, from a thread of its own named "orvel-game-audio".

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "base/channel.hpp"
#include "base/result.hpp"

namespace orvel::media {

inline constexpr std::string_view kGameAudioTarget = "orvel_client::stream::game_audio";

// 0: the process and its descendants; 1: everything but that process tree.
using LoopbackMode = std::uint32_t;
inline constexpr LoopbackMode kLoopbackProcessTree = 0;
inline constexpr LoopbackMode kLoopbackAllButTree = 1;

inline constexpr std::uint32_t kGameAudioRate = 48000;
inline constexpr std::uint32_t kGameAudioFrameLength = 960;  // sample frames: 20 ms
inline constexpr std::uint32_t kGameAudioFrameSamples = 2 * kGameAudioFrameLength;

struct GameAudioFrame {
  std::vector<float> samples;  // 1920 values, left and right interleaved
  std::uint32_t position{};    // of the first sample frame, counting sample frames
  // When the first sample frame was captured, on base::monotonicUs's clock; 0 when unknown.
  std::int64_t capture_us{};
};

struct GameAudioStats {
  std::atomic<std::uint64_t> frames{0};
  std::atomic<std::uint64_t> bytes{0};
  std::atomic<std::uint32_t> level{0};  // peak of the latest packet × 1000
};

// The peak of 2n samples × 1000, cut towards zero; NaN samples are skipped.
std::uint32_t packetLevel(const float* samples, std::uint32_t frames);

// The random start of a timeline, from the wall clock's sub-second nanoseconds.
std::uint32_t timelineStart();

// Cuts packets into frames on the timeline. A packet that lands more than 1920 sample frames
// away from where its clock time says it should be throws the pending samples away and moves
// the timeline there.
class GameAudioTimeline {
 public:
  explicit GameAudioTimeline(std::uint32_t start) : position_(start) {}

  // `samples` holds 2 × `frames` values, or is null for a silent packet. `time100ns` is the
  // packet's time on the monotonic clock.
  std::vector<GameAudioFrame> packet(const float* samples, std::uint32_t frames,
                                     std::uint64_t time100ns);

  std::uint32_t position() const { return position_; }
  std::size_t pendingFrames() const { return pending_.size() / 2; }

 private:
  std::vector<float> pending_;
  std::uint32_t position_;
  std::optional<std::pair<std::uint64_t, std::uint32_t>> anchor_;
};

// Which process a sink input's process id belongs to: the tree of `root` or not.
bool inProcessTree(std::uint32_t pid, std::uint32_t root);

class GameAudioCapture {
 public:
  struct Shared;
  GameAudioCapture(std::shared_ptr<Shared> shared, std::thread worker);
  ~GameAudioCapture();  // stops first
  GameAudioCapture(const GameAudioCapture&) = delete;
  GameAudioCapture& operator=(const GameAudioCapture&) = delete;

  // Stops the thread and waits for it at most a second; a thread that does not end by then is
  // let go with a warning.
  void stop();

 private:
  std::shared_ptr<Shared> shared_;
  std::thread worker_;
};

// Starts the capture; returns once the sound server has answered, within about 5 s.
base::Result<std::unique_ptr<GameAudioCapture>> captureProcessAudio(
    LoopbackMode mode, std::uint32_t pid, base::Sender<GameAudioFrame> frames,
    std::shared_ptr<GameAudioStats> stats);

}  // namespace orvel::media

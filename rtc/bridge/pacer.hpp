#pragma once

// Our pacer in front of the payloader's output: packets leave spread at a multiple of the target
// instead of a whole picture at once, so a keyframe goes out over a few frame times and the path
// never sees a line-rate burst. It only says when each packet may leave; the caller waits.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

namespace orvel::rtc::bridge {

class Pacer {
 public:
  static constexpr double kFactor = 2.5;
  // A keyframe leaves faster: a large one (an interval IDR of an encoder without a sweep of
  // intra blocks is several frames' worth) would otherwise hold the pictures behind it past a
  // frame time or two, which a viewer sees as a freeze.
  static constexpr double kKeyframeFactor = 5;
  static constexpr std::uint64_t kMinRateBps = 300'000;
  // Never more than this behind: a sender that cannot keep up is not queued further.
  static constexpr std::int64_t kMaxLagUs = 500'000;

  explicit Pacer(std::uint64_t target_bps) : target_(target_bps) {}

  // Any thread.
  void setTarget(std::uint64_t bps) { target_.store(bps); }
  std::uint64_t rateBps(bool keyframe = false) const;

  // When a packet of `bytes` may leave, at or after `now_us`; keyframe packets are noted as
  // bursts. One thread (the sending one).
  std::int64_t schedule(std::int64_t now_us, std::size_t bytes, bool keyframe);

  // The keyframe bursts (first and last packet's send time) finished since the last call.
  std::vector<std::pair<std::int64_t, std::int64_t>> takeBursts();

 private:
  std::atomic<std::uint64_t> target_;
  std::int64_t next_ = 0;
  bool inBurst_ = false;
  std::int64_t burstFrom_ = 0;
  std::int64_t burstTo_ = 0;
  std::mutex mutex_;
  std::vector<std::pair<std::int64_t, std::int64_t>> bursts_;
};

}  // namespace orvel::rtc::bridge

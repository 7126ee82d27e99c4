/*
 * Gives each packet a send time by moving next_ forward by the time the packet takes at the
 * current rate. Only bursts_ and the target are shared between threads.
 */
#include "rtc/bridge/pacer.hpp"

#include <algorithm>

namespace orvel::rtc::bridge {

std::uint64_t Pacer::rateBps(bool keyframe) const {
  const double factor = keyframe ? kKeyframeFactor : kFactor;
  return std::max(kMinRateBps,
                  static_cast<std::uint64_t>(factor * static_cast<double>(target_.load())));
}

std::int64_t Pacer::schedule(std::int64_t now_us, std::size_t bytes, bool keyframe) {
  next_ = std::max(next_, now_us);
  if (next_ - now_us > kMaxLagUs) next_ = now_us + kMaxLagUs;
  const std::int64_t at = next_;
  // At a 1 Mbit/s target, 1250 bytes take 4000 us, or 2000 us in a keyframe.
  next_ = at + static_cast<std::int64_t>(static_cast<double>(bytes) * 8e6 /
                                         static_cast<double>(rateBps(keyframe)));
  if (keyframe) {
    if (!inBurst_) burstFrom_ = at;
    inBurst_ = true;
    burstTo_ = at;
  } else if (inBurst_) {
    inBurst_ = false;
    std::lock_guard lock(mutex_);
    bursts_.emplace_back(burstFrom_, burstTo_);
  }
  return at;
}

std::vector<std::pair<std::int64_t, std::int64_t>> Pacer::takeBursts() {
  std::lock_guard lock(mutex_);
  return std::exchange(bursts_, {});
}

}  // namespace orvel::rtc::bridge

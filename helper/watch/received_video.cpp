/*
 * Carries encoded video units from the track to the decoder's channel. receiveVideo polls the
 * track and hands each unit to UnitGate, which counts it and decides whether it is passed on,
 * dropped, or dropped with a keyframe request. FrameInterval feeds the gate's estimate of the
 * frame spacing. The shared statistics are updated with relaxed atomics, as they are plain figures
 * that order no other data.
 */
#include "helper/watch/received_video.hpp"

#include <algorithm>

#include "base/log.hpp"

namespace orvel::helper::watch {

std::optional<std::chrono::microseconds> FrameInterval::add(std::uint32_t ts) {
  if (previous_) {
    // Unsigned subtraction stays right when the RTP clock wraps: from 4294966296 to 2000 is 3000
    // ticks.
    const std::uint32_t delta = ts - *previous_;
    // A repeated time gives 0 and a backward one a huge number; neither enters the ring, but the
    // time still becomes the next base.
    if (delta >= 1 && delta <= 900000) {
      ring_[next_] = delta;
      next_ = (next_ + 1) % ring_.size();
      size_ = std::min(size_ + 1, ring_.size());
    }
  }
  previous_ = ts;
  if (size_ == 0) return std::nullopt;
  // Sorts a copy, since the ring's order decides which step is replaced next. An even count takes
  // the upper middle. A median of 3000 ticks gives 33333 µs, and the 64-bit type keeps the product
  // from overflowing.
  std::array<std::uint32_t, 9> sorted{};
  std::copy_n(ring_.begin(), size_, sorted.begin());
  std::sort(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(size_));
  const std::uint64_t m = sorted[size_ / 2];
  return std::chrono::microseconds(m * 1'000'000 / 90'000);
}

UnitGate::Outcome UnitGate::take(const rtc::RemoteVideoUnit& unit, Instant now) {
  Outcome out;
  stats_->bytes.fetch_add(unit.size(), std::memory_order_relaxed);
  stats_->units.fetch_add(1, std::memory_order_relaxed);
  const bool key = unit.keyframe;
  // Per unit, for benchmarks that weigh keyframes against the rest.
  if (base::logEnabled(base::LogLevel::debug, kWatchTarget)) {
    base::logEvent(base::LogLevel::debug, kWatchTarget, "watch: unit",
                   {{"bytes", unit.size()},
                    {"key", key},
                    {"after_gap", unit.after_gap},
                    {"received_us", static_cast<long long>(unit.received_us)}});
  }
  if (first_) {
    first_ = false;
    base::logEvent(base::LogLevel::info, kWatchTarget, "watch: first access unit",
                   {{"codec", static_cast<int>(unit.codec)},
                    {"width", unit.width},
                    {"height", unit.height},
                    {"key", key}});
  }
  if (auto interval = interval_.add(unit.rtp_timestamp)) {
    stats_->frameIntervalUs.store(static_cast<std::uint64_t>(interval->count()), std::memory_order_relaxed);
  }
  // The first unit after a gap only starts the clock. With units at 0, 0.5 and 1.1 s, the keyframe
  // is asked for at 1.1 s and the clock starts again.
  if (unit.after_gap) {
    if (!gapSince_) {
      gapSince_ = now;
    } else if (now - *gapSince_ >= std::chrono::seconds(1)) {
      gapSince_ = now;
      out.askKeyframe = true;
    }
    stats_->afterGap.fetch_add(1, std::memory_order_relaxed);
    return out;
  }
  gapSince_.reset();
  if (unit.codec != base::EncodedVideoCodec::H264 && unit.codec != base::EncodedVideoCodec::AV1) {
    // Said once a watch; the no-picture stages then end it with their own reason.
    if (unit.codec == base::EncodedVideoCodec::VP8 && !stats_->unshownCodecNoted.exchange(true)) {
      base::logEvent(base::LogLevel::warn, kWatchTarget, "watch: a VP8 stream cannot be shown here");
    }
    return out;
  }
  media::ReceivedUnit received;
  received.received_at = now;
  // The bytes are copied into a shared buffer, so the decoder does not depend on how long `unit`
  // lives.
  received.data = std::make_shared<const media::Bytes>(unit.view().begin(), unit.view().end());
  received.rtp_timestamp = unit.rtp_timestamp;
  received.av1 = unit.codec == base::EncodedVideoCodec::AV1;
  received.keyframe = key;
  out.unit = std::move(received);
  return out;
}

void receiveVideo(std::stop_token stop, std::shared_ptr<rtc::RemoteVideoTrack> track,
                  base::Sender<media::ReceivedUnit> units, std::shared_ptr<ReceiveStats> stats) {
  UnitGate gate(std::move(stats));
  while (!stop.stop_requested()) {
    // The short wait bounds how long a stop request can go unnoticed while no units arrive.
    auto unit = track->nextUnit(std::chrono::milliseconds(50));
    if (!unit) {
      if (track->ended()) return;
      continue;
    }
    auto outcome = gate.take(*unit, Clock::now());
    if (outcome.askKeyframe) track->requestKeyframe();
    if (outcome.unit && !units.send(std::move(*outcome.unit))) return;
  }
}

}  // namespace orvel::helper::watch

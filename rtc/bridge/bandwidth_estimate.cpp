#include "rtc/bridge/bandwidth_estimate.hpp"

#include <algorithm>
#include <cmath>

namespace orvel::rtc::bridge {
namespace {

constexpr double kHeavyLoss = 0.10;
constexpr double kLightLoss = 0.02;
// Transport feedback counts a repaired packet as lost: a steady low loss that retransmission
// repairs is no reason to stop growing, only more than this holds the target.
constexpr double kHoldLoss = 0.04;
constexpr std::uint64_t kStartBps = 1'000'000;
constexpr double kQueueS = 0.100;  // round trip over the base that means a queue
constexpr double kCalmS = 0.050;
constexpr double kDelayBackoff = 0.85;
constexpr double kGrowth = 1.08;

// Transport feedback.
constexpr std::int64_t kGroupGapUs = 4'000;   // packets sent this close together travel as one
constexpr std::int64_t kGroupSpanUs = 30'000;  // but a group spans no longer
constexpr std::size_t kTrendPoints = 20;    // bursts the delay trend is fitted over
constexpr std::size_t kTrendMinPoints = 8;  // fewer says nothing yet
constexpr double kSmoothing = 0.9;
constexpr double kRisingSlope = 0.03;  // ms of extra delay per ms: a queue building up
// and at least this much queued over the calmest seen: a picture's own size varies its last
// packet's arrival by about a frame time's share at the path's rate, which is no trend
constexpr double kQueuedMs = 15;
constexpr std::size_t kLossWindow = 250;
constexpr std::size_t kLossMinPackets = 20;
constexpr std::int64_t kDecreaseEveryUs = 300'000;  // let a cut take effect before the next
constexpr double kGrowthPerSecond = 0.15;  // near where the path showed congestion
// Until the path first shows congestion, and while well under where it last did, growth is fast.
constexpr double kRampPerSecond = 0.40;
constexpr double kNearCongestion = 0.9;
// A keyframe's burst (and the queue it leaves behind for a while) says nothing about the path.
constexpr std::int64_t kBurstGraceUs = 100'000;
constexpr std::int64_t kRateWindowUs = 500'000;
constexpr double kClockJumpMs = 10'000;

}  // namespace

BandwidthEstimate::BandwidthEstimate(std::uint64_t max_bps)
    : max_(max_bps), target_(clamp(static_cast<double>(std::min(kStartBps, max_bps / 4)))) {}

void BandwidthEstimate::onKeyframeBurst(std::int64_t from_us, std::int64_t to_us) {
  const auto until = to_us + std::max(kBurstGraceUs, 2 * (to_us - from_us));
  bursts_.emplace_back(from_us, until);
  while (bursts_.size() > 16) bursts_.pop_front();
}

bool BandwidthEstimate::inBurst(std::int64_t send_us) const {
  return std::any_of(bursts_.begin(), bursts_.end(), [&](const auto& b) {
    return send_us >= b.first && send_us <= b.second;
  });
}

std::uint64_t BandwidthEstimate::clamp(double bps) const {
  const auto floor = std::min(kFloorBps, max_);
  return std::clamp(static_cast<std::uint64_t>(std::max(bps, 0.0)), floor, max_);
}

std::uint64_t BandwidthEstimate::update(const NetworkReport& report) {
  const double loss = std::clamp(report.loss_fraction, 0.0, 1.0);
  double queue = 0;
  if (report.rtt_s && *report.rtt_s >= 0) {
    base_rtt_ = base_rtt_ ? std::min(*base_rtt_, *report.rtt_s) : *report.rtt_s;
    queue = *report.rtt_s - *base_rtt_;
  }
  double next = static_cast<double>(target_);
  if (loss > kHeavyLoss) {
    next *= 1 - 0.5 * loss;
  } else if (queue > kQueueS) {
    next *= kDelayBackoff;
  } else if (loss < kLightLoss && queue <= kCalmS && !hasTransportFeedback()) {
    // With transport feedback the growth is its call: it sees a queue long before the reports.
    next *= kGrowth;
  }
  target_ = clamp(next);
  return target_;
}

double BandwidthEstimate::recentLoss() const {
  if (recent_.size() < kLossMinPackets) return 0;
  const auto n = std::min(recent_.size(), kLossWindow);
  const auto lost = std::count_if(recent_.end() - static_cast<std::ptrdiff_t>(n), recent_.end(),
                                  [](const auto& p) { return !p.first; });
  return static_cast<double>(lost) / static_cast<double>(n);
}

void BandwidthEstimate::addGroup(const Group& g) {
  lastGroupSendUs_ = g.send_us;
  if (previous_) {
    // Delta of deltas: how much longer this burst took to arrive than to be sent.
    const double d =
        static_cast<double>((g.recv_us - previous_->recv_us) - (g.send_us - previous_->send_us)) /
        1000.0;
    if (std::abs(d) > kClockJumpMs) {
      // No path queues for that long: the far end's clock jumped. Start the trend afresh.
      previous_ = g;
      points_.clear();
      accumulated_ms_ = smoothed_ms_ = lowest_ms_ = 0;
      trend_ = DelayTrend::steady;
      return;
    }
    accumulated_ms_ += d;
    smoothed_ms_ = kSmoothing * smoothed_ms_ + (1 - kSmoothing) * accumulated_ms_;
    lowest_ms_ = std::min(lowest_ms_, smoothed_ms_);
    points_.emplace_back(static_cast<double>(g.recv_us) / 1000.0, smoothed_ms_);
    while (points_.size() > kTrendPoints) points_.pop_front();
  }
  previous_ = g;
  if (points_.size() < kTrendMinPoints) {
    trend_ = DelayTrend::steady;
    return;
  }
  // Least-squares slope of the smoothed delay over arrival time.
  const double n = static_cast<double>(points_.size());
  double mx = 0, my = 0;
  for (const auto& [x, y] : points_) {
    mx += x;
    my += y;
  }
  mx /= n;
  my /= n;
  double num = 0, den = 0;
  for (const auto& [x, y] : points_) {
    num += (x - mx) * (y - my);
    den += (x - mx) * (x - mx);
  }
  const double slope = den > 0 ? num / den : 0;
  if (slope > kRisingSlope && smoothed_ms_ - lowest_ms_ > kQueuedMs) {
    trend_ = DelayTrend::rising;
  } else if (slope < -kRisingSlope) {
    trend_ = DelayTrend::falling;
  } else {
    trend_ = DelayTrend::steady;
  }
}

std::uint64_t BandwidthEstimate::onTransportFeedback(std::span<const PacketFeedback> packets) {
  if (packets.empty()) return target_;
  std::int64_t now = lastFeedbackUs_.value_or(packets.front().send_us);
  for (const auto& p : packets) {
    now = std::max(now, p.send_us);
    recent_.emplace_back(p.recv_us.has_value(), p);
    if (!p.recv_us) continue;
    // A group is what the pacer sent in one go (a picture, with short gaps), so that the queue
    // a picture builds and drains within itself is not read as the path's.
    if (group_ && p.send_us - group_->send_us <= kGroupGapUs &&
        p.send_us - groupFirstSendUs_ <= kGroupSpanUs) {
      group_->send_us = p.send_us;
      group_->recv_us = std::max(group_->recv_us, *p.recv_us);
      continue;
    }
    groupFirstSendUs_ = p.send_us;
    // Groups are keyed by their last packet's send time and arrival.
    if (group_) addGroup(*group_);
    group_ = Group{p.send_us, *p.recv_us};
  }
  while (recent_.size() > 2 * kLossWindow) recent_.pop_front();
  steer(now);
  return target_;
}

void BandwidthEstimate::steer(std::int64_t now) {
  const auto since = lastFeedbackUs_
                         ? std::clamp<std::int64_t>(now - *lastFeedbackUs_, 0, 1'000'000)
                         : std::int64_t{0};
  lastFeedbackUs_ = now;
  const double loss = recentLoss();
  const bool mayCut = !lastDecreaseUs_ || now - *lastDecreaseUs_ >= kDecreaseEveryUs;
  double next = static_cast<double>(target_);
  if (trend_ == DelayTrend::rising && lastGroupSendUs_ && inBurst(*lastGroupSendUs_)) {
    // A keyframe paced out faster than the target on purpose, and the queue it leaves for a
    // while: that delay is ours, not the path's. Hold.
  } else if (trend_ == DelayTrend::rising) {
    if (!mayCut) return;
    // Under what actually arrived lately: that is what the path carries.
    std::int64_t first = 0, last = 0;
    std::uint64_t bytes = 0;
    for (auto it = recent_.rbegin(); it != recent_.rend(); ++it) {
      if (!it->first) continue;
      const auto at = *it->second.recv_us;
      if (last == 0) last = at;
      if (last - at > kRateWindowUs) break;
      first = at;
      bytes += it->second.size;
    }
    if (last > first) {
      const double arrived = static_cast<double>(bytes) * 8e6 / static_cast<double>(last - first);
      next = std::min(next, arrived);
    }
    congestedBps_ = next;
    next *= kDelayBackoff;
    lastDecreaseUs_ = now;
  } else if (loss > kHeavyLoss) {
    if (!mayCut) return;
    congestedBps_ = next;
    next *= 1 - 0.5 * loss;
    lastDecreaseUs_ = now;
    // The cut is for the loss seen so far; the next one waits for fresh packets.
    recent_.clear();
  } else if (trend_ == DelayTrend::falling || loss > kHoldLoss ||
             (lastDecreaseUs_ && recent_.size() < kLossMinPackets)) {
    // A queue draining, more than a little loss, or too few packets since a cut: hold.
  } else {
    const bool ramp = !congestedBps_ || next < kNearCongestion * *congestedBps_;
    next *= 1 + (ramp ? kRampPerSecond : kGrowthPerSecond) * static_cast<double>(since) / 1e6;
  }
  target_ = clamp(next);
}

}  // namespace orvel::rtc::bridge

#include "bandwidth_estimate.hpp"

#include <algorithm>
#include <cmath>

namespace orvel::bridge {
namespace {

constexpr double kHeavyLoss = 0.10;
constexpr double kLightLoss = 0.02;
constexpr double kQueueS = 0.100;  // round trip over the base that means a queue
constexpr double kCalmS = 0.050;
constexpr double kDelayBackoff = 0.85;
constexpr double kGrowth = 1.08;

// Transport feedback.
constexpr std::int64_t kBurstUs = 5'000;    // packets sent this close together travel as one
constexpr std::size_t kTrendPoints = 20;    // bursts the delay trend is fitted over
constexpr std::size_t kTrendMinPoints = 8;  // fewer says nothing yet
constexpr double kSmoothing = 0.9;
constexpr double kRisingSlope = 0.03;  // ms of extra delay per ms: a queue building up
constexpr double kQueuedMs = 4;        // and at least this much queued over the calmest seen
constexpr std::size_t kLossWindow = 100;
constexpr std::size_t kLossMinPackets = 20;
constexpr std::int64_t kDecreaseEveryUs = 300'000;  // let a cut take effect before the next
constexpr double kGrowthPerSecond = 0.08;
constexpr std::int64_t kRateWindowUs = 500'000;
constexpr double kClockJumpMs = 10'000;

}  // namespace

BandwidthEstimate::BandwidthEstimate(std::uint64_t max_bps) : max_(max_bps), target_(max_bps) {}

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
  } else if (loss < kLightLoss && queue <= kCalmS && !has_transport_feedback()) {
    // With transport feedback the growth is its call: it sees a queue long before the reports.
    next *= kGrowth;
  }
  target_ = clamp(next);
  return target_;
}

double BandwidthEstimate::recent_loss() const {
  if (recent_.size() < kLossMinPackets) return 0;
  const auto n = std::min(recent_.size(), kLossWindow);
  const auto lost = std::count_if(recent_.end() - static_cast<std::ptrdiff_t>(n), recent_.end(),
                                  [](const auto& p) { return !p.first; });
  return static_cast<double>(lost) / static_cast<double>(n);
}

void BandwidthEstimate::addGroup(const Group& g) {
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

std::uint64_t BandwidthEstimate::on_transport_feedback(std::span<const PacketFeedback> packets) {
  if (packets.empty()) return target_;
  std::int64_t now = lastFeedbackUs_.value_or(packets.front().send_us);
  for (const auto& p : packets) {
    now = std::max(now, p.send_us);
    recent_.emplace_back(p.recv_us.has_value(), p);
    if (!p.recv_us) continue;
    if (group_ && p.send_us - group_->send_us <= kBurstUs) {
      group_->recv_us = std::max(group_->recv_us, *p.recv_us);
      continue;
    }
    // Bursts are keyed by their first packet's send time and their last packet's arrival.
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
  const double loss = recent_loss();
  const bool mayCut = !lastDecreaseUs_ || now - *lastDecreaseUs_ >= kDecreaseEveryUs;
  double next = static_cast<double>(target_);
  if (trend_ == DelayTrend::rising) {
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
    next *= kDelayBackoff;
    lastDecreaseUs_ = now;
  } else if (loss > kHeavyLoss) {
    if (!mayCut) return;
    next *= 1 - 0.5 * loss;
    lastDecreaseUs_ = now;
    // The cut is for the loss seen so far; the next one waits for fresh packets.
    recent_.clear();
  } else if (trend_ == DelayTrend::falling || loss >= kLightLoss ||
             (lastDecreaseUs_ && recent_.size() < kLossMinPackets)) {
    // A queue draining, a little loss, or too few packets since a cut for loss: hold.
  } else {
    next *= 1 + kGrowthPerSecond * static_cast<double>(since) / 1e6;
  }
  target_ = clamp(next);
}

}  // namespace orvel::bridge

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
constexpr double kDeepestCut = 0.5;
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
constexpr double kClockJumpMs = 10'000;
// Growth only past what arrived by this much (and a little more for a slow start).
// A window that spans keyframes: between them a sender sends less than its target.
constexpr std::int64_t kGrowthWindowUs = 2'500'000;
constexpr double kArrivedHeadroom = 1.5;
constexpr double kArrivedExtraBps = 10'000;
// Probes: a burst of this span's worth at the rate probed for; at the start three times the
// target, later twice, at most every few seconds and not soon after a cut. A sender is held by
// too little to send when what arrived is under this share of its target.
constexpr std::int64_t kProbeSpanUs = 40'000;
constexpr std::int64_t kProbeSentSlackUs = 20'000;  // its repairs leave a little after they are asked
constexpr std::int64_t kProbeEveryUs = 3'000'000;
constexpr std::int64_t kProbeAfterCutUs = 2'000'000;
constexpr std::int64_t kProbeUnsentUs = 1'000'000;
constexpr std::uint32_t kProbeMinPackets = 5;
constexpr double kStartProbe = 3;
constexpr double kProbe = 2;
constexpr double kSendsTooLittle = 0.7;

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

void BandwidthEstimate::setMax(std::uint64_t max_bps) {
  if (max_bps > max_) probeAgain_ = true;
  max_ = max_bps;
  target_ = clamp(static_cast<double>(target_));
}

std::uint64_t BandwidthEstimate::arrivedBps(std::int64_t window_us) const {
  std::int64_t first = 0, last = 0;
  std::uint64_t bytes = 0;
  for (auto it = arrivals_.rbegin(); it != arrivals_.rend(); ++it) {
    const auto at = it->first;
    if (last == 0) last = at;
    if (last - at > window_us) break;
    first = at;
    bytes += it->second;
  }
  if (last <= first) return 0;
  return static_cast<std::uint64_t>(static_cast<double>(bytes) * 8e6 /
                                    static_cast<double>(last - first));
}

std::optional<std::uint32_t> BandwidthEstimate::probeWanted(std::int64_t now_us) {
  if (probe_ && !probe_->sent && now_us - lastProbeUs_.value_or(now_us) > kProbeUnsentUs)
    probe_.reset();
  if (probe_ || target_ >= max_ || !hasTransportFeedback() || recent_.size() < kLossMinPackets)
    return std::nullopt;
  if (trend_ == DelayTrend::rising || recentLoss() > kHoldLoss) return std::nullopt;
  if (lastDecreaseUs_ && now_us - *lastDecreaseUs_ < kProbeAfterCutUs) return std::nullopt;
  double factor = kProbe;
  if (!startProbed_) {
    factor = kStartProbe;
  } else if (!probeAgain_) {
    if (lastProbeUs_ && now_us - *lastProbeUs_ < kProbeEveryUs) return std::nullopt;
    // Only where growth cannot tell: the sender sends too little, or the target stands where
    // the path last showed congestion (which may have gone).
    const auto target = static_cast<double>(target_);
    const bool sendsTooLittle =
        static_cast<double>(arrivedBps(kGrowthWindowUs)) < kSendsTooLittle * target;
    const bool nearCongestion = congestedBps_ && target >= kNearCongestion * *congestedBps_;
    if (!sendsTooLittle && !nearCongestion) return std::nullopt;
  }
  startProbed_ = true;
  probeAgain_ = false;
  lastProbeUs_ = now_us;
  Probe p;
  p.aim_bps = std::min(max_, static_cast<std::uint64_t>(factor * static_cast<double>(target_)));
  probe_ = p;
  return static_cast<std::uint32_t>(static_cast<double>(p.aim_bps) *
                                    static_cast<double>(kProbeSpanUs) / 8e6);
}

void BandwidthEstimate::onProbeSent(std::int64_t from_us, std::int64_t to_us) {
  if (!probe_ || probe_->sent) return;
  probe_->sent = true;
  probe_->from_us = from_us;
  probe_->to_us = std::max(from_us, to_us) + kProbeSentSlackUs;
  // Its own queue is not the path's.
  onKeyframeBurst(probe_->from_us, probe_->to_us);
}

void BandwidthEstimate::judgeProbe(const PacketFeedback& p) {
  auto& pr = *probe_;
  if (p.send_us < pr.from_us || p.send_us > pr.to_us) return;
  ++pr.packets;
  if (!p.recv_us) {
    ++pr.lost;
    return;
  }
  // The spread of the arrivals over what came after the first one is what the path takes.
  if (!pr.first_recv_us) {
    pr.first_recv_us = *p.recv_us;
  } else {
    pr.first_recv_us = std::min(*pr.first_recv_us, *p.recv_us);
    pr.bytes += p.size;
  }
  pr.last_recv_us = std::max(pr.last_recv_us, *p.recv_us);
}

void BandwidthEstimate::probeAnswered() {
  const auto pr = *probe_;
  probe_.reset();
  if (pr.packets < kProbeMinPackets || !pr.first_recv_us || pr.last_recv_us <= *pr.first_recv_us)
    return;
  // Much of it lost says the path is full; the loss steers the target as any loss does.
  if (pr.lost * 5 > pr.packets) return;
  const double took = static_cast<double>(pr.bytes) * 8e6 /
                      static_cast<double>(pr.last_recv_us - *pr.first_recv_us);
  const double aim = static_cast<double>(pr.aim_bps);
  double next = 0;
  if (took >= kNearCongestion * aim) {
    // The path took the rate probed for: there is room, and where it once was congested is past.
    next = std::min(aim, took);
    if (congestedBps_ && *congestedBps_ < took) congestedBps_.reset();
    probeAgain_ = true;
  } else {
    // It spread the burst out to its own rate: just under that.
    next = kNearCongestion * took;
    congestedBps_ = took;
  }
  // A probe only ever lifts the target; cuts are the delay's and the loss's.
  target_ = std::max(target_, clamp(next));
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
  bool probeDone = false;
  for (const auto& p : packets) {
    now = std::max(now, p.send_us);
    recent_.emplace_back(p.recv_us.has_value(), p);
    if (p.recv_us) arrivals_.emplace_back(*p.recv_us, p.size);
    if (probe_ && probe_->sent) {
      judgeProbe(p);
      // Feedback comes in sending order: a packet sent after the probe says all of it is in.
      probeDone = probeDone || p.send_us > probe_->to_us;
    }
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
  while (!arrivals_.empty() && arrivals_.back().first - arrivals_.front().first > kGrowthWindowUs)
    arrivals_.pop_front();
  steer(now);
  if (probeDone) probeAnswered();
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
    // Just under what actually arrived lately: that is what the path carries. Not under the last
    // cut: while the queue drains, what arrives is still the path's whole rate, and the target
    // already under it holds (a cut of a cut would sink to the floor).
    // What arrived dips when the sender stalls (a busy machine): no cut goes below half.
    if (const auto arrived = static_cast<double>(arrivedBps()); arrived > 0) {
      congestedBps_ = std::min(next, arrived);
      next = std::min(next, std::max(kDelayBackoff * arrived, kDeepestCut * next));
    } else {
      congestedBps_ = next;
      next *= kDelayBackoff;
    }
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
    const double grown =
        next * (1 + (ramp ? kRampPerSecond : kGrowthPerSecond) * static_cast<double>(since) / 1e6);
    // Only past what the far end got by a margin: a sender that does not fill its target does
    // not lift it; a probe has to find the room first.
    const auto arrived = static_cast<double>(arrivedBps(kGrowthWindowUs));
    next = arrived > 0 ? std::min(grown, std::max(next, kArrivedHeadroom * arrived + kArrivedExtraBps))
                       : grown;
  }
  target_ = clamp(next);
}

std::optional<std::uint64_t> TargetReports::offer(std::int64_t now_us, std::uint64_t target) {
  if (told_) {
    if (target == *told_ || now_us - toldUs_ < kEveryUs) return std::nullopt;
    const double change = std::abs(static_cast<double>(target) - static_cast<double>(*told_)) /
                          static_cast<double>(std::max<std::uint64_t>(*told_, 1));
    const bool settled = now_us - toldUs_ >= kSettledUs;
    if (change < 0.10 && !(settled && change >= 1.0 / 30)) return std::nullopt;
  }
  told(now_us, target);
  return target;
}

void TargetReports::told(std::int64_t now_us, std::uint64_t target) {
  told_ = target;
  toldUs_ = now_us;
}

}  // namespace orvel::rtc::bridge

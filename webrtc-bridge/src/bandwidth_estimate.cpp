#include "bandwidth_estimate.hpp"

#include <algorithm>

namespace orvel::bridge {
namespace {

constexpr double kHeavyLoss = 0.10;
constexpr double kLightLoss = 0.02;
constexpr double kQueueS = 0.100;  // round trip over the base that means a queue
constexpr double kCalmS = 0.050;
constexpr double kDelayBackoff = 0.85;
constexpr double kGrowth = 1.08;

}  // namespace

BandwidthEstimate::BandwidthEstimate(std::uint64_t max_bps) : max_(max_bps), target_(max_bps) {}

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
  } else if (loss < kLightLoss && queue <= kCalmS) {
    next *= kGrowth;
  }
  const auto floor = std::min(kFloorBps, max_);
  target_ = std::clamp(static_cast<std::uint64_t>(next), floor, max_);
  return target_;
}

}  // namespace orvel::bridge

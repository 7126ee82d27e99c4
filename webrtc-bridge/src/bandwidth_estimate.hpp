#pragma once

// Our bandwidth estimate for one sender, from the receiver's reports: loss cuts the target,
// a round trip rising over the quietest one seen (a queue building up) cuts it too, a clean
// path lets it grow again. The target never goes above the published maximum.

#include <cstdint>
#include <optional>

namespace orvel::bridge {

struct NetworkReport {
  double loss_fraction = 0;  // 0 to 1, since the previous report
  std::optional<double> rtt_s;
};

class BandwidthEstimate {
 public:
  static constexpr std::uint64_t kFloorBps = 100'000;

  // Starts at the maximum.
  explicit BandwidthEstimate(std::uint64_t max_bps);

  std::uint64_t update(const NetworkReport& report);
  std::uint64_t target() const { return target_; }
  std::uint64_t max() const { return max_; }

 private:
  std::uint64_t max_;
  std::uint64_t target_;
  std::optional<double> base_rtt_;
};

}  // namespace orvel::bridge

#pragma once

// Our bandwidth estimate for one sender. Two kinds of feedback steer it:
// - per-packet transport feedback (when each packet left us and when, if at all, the far end got
//   it): a one-way delay that keeps rising means a queue is building on the path, so the target
//   drops under what actually got through; loss over a tenth cuts it, some loss holds it (a
//   steady low loss that retransmission repairs does not), and a calm path lets it grow: fast
//   until the path first shows congestion and while well under where it did, slower near it.
//   The delay is judged between the groups of packets the pacer sent in one go (a picture), so
//   a picture's own queue is not the path's; keyframes are paced out faster than the target on
//   purpose: their delay is not the path's either;
// - the receiver's reports (loss and round trip), the only feedback when the far end sends no
//   transport feedback; while transport feedback flows they may only cut.
// It grows only past what the far end really got by a margin: a sender that sends less than its
// target (a still picture) does not lift it. To find room past what is sent it probes: a short
// burst of repairs of packets already sent, its arrival spread telling what the path takes (at
// the start, a while after the path showed congestion, and while the sender sends too little to
// tell). Under a bottleneck it backs off to just under what arrived, not under its own last cut,
// so it holds near the path's rate while the queue drains.
// The target never goes above the published maximum.

#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <vector>

namespace orvel::rtc::bridge {

struct NetworkReport {
  double loss_fraction = 0;  // 0 to 1, since the previous report
  std::optional<double> rtt_s;
};

// One sent packet as the far end's transport feedback reports it.
struct PacketFeedback {
  std::int64_t send_us = 0;             // our clock
  std::optional<std::int64_t> recv_us;  // the far end's clock; absent when lost
  std::uint32_t size = 0;               // bytes
};

// What the delay of the path is doing, from the trend of the one-way delay.
enum class DelayTrend { steady, rising, falling };

class BandwidthEstimate {
 public:
  static constexpr std::uint64_t kFloorBps = 100'000;

  // Starts low: 1 Mbit/s or a quarter of the maximum, whichever is lower.
  explicit BandwidthEstimate(std::uint64_t max_bps);

  // Our pacer sent a keyframe's packets between these times (the clock of the feedback's send
  // times): the delay of packets sent then and shortly after is left out of the trend.
  void onKeyframeBurst(std::int64_t from_us, std::int64_t to_us);

  // A probe to send now, at `now_us` (the feedback's clock): how many bytes to send in one go, or
  // none. Tell it when they left with onProbeSent.
  std::optional<std::uint32_t> probeWanted(std::int64_t now_us);
  // The probe's bytes left between these times; the feedback of what was sent then is the
  // probe's answer.
  void onProbeSent(std::int64_t from_us, std::int64_t to_us);
  // A new maximum (a publish again with another cap); the target stays within it, and a higher
  // one is probed for.
  void setMax(std::uint64_t max_bps);
  // What the far end got over the last `window_us`, bits per second; 0 while too little is known.
  std::uint64_t arrivedBps(std::int64_t window_us = 500'000) const;

  // A receiver's report.
  std::uint64_t update(const NetworkReport& report);
  // One transport feedback message, its packets in sending order.
  std::uint64_t onTransportFeedback(std::span<const PacketFeedback> packets);

  std::uint64_t target() const { return target_; }
  std::uint64_t max() const { return max_; }
  DelayTrend trend() const { return trend_; }
  // Loss over the recent packets of the transport feedback, 0 to 1.
  double recentLoss() const;
  bool hasTransportFeedback() const { return lastFeedbackUs_.has_value(); }

 private:
  struct Group {
    std::int64_t send_us;
    std::int64_t recv_us;
  };
  void addGroup(const Group& g);
  bool inBurst(std::int64_t send_us) const;
  void steer(std::int64_t now_us);
  void judgeProbe(const PacketFeedback& p);
  void probeAnswered();
  std::uint64_t clamp(double bps) const;

  // A probe sent, until its answer is in.
  struct Probe {
    std::uint64_t aim_bps = 0;
    std::int64_t from_us = 0;
    std::int64_t to_us = 0;
    bool sent = false;
    std::uint64_t bytes = 0;  // arrived, but the first packet's
    std::uint32_t packets = 0;
    std::uint32_t lost = 0;
    std::optional<std::int64_t> first_recv_us;
    std::int64_t last_recv_us = 0;
  };

  std::uint64_t max_;
  std::uint64_t target_;
  std::optional<double> base_rtt_;

  // Transport feedback.
  std::optional<std::int64_t> lastFeedbackUs_;
  std::optional<std::int64_t> lastDecreaseUs_;
  std::optional<Group> group_;     // the packets sent within one burst, still open
  std::int64_t groupFirstSendUs_ = 0;
  std::optional<Group> previous_;  // the last closed burst
  double accumulated_ms_ = 0;      // one-way delay change since the first burst
  double smoothed_ms_ = 0;
  double lowest_ms_ = 0;
  std::deque<std::pair<double, double>> points_;  // (arrival ms, smoothed delay ms)
  DelayTrend trend_ = DelayTrend::steady;
  std::deque<std::pair<bool, PacketFeedback>> recent_;  // (received, packet), newest last
  std::deque<std::pair<std::int64_t, std::uint32_t>> arrivals_;  // (arrival, bytes), a few seconds
  std::optional<std::int64_t> lastGroupSendUs_;
  std::optional<double> congestedBps_;  // the target when the path last showed congestion
  std::deque<std::pair<std::int64_t, std::int64_t>> bursts_;  // our bursts with their grace
  std::optional<Probe> probe_;
  std::optional<std::int64_t> lastProbeUs_;
  bool startProbed_ = false;
  bool probeAgain_ = false;  // a probe the path took, or a higher maximum: probe on at once
};

// What of a sender's target its encoder is told: at most every quarter second, and only a change
// that matters (a tenth; a thirtieth once the last one has stood two seconds), so the encoder is
// not set afresh on every feedback message while the pacer follows each one.
class TargetReports {
 public:
  static constexpr std::int64_t kEveryUs = 250'000;
  static constexpr std::int64_t kSettledUs = 2'000'000;

  // The target to tell now, or none.
  std::optional<std::uint64_t> offer(std::int64_t now_us, std::uint64_t target);
  // Told outside the offers (the publish's first target).
  void told(std::int64_t now_us, std::uint64_t target);

 private:
  std::optional<std::uint64_t> told_;
  std::int64_t toldUs_ = 0;
};

}  // namespace orvel::rtc::bridge

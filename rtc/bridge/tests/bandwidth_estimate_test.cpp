#include "rtc/bridge/bandwidth_estimate.hpp"

#include <gtest/gtest.h>

#include <algorithm>

using orvel::rtc::bridge::BandwidthEstimate;
using orvel::rtc::bridge::NetworkReport;

TEST(BandwidthEstimate, StartsLowNeverAboveTheMaximumNorBelowTheFloor) {
  // 1 Mbit/s or a quarter of the maximum, whichever is lower; never under the floor.
  for (auto [max, start] : {std::pair<std::uint64_t, std::uint64_t>{2'000'000, 500'000},
                            {8'000'000, 1'000'000},
                            {200'000, BandwidthEstimate::kFloorBps},
                            {60'000, 60'000}})
    EXPECT_EQ(BandwidthEstimate(max).target(), start) << max;
  BandwidthEstimate e(2'000'000);
  for (int i = 0; i < 50; ++i) EXPECT_LE(e.update({0, 0.01}), 2'000'000u);
  for (int i = 0; i < 200; ++i) e.update({0.5, 0.01});
  EXPECT_EQ(e.target(), BandwidthEstimate::kFloorBps);
  // A maximum under the floor is still the ceiling.
  BandwidthEstimate tiny(50'000);
  EXPECT_EQ(tiny.update({0.9, std::nullopt}), 50'000u);
}

TEST(BandwidthEstimate, LossAndAGrowingQueueCutThenACleanPathRecovers) {
  struct Case {
    const char* what;
    NetworkReport report;
    bool cuts;
  };
  const Case cases[] = {
      {"heavy loss", {0.2, 0.02}, true},
      {"queue building", {0.0, 0.25}, true},
      {"light loss, calm", {0.05, 0.02}, false},
  };
  for (const auto& c : cases) {
    BandwidthEstimate e(3'000'000);
    e.update({0, 0.02});  // the quiet round trip
    const auto before = e.target();
    const auto after = e.update(c.report);
    EXPECT_EQ(after < before, c.cuts) << c.what;
  }
  BandwidthEstimate e(3'000'000);
  for (int i = 0; i < 10; ++i) e.update({0.3, 0.02});
  const auto low = e.target();
  for (int i = 0; i < 60; ++i) e.update({0, 0.02});
  EXPECT_GT(e.target(), low);
  EXPECT_EQ(e.target(), 3'000'000u);
}

namespace {

using orvel::rtc::bridge::PacketFeedback;

// A sender that follows the estimate over a path with a bottleneck of its own: every 50 ms it
// sends the target's worth of 1200-byte packets, evenly spread; the path queues what exceeds its
// capacity and drops the packets the loss pattern picks. The far end reports every packet.
struct Path {
  double capacity_bps = 50e6;
  double one_way_ms = 10;
  // Packet number -> lost.
  bool (*lost)(std::uint64_t) = [](std::uint64_t) { return false; };
  // Every this often a keyframe: this many extra bytes paced out at 2.5 times the target.
  std::int64_t keyframe_every_us = 0;
  std::uint32_t keyframe_bytes = 0;
  // A sender with less to send than its target (a still picture) sends this much; 0: the target.
  double sends_bps = 0;
  bool probes = true;  // sends the probes the estimate asks for
};

struct Run {
  std::vector<std::uint64_t> targets;  // after each feedback
  int probes = 0;
  double worst_queue_ms = 0;
  std::vector<double> queue_ms;  // of every packet
  double queueP95() const {
    auto q = queue_ms;
    std::sort(q.begin(), q.end());
    return q.empty() ? 0 : q[q.size() * 95 / 100];
  }
};

// The clock and the bottleneck's queue go on from one call to the next.
struct Clock {
  std::int64_t now = 0;
  double free_us = 0;  // when the bottleneck is next free
  std::uint64_t n = 0;
};

Run simulate(BandwidthEstimate& e, const Path& path, double seconds, Clock& clock) {
  Run run;
  constexpr std::int64_t kFeedbackUs = 50'000;
  constexpr std::uint32_t kSize = 1200;
  auto& [now, free_us, n] = clock;
  const auto end = now + static_cast<std::int64_t>(seconds * 1e6);
  while (now < end) {
    std::vector<PacketFeedback> fb;
    double bits =
        (path.sends_bps > 0 ? path.sends_bps : static_cast<double>(e.target())) * kFeedbackUs / 1e6;
    // Like an encoder's rate control, the keyframes are inside the target.
    if (path.keyframe_every_us > 0)
      bits -= 8.0 * path.keyframe_bytes * kFeedbackUs / static_cast<double>(path.keyframe_every_us);
    auto count = std::max<std::int64_t>(1, static_cast<std::int64_t>(bits / (kSize * 8)));
    std::vector<std::int64_t> sends;
    for (std::int64_t i = 0; i < count; ++i) sends.push_back(now + i * kFeedbackUs / count);
    if (path.keyframe_every_us > 0 && now % path.keyframe_every_us < kFeedbackUs) {
      // The keyframe's packets go first, paced at 2.5 times the target.
      const auto extra = path.keyframe_bytes / kSize;
      const double gap = kSize * 8 / (2.5 * static_cast<double>(e.target())) * 1e6;
      std::vector<std::int64_t> burst;
      for (std::uint32_t i = 0; i < extra; ++i)
        burst.push_back(now + static_cast<std::int64_t>(i * gap));
      e.onKeyframeBurst(burst.front(), burst.back());
      for (auto& t : sends) t += static_cast<std::int64_t>(extra * gap);
      sends.insert(sends.begin(), burst.begin(), burst.end());
    }
    // A probe the estimate asks for leaves at once, back to back, before the step's packets.
    if (auto bytes = path.probes ? e.probeWanted(now) : std::nullopt) {
      const auto packets = std::max<std::uint32_t>(1, *bytes / kSize);
      std::vector<std::int64_t> probe;
      for (std::uint32_t i = 0; i < packets; ++i) probe.push_back(now + i * 10);
      e.onProbeSent(probe.front(), probe.back());
      sends.insert(sends.begin(), probe.begin(), probe.end());
      std::sort(sends.begin(), sends.end());
      ++run.probes;
    }
    for (const auto send : sends) {
      PacketFeedback p;
      p.send_us = send;
      p.size = kSize;
      const double at = std::max(static_cast<double>(p.send_us), free_us);
      free_us = at + kSize * 8 / path.capacity_bps * 1e6;
      const double queued = (free_us - static_cast<double>(p.send_us)) / 1000;
      run.worst_queue_ms = std::max(run.worst_queue_ms, queued);
      run.queue_ms.push_back(queued);
      if (!path.lost(n++)) p.recv_us = static_cast<std::int64_t>(free_us + path.one_way_ms * 1000);
      fb.push_back(p);
    }
    now = std::max(now + kFeedbackUs, sends.back());
    run.targets.push_back(e.onTransportFeedback(fb));
  }
  return run;
}

Run simulate(BandwidthEstimate& e, const Path& path, double seconds) {
  Clock clock;
  return simulate(e, path, seconds, clock);
}

}  // namespace

TEST(BandwidthEstimate, TransportFeedbackSteersTheTargetUnderTheMaximum) {
  constexpr std::uint64_t kMax = 3'000'000;
  struct Case {
    const char* what;
    Path path;
    std::uint64_t low, high;  // where the target ends up
  };
  const Case cases[] = {
      // A wide, clean path: the target stays at the published maximum.
      {"steady", {50e6, 10}, kMax, kMax},
      // A path narrower than the maximum: rising delay pulls the target under its capacity
      // and keeps it near.
      {"bottleneck", {1e6, 10}, 400'000, 1'100'000},
      // Every tenth packet of five lost: heavy loss cuts.
      {"loss burst",
       {50e6, 10, [](std::uint64_t i) { return i % 10 < 2; }},
       BandwidthEstimate::kFloorBps,
       kMax / 2},
      // A steady low loss (repaired, on a real path) does not stop the growth.
      {"light loss", {50e6, 10, [](std::uint64_t i) { return i % 40 == 0; }}, kMax, kMax},
      {"2 % random loss",
       {50e6, 10, [](std::uint64_t i) { return (i * 2654435761u) % 1000 < 20; }},
       kMax,
       kMax},
  };
  for (const auto& c : cases) {
    BandwidthEstimate e(kMax);
    Clock clock;
    const auto run = simulate(e, c.path, 10, clock);
    for (auto t : run.targets) ASSERT_LE(t, kMax) << c.what;
    EXPECT_GE(e.target(), c.low) << c.what;
    EXPECT_LE(e.target(), c.high) << c.what;
    if (c.path.capacity_bps < kMax) {
      // The queue it built on the way down drains: it does not keep the path full.
      EXPECT_LT(simulate(e, c.path, 5, clock).worst_queue_ms, 150) << c.what;
    }
  }
}

TEST(BandwidthEstimate, AfterCongestionTheTargetGrowsBackSlowly) {
  constexpr std::uint64_t kMax = 2'000'000;
  BandwidthEstimate e(kMax);
  Clock clock;
  simulate(e, {500e3, 10}, 8, clock);
  const auto low = e.target();
  EXPECT_LT(low, 600'000u);
  // The path widens: growth, but not a jump to the maximum within a second.
  const auto soon = simulate(e, {50e6, 10}, 1.5, clock).targets.back();
  EXPECT_GT(soon, low);
  EXPECT_LT(soon, low * 13 / 10);
  simulate(e, {50e6, 10}, 40, clock);
  EXPECT_EQ(e.target(), kMax);
  // Receiver reports no longer grow it while transport feedback flows; heavy loss still cuts.
  BandwidthEstimate f(kMax);
  simulate(f, {1e6, 10}, 5);
  const auto held = f.target();
  EXPECT_EQ(f.update({0, 0.02}), held);
  EXPECT_LT(f.update({0.3, 0.02}), held);
}

TEST(BandwidthEstimate, AJumpOfTheFarEndsClockIsNotAQueue) {
  BandwidthEstimate e(1'000'000);
  std::vector<PacketFeedback> fb;
  for (std::int64_t i = 0; i < 200; ++i) {
    // Half way the far end's clock leaps by a minute; the path stays as it was.
    const std::int64_t recv = i * 10'000 + 5'000 + (i >= 100 ? 60'000'000 : 0);
    fb.push_back({i * 10'000, recv, 1200});
    if (fb.size() == 5) {
      e.onTransportFeedback(fb);
      fb.clear();
    }
  }
  EXPECT_GE(e.target(), 250'000u) << "cut for a queue that is not there";
  EXPECT_EQ(e.trend(), orvel::rtc::bridge::DelayTrend::steady);
}

TEST(BandwidthEstimate, FromALowStartItFillsANarrowPathAndKeyframesAreNoCongestion) {
  // 2 Mbit/s under a 2.5 Mbit/s maximum, a 60 kB keyframe every 2 s.
  constexpr std::uint64_t kMax = 2'500'000;
  const Path path{2e6, 10, [](std::uint64_t) { return false; }, 2'000'000, 60'000};
  BandwidthEstimate e(kMax);
  Clock clock;
  const auto ramp = simulate(e, path, 3, clock);
  EXPECT_GT(ramp.targets.back(), 1'400'000u) << "slow to ramp from its start";
  const auto run = simulate(e, path, 30, clock);
  double sum = 0;
  for (auto t : run.targets) sum += static_cast<double>(t);
  const double mean = sum / static_cast<double>(run.targets.size());
  EXPECT_GT(mean, 0.8 * path.capacity_bps) << "keyframes read as congestion";
  // A keyframe alone queues 240 ms at this rate; most packets find a short queue.
  EXPECT_LT(run.queueP95(), 150) << "mean target " << mean;
}

TEST(BandwidthEstimate, ASenderWithLittleToSendGrowsItOnlyAsFarAsProbesFindRoom) {
  constexpr std::uint64_t kMax = 6'000'000;
  struct Case {
    const char* what;
    Path path;
    std::uint64_t low, high;  // where the target ends up
  };
  const Case cases[] = {
      // 60 kbit/s sent and no probe: nothing says the path takes more than it started with.
      {"no probes", {50e6, 10, nullptr, 0, 0, 60e3, false}, 0, 1'000'000},
      // Probes find a wide path's room, up to the maximum.
      {"wide path", {50e6, 10, nullptr, 0, 0, 60e3}, kMax, kMax},
      // And a narrow one's rate, not the maximum.
      {"3 Mbit/s path", {3e6, 10, nullptr, 0, 0, 60e3}, 2'000'000, 3'000'000},
  };
  for (auto c : cases) {
    if (!c.path.lost) c.path.lost = [](std::uint64_t) { return false; };
    BandwidthEstimate e(kMax);
    const auto run = simulate(e, c.path, 20);
    EXPECT_GE(e.target(), c.low) << c.what;
    EXPECT_LE(e.target(), c.high) << c.what;
    EXPECT_EQ(run.probes > 0, c.path.probes) << c.what;
  }
}

TEST(BandwidthEstimate, UnderABottleneckItHoldsNearTheLinkAndFindsItWhenLifted) {
  // 3 Mbit/s under an 8 Mbit/s maximum, a 60 kB keyframe every 2 s; then 10 Mbit/s.
  constexpr std::uint64_t kMax = 8'000'000;
  Path path{3e6, 10, [](std::uint64_t) { return false; }, 2'000'000, 60'000};
  BandwidthEstimate e(kMax);
  Clock clock;
  simulate(e, path, 3, clock);
  const auto held = simulate(e, path, 20, clock);
  double sum = 0;
  for (auto t : held.targets) sum += static_cast<double>(t);
  EXPECT_GT(sum / static_cast<double>(held.targets.size()), 0.8 * path.capacity_bps);
  // Backs off to just under the link, never down towards the floor.
  EXPECT_GT(*std::min_element(held.targets.begin(), held.targets.end()),
            0.6 * path.capacity_bps);
  // A keyframe alone queues 160 ms here, and each probe a little: most packets find less.
  EXPECT_LT(held.queueP95(), 150);
  path.capacity_bps = 10e6;
  simulate(e, path, 5, clock);
  EXPECT_GE(e.target(), 0.8 * kMax) << "the lifted bottleneck was not found in 5 s";
}

TEST(BandwidthEstimate, ANewMaximumIsProbedForOrHoldsTheTargetUnder) {
  BandwidthEstimate e(3'000'000);
  Clock clock;
  simulate(e, {50e6, 10}, 10, clock);
  EXPECT_EQ(e.target(), 3'000'000u);
  e.setMax(1'500'000);
  EXPECT_EQ(e.target(), 1'500'000u);
  e.setMax(6'000'000);
  EXPECT_EQ(e.target(), 1'500'000u);  // kept until the path shows room
  simulate(e, {50e6, 10}, 1, clock);
  EXPECT_EQ(e.target(), 6'000'000u) << "a raised maximum was not probed for at once";
}

TEST(TargetReports, TellsAFewTimesASecondAndOnlyChangesThatMatter) {
  using orvel::rtc::bridge::TargetReports;
  struct Step {
    std::int64_t at_ms;
    std::uint64_t target;
    std::optional<std::uint64_t> told;
  };
  const Step steps[] = {
      {0, 1'000'000, 1'000'000},      // the first is told
      {100, 1'500'000, std::nullopt},  // too soon after it
      {260, 1'500'000, 1'500'000},     // a half more, a quarter second on
      {600, 1'560'000, std::nullopt},  // 4 %: not worth a change
      {900, 1'100'000, 1'100'000},     // a cut is told
      {1000, 900'000, std::nullopt},   // even a cut waits its quarter second
      {1200, 900'000, 900'000},
      {2500, 870'000, std::nullopt},   // 3.3 % while still fresh
      {3300, 870'000, 870'000},        // told once the last one stood two seconds
      {6000, 870'000, std::nullopt},   // no change, nothing told
  };
  TargetReports reports;
  for (const auto& s : steps)
    EXPECT_EQ(reports.offer(s.at_ms * 1000, s.target), s.told) << "at " << s.at_ms << " ms";
}

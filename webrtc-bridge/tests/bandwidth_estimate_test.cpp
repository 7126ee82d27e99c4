#include "bandwidth_estimate.hpp"

#include <gtest/gtest.h>

using orvel::bridge::BandwidthEstimate;
using orvel::bridge::NetworkReport;

TEST(BandwidthEstimate, NeverAboveTheMaximumNorBelowTheFloor) {
  BandwidthEstimate e(2'000'000);
  EXPECT_EQ(e.target(), 2'000'000u);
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

using orvel::bridge::PacketFeedback;

// A sender that follows the estimate over a path with a bottleneck of its own: every 50 ms it
// sends the target's worth of 1200-byte packets, evenly spread; the path queues what exceeds its
// capacity and drops the packets the loss pattern picks. The far end reports every packet.
struct Path {
  double capacity_bps = 50e6;
  double one_way_ms = 10;
  // Packet number -> lost.
  bool (*lost)(std::uint64_t) = [](std::uint64_t) { return false; };
};

struct Run {
  std::vector<std::uint64_t> targets;  // after each feedback
  double worst_queue_ms = 0;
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
    const double bits = static_cast<double>(e.target()) * kFeedbackUs / 1e6;
    const auto count = std::max<std::int64_t>(1, static_cast<std::int64_t>(bits / (kSize * 8)));
    for (std::int64_t i = 0; i < count; ++i) {
      PacketFeedback p;
      p.send_us = now + i * kFeedbackUs / count;
      p.size = kSize;
      const double at = std::max(static_cast<double>(p.send_us), free_us);
      free_us = at + kSize * 8 / path.capacity_bps * 1e6;
      run.worst_queue_ms =
          std::max(run.worst_queue_ms, (free_us - static_cast<double>(p.send_us)) / 1000);
      if (!path.lost(n++)) p.recv_us = static_cast<std::int64_t>(free_us + path.one_way_ms * 1000);
      fb.push_back(p);
    }
    now += kFeedbackUs;
    run.targets.push_back(e.on_transport_feedback(fb));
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
      // A little loss holds the target where it is.
      {"light loss", {50e6, 10, [](std::uint64_t i) { return i % 40 == 0; }}, kMax, kMax},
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
      e.on_transport_feedback(fb);
      fb.clear();
    }
  }
  EXPECT_EQ(e.target(), 1'000'000u);
  EXPECT_EQ(e.trend(), orvel::bridge::DelayTrend::steady);
}

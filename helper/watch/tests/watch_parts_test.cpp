// The watch's parts without a room or a window: statistics, the unit gate, the frame interval,
// sync marks, channel fitting and the once-only `closed`.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log_capture.hpp"
#include "helper/lines/line_writer.hpp"
#include "helper/watch/net_stats.hpp"
#include "helper/watch/received_video.hpp"
#include "helper/watch/sound_output.hpp"
#include "helper/watch/sync_mark_matcher.hpp"
#include "helper/watch/watch_session.hpp"

namespace orvel::helper::watch {
namespace {

using namespace std::chrono_literals;

rtc::RtcStat stat(std::string id, std::string type, std::map<std::string, double> numbers,
                  std::map<std::string, std::string> texts = {}) {
  return rtc::RtcStat{std::move(id), std::move(type), std::move(numbers), std::move(texts)};
}

StatsList routeList(double packets, double lost, double nacks, double delay, double emitted, double rtt,
                    std::map<std::string, std::string> candidate) {
  return {stat("in", "inbound-rtp",
               {{"packetsReceived", packets}, {"packetsLost", lost}, {"jitter", 0.0042}, {"nackCount", nacks},
                {"pliCount", 1}, {"jitterBufferDelay", delay}, {"jitterBufferEmittedCount", emitted}},
               {{"transportId", "t"}, {"codecId", "c"}}),
          stat("t", "transport", {}, {{"selectedCandidatePairId", "p"}}),
          stat("p", "candidate-pair", {{"currentRoundTripTime", rtt}}, {{"localCandidateId", "l"}}),
          stat("l", "local-candidate", {}, std::move(candidate))};
}

TEST(NetFigures, FirstFiguresAreTotalsLaterOnesDifferencesWithTheRouteFollowed) {
  auto first = describeRoute(routeList(100, -2, 3, 0.5, 10, 0.012, {{"candidateType", "relay"}, {"relayProtocol", "tls"}}), 4);
  ASSERT_TRUE(first);
  auto a = statsDelta(std::nullopt, *first);
  EXPECT_EQ(a.packets, 100u);
  EXPECT_EQ(a.lost, 0u);  // duplicates count as none
  EXPECT_EQ(a.nacks, 3u);
  EXPECT_EQ(a.afterGap, 4u);
  EXPECT_FLOAT_EQ(*a.bufferMs, 50.0f);
  EXPECT_FLOAT_EQ(*a.rttMs, 12.0f);
  EXPECT_FLOAT_EQ(a.jitterMs, 4.2f);
  EXPECT_EQ(a.route, "relay");
  EXPECT_EQ(a.relay, "tls");

  auto second = describeRoute(routeList(160, 5, 7, 0.5, 10, 0, {{"candidateType", "host"}}), 6);
  auto b = statsDelta(first, *second);
  EXPECT_EQ(b.packets, 60u);
  EXPECT_EQ(b.lost, 5u);
  EXPECT_EQ(b.nacks, 4u);
  EXPECT_EQ(b.afterGap, 2u);
  EXPECT_FALSE(b.bufferMs);  // no frame emitted in between
  EXPECT_FALSE(b.rttMs);     // a round trip of 0 is unknown
  EXPECT_FALSE(b.relay);

  // A new receiver: packets went down, so the figures are its totals; a lower emitted count
  // counts as the new total.
  auto restarted = describeRoute(routeList(20, 0, 0, 0.2, 4, 0, {}), 6);
  auto c = statsDelta(second, *restarted);
  EXPECT_EQ(c.packets, 20u);
  EXPECT_FLOAT_EQ(*c.bufferMs, 50.0f);
  EXPECT_FALSE(c.route);

  EXPECT_FALSE(describeRoute({stat("t", "transport", {})}, 0));
}

TEST(NetFigures, TheStepKeepsAfterGapAcrossAResubscribeAndSkipsWhatFailed) {
  StatsMemory memory;
  std::uint64_t packets = 100;
  bool fail = false;
  StatsSource video = [&]() -> base::Result<StatsList> {
    if (fail) return base::Error{"down"};
    return routeList(static_cast<double>(packets), 0, 0, 0, 0, 0, {{"candidateType", "host"}});
  };
  // No video: nothing; the first figures are totals.
  EXPECT_FALSE(statsStep(memory, nullptr, nullptr, 0));
  auto first = statsStep(memory, nullptr, &video, 3);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->packets, 100u);
  EXPECT_EQ(first->afterGap, 3u);
  fail = true;
  EXPECT_FALSE(statsStep(memory, nullptr, &video, 5));
  fail = false;
  packets = 150;
  auto second = statsStep(memory, nullptr, &video, 5);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->packets, 50u);  // against the last successful snapshot
  EXPECT_EQ(second->afterGap, 2u);
  // A resubscribe: the snapshot is forgotten, the after-gap memory is not.
  EXPECT_FALSE(statsStep(memory, nullptr, nullptr, 9));
  auto third = statsStep(memory, nullptr, &video, 9);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->packets, 150u);
  EXPECT_EQ(third->afterGap, 4u);
}

TEST(NetFigures, ATracksStatisticsAreItsOwnRecordWithTheConnectionsRoute) {
  auto connection = routeList(5, 0, 0, 0, 0, 0.01, {{"candidateType", "srflx"}});
  connection.push_back(stat("other", "inbound-rtp", {{"packetsReceived", 99}}, {{"transportId", "t"}}));
  auto video = withTrackRecord(connection, stat("mine", "inbound-rtp", {{"packetsReceived", 42}}, {{"transportId", "t"}}));
  auto route = describeRoute(video, 0);
  ASSERT_TRUE(route);
  EXPECT_EQ(route->packets, 42u);
  EXPECT_EQ(route->route, "srflx");
  // Before the track's stream came: no inbound record, no figures.
  EXPECT_FALSE(describeRoute(withTrackRecord(connection, std::nullopt), 0));
}

TEST(FrameInterval, MedianOfTheLastNineSteps) {
  FrameInterval interval;
  EXPECT_FALSE(interval.add(0));
  EXPECT_EQ(interval.add(3000), 33333us);
  EXPECT_EQ(interval.add(6000), 33333us);
  EXPECT_EQ(interval.add(6000), 33333us);  // a repeat adds nothing
  EXPECT_EQ(interval.add(1000), 33333us);  // a step back wraps beyond 10 s
  FrameInterval tens;
  std::uint32_t ts = 0;
  tens.add(ts);
  // Ten steps: one long one first, then nine of 1500 ticks; only the last nine count.
  tens.add(ts += 90000);
  for (int i = 0; i < 9; ++i) ts += 1500, tens.add(ts);
  EXPECT_EQ(tens.add(ts + 1500), 16666us);
}

rtc::RemoteVideoUnit unit(bool key, bool afterGap, base::EncodedVideoCodec codec = base::EncodedVideoCodec::H264) {
  rtc::RemoteVideoUnit u;
  u.bytes = base::shareBytes({0, 0, 0, 1, 0x65});
  u.keyframe = key;
  u.after_gap = afterGap;
  u.codec = codec;
  return u;
}

TEST(UnitGate, UnitsAfterAGapAreDroppedWithAKeyframeAskEachSecondUntilTheKey) {
  auto stats = std::make_shared<ReceiveStats>();
  UnitGate gate(stats);
  const Instant t0{};
  EXPECT_TRUE(gate.take(unit(true, false), t0).unit);
  std::vector<bool> asks;
  for (int ms = 0; ms <= 2500; ms += 100) {
    auto out = gate.take(unit(false, true), t0 + std::chrono::milliseconds(ms));
    EXPECT_FALSE(out.unit);
    asks.push_back(out.askKeyframe);
  }
  EXPECT_EQ(std::count(asks.begin(), asks.end(), true), 2);
  EXPECT_TRUE(asks[10]);  // 1 s after the gap began
  EXPECT_TRUE(asks[20]);  // 1 s after that ask
  EXPECT_EQ(stats->afterGap.load(), 26u);
  auto key = gate.take(unit(true, false), t0 + 3s);
  ASSERT_TRUE(key.unit);
  EXPECT_TRUE(key.unit->keyframe);
  // Another codec is counted and not handed on.
  EXPECT_FALSE(gate.take(unit(false, false, base::EncodedVideoCodec::VP8), t0 + 3s).unit);
  EXPECT_EQ(stats->units.load(), 29u);
  EXPECT_EQ(stats->bytes.load(), 29u * 5);
}

TEST(UnitGate, AVp8StreamIsNamedOnceAWatchAndNeverHandedOn) {
  base::LogCapture log;
  auto stats = std::make_shared<ReceiveStats>();
  for (int subscription = 0; subscription < 2; ++subscription) {
    UnitGate gate(stats);  // a resubscribe makes a new gate for the same watch
    for (int i = 0; i < 3; ++i) {
      EXPECT_FALSE(gate.take(unit(i == 0, false, base::EncodedVideoCodec::VP8), Instant{}).unit);
    }
  }
  EXPECT_EQ(log.withMessage("watch: a VP8 stream cannot be shown here").size(), 1u);
  EXPECT_EQ(stats->units.load(), 6u);
}

TEST(SyncMarks, PairsWithinASecondAndLogsTheSoundsLag) {
  SyncMarkMatcher marks;
  const Instant t0{};
  EXPECT_FALSE(marks.videoMark(t0));
  EXPECT_EQ(marks.audioMark(t0 + 40ms, 120), (SyncMarkReport{40, 120}));
  EXPECT_FALSE(marks.audioMark(t0 + 2000ms, 20));
  EXPECT_EQ(marks.videoMark(t0 + 2030ms), (SyncMarkReport{-30, 20}));
  // 1.5 s apart: no pair; the later one waits.
  EXPECT_FALSE(marks.videoMark(t0 + 4000ms));
  EXPECT_FALSE(marks.audioMark(t0 + 5500ms, 0));
  EXPECT_EQ(marks.marks(), 2u);
  EXPECT_TRUE(syncMarksWanted("1"));
  for (const char* off : {"true", " 1", "01", "1 ", ""}) EXPECT_FALSE(syncMarksWanted(off)) << off;
  EXPECT_FALSE(syncMarksWanted(nullptr));
}

TEST(SyncMarks, BrightnessProbeAndBlockPeak) {
  auto nv12 = [](std::uint32_t w, std::uint32_t h, std::uint8_t y) {
    media::DecodedFrame f;
    f.width = w;
    f.height = h;
    f.pixels = media::Nv12Pixels{std::make_shared<const media::Bytes>(w * h, y),
                                 std::make_shared<const media::Bytes>(w * ((h + 1) / 2), 128)};
    return f;
  };
  EXPECT_EQ(pictureBrightness(nv12(64, 36, 16)), 16u);
  EXPECT_GT(pictureBrightness(nv12(64, 36, 235)), 159u);
  media::DecodedFrame rgba;
  rgba.width = 16;
  rgba.height = 16;
  // Half the rows only: points beyond the end are skipped.
  rgba.pixels = media::RgbaPixels{std::make_shared<const media::Bytes>(16 * 8 * 4, 255)};
  EXPECT_EQ(pictureBrightness(rgba), 255u);
  const std::int16_t block[] = {3, -32768, 100};
  EXPECT_EQ(blockPeak(block, 3), 32767);
  EXPECT_EQ(blockPeak(block, 0), 0);
}

TEST(GameSound, ChannelFittingAndTheControl) {
  const std::vector<float> stereo{0.5f, -0.5f, 0.25f, 0.75f, 0.1f};
  EXPECT_EQ(mapChannels(stereo, 2), stereo);
  EXPECT_EQ(mapChannels(stereo, 0), stereo);
  EXPECT_EQ(mapChannels(stereo, 1), (std::vector<float>{0.0f, 0.5f}));
  EXPECT_EQ(mapChannels(stereo, 6),
            (std::vector<float>{0.5f, -0.5f, 0, 0, 0, 0, 0.25f, 0.75f, 0, 0, 0, 0}));
  SoundControl control(3.0f);
  EXPECT_EQ(control.volume(), 2.0f);
  control.setVolume(-0.5f);
  EXPECT_EQ(control.volume(), 0.0f);
  control.setVolume(1.5f);
  control.setMuted(true);
  EXPECT_EQ(control.gain(), 0.0f);
  control.setMuted(false);
  EXPECT_EQ(control.gain(), 1.5f);
}

// A device that plays only what the test drains from it.
struct HeldSink final : SoundSink {
  media::SoundRing ring_{kRingFrames * 2};
  media::SoundRingConsumer device_{ring_};
  media::SoundRing& ring() override { return ring_; }
  std::uint32_t channels() const override { return 2; }
  // Plays `frames` stereo frames; the samples it played.
  std::vector<float> play(std::size_t frames) {
    std::vector<float> out(frames * 2);
    device_.readSoundRing(out.data(), out.size(), 1.0f);
    return out;
  }
};

struct HeldOutput {
  int opened = 0;
  HeldSink* sink = nullptr;
  SoundOpener opener() {
    return [this](const SoundControl&, SoundStats&) -> base::Result<std::unique_ptr<SoundSink>> {
      ++opened;
      auto s = std::make_unique<HeldSink>();
      sink = s.get();
      return std::unique_ptr<SoundSink>(std::move(s));
    };
  }
};

TEST(GameSound, OpensOnSubscribeStartsWithThePictureAndDropsOnlyABurst) {
  HeldOutput output;
  auto control = std::make_shared<SoundControl>();
  auto stats = std::make_shared<SoundStats>();
  SoundPlayout playout(control, stats, nullptr, output.opener());
  playout.take(SoundBlock{});
  EXPECT_EQ(output.opened, 1) << "open before the first sound";
  EXPECT_EQ(stats->state.load(), SoundOutputState::open);

  for (int i = 0; i < 5; ++i) playout.take(SoundBlock(960, 100));
  EXPECT_EQ(stats->frames.load(), 5u);
  EXPECT_EQ(stats->played.load(), 0u);
  EXPECT_EQ(output.sink->ring_.queued(), 0u) << "no sound queued before the picture";

  control->notePicture();
  playout.take(SoundBlock(960, 100));
  EXPECT_NEAR(static_cast<double>(output.sink->ring_.queued() / 2), kTargetFrames, 64) << "the first block starts at the target";
  // The device stalls while 300 ms arrive at once: the queue stays bounded.
  std::size_t most = 0;
  for (int i = 0; i < 30; ++i) {
    playout.take(SoundBlock(960, 100));
    most = std::max(most, output.sink->ring_.queued() / 2);
  }
  EXPECT_LE(most, kBurstLimitFrames);
  EXPECT_GT(stats->dropped.load(), 0u);
  EXPECT_EQ(stats->played.load() + stats->dropped.load(), 31u);
  EXPECT_EQ(output.opened, 1);
}

TEST(GameSound, ClockDriftIsResampledAwayWithoutDropsOrRefills) {
  // The device's clock against the streamer's, a tenth of a percent apart and more.
  for (const double drift : {-0.005, -0.001, 0.0, 0.001, 0.005}) {
    SCOPED_TRACE(drift);
    HeldOutput output;
    auto control = std::make_shared<SoundControl>();
    control->notePicture();
    auto stats = std::make_shared<SoundStats>();
    SoundPlayout playout(control, stats, nullptr, output.opener());
    constexpr std::size_t kBlock = 480;  // 10 ms
    double owed = 0;
    std::size_t lowest = SIZE_MAX;
    std::size_t highest = 0;
    double squares = 0;
    std::size_t played = 0;
    for (int n = 0; n < 6000; ++n) {  // a minute
      SoundBlock block(kBlock * 2);
      for (std::size_t f = 0; f < kBlock; ++f) {
        const double t = static_cast<double>(n * kBlock + f) / 48000.0;
        block[2 * f] = block[2 * f + 1] = static_cast<std::int16_t>(16384 * std::sin(2 * M_PI * 440 * t));
      }
      playout.take(block);
      // The device takes 512-frame buffers at its own rate.
      owed += kBlock * (1.0 + drift);
      while (owed >= 512) {
        owed -= 512;
        const auto out = output.sink->play(512);
        if (n >= 5000) {
          for (const float v : out) squares += static_cast<double>(v) * v;
          played += out.size();
        }
      }
      if (n >= 1000) {
        lowest = std::min(lowest, output.sink->ring_.queued() / 2);
        highest = std::max(highest, output.sink->ring_.queued() / 2);
      }
    }
    EXPECT_EQ(stats->dropped.load(), 0u);
    EXPECT_EQ(playout.refilled(), 0u);
    EXPECT_GE(lowest + 960, kTargetFrames) << "within 20 ms of the target";
    EXPECT_LE(highest, kTargetFrames + 960);
    // The tone keeps its level through the resampling.
    EXPECT_NEAR(std::sqrt(squares / static_cast<double>(played)), 0.5 / std::sqrt(2.0), 0.01);
  }
}

TEST(GameSound, AnOutputThatCannotOpenGivesUp) {
  auto failing = std::make_shared<SoundStats>();
  int tries = 0;
  SoundOpener none = [&](const SoundControl&, SoundStats&) -> base::Result<std::unique_ptr<SoundSink>> {
    ++tries;
    return base::Error{"no output device"};
  };
  auto [tx, rx] = base::makeChannel<SoundBlock>();
  tx.send(SoundBlock(960, 1));
  tx.send(SoundBlock(960, 1));
  std::thread output([&, rx = std::move(rx)]() mutable {
    gameSoundOutput(std::move(rx), std::make_shared<SoundControl>(), failing, nullptr, none);
  });
  while (failing->frames.load() < 2) std::this_thread::yield();
  EXPECT_EQ(failing->state.load(), SoundOutputState::noDevice);
  tx.reset();
  output.join();
  EXPECT_EQ(tries, 1);
}

TEST(WatchLines, ClosedIsWrittenOnceAndIsTheLast) {
  std::vector<std::string> written;
  WatchLines lines([&](const proto::FromWatch& line) { written.push_back(lines::writeFromWatch(line)); });
  EXPECT_TRUE(lines.send(proto::FromWatch{proto::FromWatchVolume{1.0f}}));
  EXPECT_TRUE(lines.close("user"));
  EXPECT_FALSE(lines.close("stop"));
  EXPECT_FALSE(lines.send(proto::FromWatch{proto::FromWatchVolume{1.0f}}));
  EXPECT_EQ(written, (std::vector<std::string>{R"({"t":"volume","d":{"volume":1.0}})",
                                               R"({"t":"closed","d":{"reason":"user"}})"}));
}

}  // namespace
}  // namespace orvel::helper::watch

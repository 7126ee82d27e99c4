// The room client's media on loopback, through the stand-in room server: the transit of an
// access unit from the publisher's capture call to the subscriber's unit, and the CPU one
// published stream costs. Run it inside a network namespace with only loopback:
//   devserver/netns_run.sh build/bench/orvel_bench_rtc_media
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>

#include "rtc/tests/media_session.hpp"

using namespace orvel::rtc;
using namespace orvel::rtc::test_support;
using namespace std::chrono_literals;
namespace bridge = orvel::rtc::bridge;

namespace {

TrackPublishOptions screenShare() {
  TrackPublishOptions o;
  o.video_encoding = VideoEncoding{2'500'000, 30};
  o.source = 3;
  o.video_encoder_backend = kEncoderBackendPreencoded;
  return o;
}

double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// 640x360 at 30 fps for ten seconds; median and 95th percentile of the transit.
void BM_UnitTransitOnLoopback(benchmark::State& state) {
  RoomServerProcess server;
  auto pub = join(server, "bench", "streamer");
  auto sub = join(server, "bench", "viewer");
  if (!pub.room || !sub.room) {
    state.SkipWithError("could not join the room");
    return;
  }
  auto video = bridge::VideoTrackSource::create({640, 360}, false);
  auto published = pub.room->publishTrack(localVideoTrack("screen", video), screenShare());
  auto sid = awaitSubscribed(*sub.events, TrackKind::video, 15s);
  if (std::holds_alternative<std::string>(published) || !sid) {
    state.SkipWithError("the track did not reach the subscriber");
    return;
  }
  std::vector<std::int64_t> transit;
  for (auto _ : state) {
    UnitCollector collector(sub.room->remoteVideoTrack(*sid));
    Feeder feeder(video, nullptr, 10s);
    feeder.start();
    feeder.join();
    std::this_thread::sleep_for(300ms);
    collector.stop();
    auto m = matchUnits(feeder.sent(), collector.units());
    transit.insert(transit.end(), m.transit_us.begin(), m.transit_us.end());
    state.SetIterationTime(10);
  }
  std::sort(transit.begin(), transit.end());
  if (transit.empty()) {
    state.SkipWithError("no unit arrived");
    return;
  }
  state.counters["median_ms"] = static_cast<double>(transit[transit.size() / 2]) / 1000;
  state.counters["p95_ms"] = static_cast<double>(transit[transit.size() * 95 / 100]) / 1000;
  state.counters["units"] = static_cast<double>(transit.size());
}
BENCHMARK(BM_UnitTransitOnLoopback)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

// One published stream of pre-encoded units (the encoding is not counted), no subscriber: the
// process's CPU time over the wall time, in percent of one core.
void BM_CpuPerPublishedStream(benchmark::State& state) {
  RoomServerProcess server;
  auto pub = join(server, "bench-cpu", "streamer");
  if (!pub.room) {
    state.SkipWithError("could not join the room");
    return;
  }
  std::vector<TestUnit> units;
  {
    H264TestEncoder encoder(640, 360, 30, 2'500'000);
    for (int i = 0; i < 300; ++i) {
      if (i % 150 == 0) encoder.forceKey();
      units.push_back(encoder.encode(i));
    }
  }
  auto video = bridge::VideoTrackSource::create({640, 360}, false);
  auto published = pub.room->publishTrack(localVideoTrack("screen", video), screenShare());
  if (std::holds_alternative<std::string>(published)) {
    state.SkipWithError("could not publish");
    return;
  }
  double percent = 0;
  for (auto _ : state) {
    Feeder feeder(video, nullptr, 10s, &units);
    const double cpu0 = cpuSeconds();
    const auto t0 = std::chrono::steady_clock::now();
    feeder.start();
    feeder.join();
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    percent = 100 * (cpuSeconds() - cpu0) / wall;
    state.SetIterationTime(wall);
  }
  state.counters["cpu_percent"] = percent;
}
BENCHMARK(BM_CpuPerPublishedStream)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

// The app's native library: a key pressed through XTest on a private X server until the
// push-to-talk hook's held event reaches the app's event loop.

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "app/native/ptt_hook.hpp"
#include "app/testing/run_task.hpp"
#include "media/x11/testing/xvfb_server.hpp"
#include "native/audio_chains.hpp"
#include "native/tests/fake_input.hpp"

namespace {

using namespace orvel;
using Clock = std::chrono::steady_clock;

void BM_KeyPressToHeldEvent(benchmark::State& state) {
  media::x11::testing::XvfbServer xvfb(1280, 800);
  ::setenv("DISPLAY", xvfb.display().c_str(), 1);
  testing::app();
  native::forgetPttHookForTests();
  const auto hook =
      testing::run(native::openPttHook(platform::Capabilities::current(),
                                       std::filesystem::path(ORVEL_NATIVE_LIBRARY).parent_path()));
  if (!hook->available()) {
    state.SkipWithError("the native library did not load");
    return;
  }
  native::testing::FakeInput input(xvfb.display());
  // Gets one entry per event, for releases as well as presses, so its size counts events and
  // waitFor takes a running total.
  std::vector<bool> held;
  auto stream = hook->watch(settings::HotKey::key(0x77), {});
  stream.listen([&](native::HookEvent e) { held.push_back(std::get<native::PttHeldEvent>(e).held); });
  // Runs the event loop on this thread until the total is reached or 5 seconds pass. It polls
  // without sleeping, since a sleep would be added to the measured delay.
  auto waitFor = [&](std::size_t count) {
    QElapsedTimer limit;
    limit.start();
    while (held.size() < count && limit.elapsed() < 5000)
      QCoreApplication::processEvents(QEventLoop::AllEvents);
    return held.size() >= count;
  };
  // The watch delivers one event before any key is pressed. Waiting for it keeps the watch's
  // start-up out of the first sample and the counts in step.
  if (!waitFor(1)) {
    state.SkipWithError("the watch never became ready");
    return;
  }
  std::vector<double> micros;
  for (auto _ : state) {
    const auto start = Clock::now();
    input.key(0x77, true);
    if (!waitFor(held.size() + 1)) {
      state.SkipWithError("no held event");
      break;
    }
    const auto end = Clock::now();
    const double us = std::chrono::duration<double, std::micro>(end - start).count();
    micros.push_back(us);
    // Manual time is given in seconds: 250 microseconds becomes 0.00025. Only the press is timed.
    state.SetIterationTime(us / 1e6);
    input.key(0x77, false);
    // The release event is consumed here, untimed; left pending, it would be taken for the answer
    // to the next press.
    waitFor(held.size() + 1);
  }
  stream.cancel();
  hook->stop();
  // A failure on the first press leaves no samples, and the indexing below needs at least one.
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  // With 500 sorted samples the median is entry 250 and the 99th percentile entry 495.
  state.counters["median_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
  native::forgetPttHookForTests();
}
BENCHMARK(BM_KeyPressToHeldEvent)->UseManualTime()->Iterations(500)->Unit(benchmark::kMicrosecond);

}  // namespace

namespace {

// The capture chain on one 10 ms frame of 48 kHz mono speech-like sound (a voiced buzz in
// noise), with every stage on: the suppressor, the automatic gain, the click filter, the
// compressor and the gate.
void BM_CaptureChainFrame(benchmark::State& state) {
  // One chain handles all frames of a run, so its set-up is not timed.
  orvel::native::CaptureChain chain;
  chain.configure(orvel::native::CaptureSettings{.denoise = true,
                                                 .autoGain = true,
                                                 .compressor = 1,
                                                 .voiceGate = true,
                                                 .clickFilter = true,
                                                 .strongDenoise = state.range(0) == 1});
  // 480 samples are 10 ms at 48 kHz, and the 100 frames below make one second of sound.
  constexpr std::size_t kFrame = 480;
  std::vector<float> source(kFrame * 100);
  unsigned noise = 1;
  for (std::size_t i = 0; i < source.size(); ++i) {
    // A fixed seed and wrapping unsigned arithmetic repeat the same noise on every run.
    noise = noise * 1103515245u + 12345u;
    // A 140 Hz tone whose level swells three times a second between 0.04 and 0.2. Both rates fit
    // whole cycles into the second, so the sound loops with practically no jump.
    const float buzz = 0.2f * std::sin(2.0f * 3.14159f * 140.0f * float(i) / 48000.0f) *
                       (0.6f + 0.4f * std::sin(2.0f * 3.14159f * 3.0f * float(i) / 48000.0f));
    source[i] = buzz + 0.02f * (float(noise >> 16) / 32768.0f - 1.0f);
  }
  std::vector<float> frame(kFrame);
  std::size_t at = 0;
  for (auto _ : state) {
    // The chain gets a writable buffer, so it works on a copy and the source stays unprocessed for
    // the next pass.
    std::copy(source.begin() + static_cast<std::ptrdiff_t>(at), source.begin() + static_cast<std::ptrdiff_t>(at + kFrame),
              frame.begin());
    chain.process(frame.data(), kFrame, 48000, 1);
    benchmark::DoNotOptimize(frame.data());
    // After the last frame, 47,520 + 480 wraps to 0.
    at = (at + kFrame) % source.size();
  }
}
// Argument 1 turns strongDenoise on and 0 leaves it off; the other settings are equal.
BENCHMARK(BM_CaptureChainFrame)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

// What a 10 ms frame costs the call's sound threads, and what it allocates: the microphone's
// frame through every voice processing switch and the native capture chain, and the speaker's
// mix of one to eight friends' tracks through the native render hook and the echo canceller's
// view of it. Every allocation of the frame's thread counts (malloc itself is counted here, so
// the libraries' own C allocations count too); "allocs/frame" is their number per frame.

#include <benchmark/benchmark.h>
#include <webrtc/modules/audio_processing/include/audio_processing.h>

#include <cmath>
#include <cstdlib>
#include <vector>

#include "app/native/native_bridge.hpp"
#include "app/net/tests/stand_in.hpp"
#include "app/voice/call_audio.hpp"
#include "app/voice/call_mix.hpp"
#include "app/voice/mic_frames.hpp"

extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);
void __libc_free(void*);
}

namespace {

thread_local bool counting = false;
thread_local std::uint64_t counted = 0;

void note() {
  if (counting) ++counted;
}

}  // namespace

extern "C" {
void* malloc(std::size_t n) {
  note();
  return __libc_malloc(n);
}
void* calloc(std::size_t n, std::size_t size) {
  note();
  return __libc_calloc(n, size);
}
void* realloc(void* p, std::size_t n) {
  note();
  return __libc_realloc(p, n);
}
void* memalign(std::size_t align, std::size_t n) {
  note();
  return __libc_memalign(align, n);
}
void* aligned_alloc(std::size_t align, std::size_t n) {
  note();
  return __libc_memalign(align, n);
}
int posix_memalign(void** out, std::size_t align, std::size_t n) {
  note();
  *out = __libc_memalign(align, n);
  return *out ? 0 : 12;
}
void free(void* p) {
  __libc_free(p);
}
}

namespace {

using namespace orvel;
using orvel::voice::CallAudio;
using orvel::voice::CallMix;
using orvel::voice::MicFrames;

constexpr std::size_t kFrame = MicFrames::kFrame;

// The native library, loaded once, for its two hooks.
std::shared_ptr<native::NativeLibrary> library() {
  static std::shared_ptr<native::NativeLibrary> loaded = [] {
    net::testing::app();
    return net::testing::finish(native::NativeLibrary::load(ORVEL_NATIVE_LIBRARY));
  }();
  return loaded;
}

class Counting {
 public:
  Counting() {
    counted = 0;
    counting = true;
  }
  ~Counting() { counting = false; }
  std::uint64_t count() const { return counted; }
};

void micFrame(benchmark::State& state) {
  auto apm = CallAudio::makeProcessing();
  CallAudio::configure(*apm, voice::MicOptions{});
  MicFrames mic(apm.get(), library()->captureHook());
  mic.setProcessing(true, true);
  mic.setDelayHint(30);
  mic.setSending(true);
  std::vector<float> speech(kFrame);
  std::int16_t sent[kFrame * 2];
  std::uint64_t n = 0;
  auto step = [&] {
    for (std::size_t i = 0; i < kFrame; ++i, ++n)
      speech[i] = 0.1f * static_cast<float>(std::sin(n * 0.03) * std::sin(n * 0.0007));
    mic.frame(speech.data());
    mic.next(sent);  // the sender's side, so that the queue never fills
  };
  for (int i = 0; i < 200; ++i) step();
  std::uint64_t allocations = 0;
  for (auto _ : state) {
    Counting count;
    step();
    allocations += count.count();
  }
  state.counters["allocs/frame"] =
      benchmark::Counter(double(allocations), benchmark::Counter::kAvgIterations);
}
BENCHMARK(micFrame)->Unit(benchmark::kMicrosecond);

void mix(benchmark::State& state) {
  auto apm = CallAudio::makeProcessing();
  CallAudio::configure(*apm, voice::MicOptions{});
  CallMix mixer(apm.get(), library()->renderHook());
  mixer.setEcho(true);
  std::vector<std::size_t> tracks;
  for (int i = 0; i < state.range(0); ++i) tracks.push_back(*mixer.take());
  std::vector<std::int16_t> packet(kFrame * 2);
  std::vector<float> out(kFrame * 2);
  std::uint64_t n = 0;
  auto step = [&] {
    for (std::size_t i = 0; i < kFrame; ++i, ++n)
      packet[2 * i] = packet[2 * i + 1] = static_cast<std::int16_t>(6000 * std::sin(n * 0.05));
    for (auto t : tracks) mixer.playout(t).push(packet);
  };
  for (int i = 0; i < 200; ++i) {
    step();
    mixer.render(out);
  }
  std::uint64_t allocations = 0;
  for (auto _ : state) {
    state.PauseTiming();
    step();  // the network's threads' part
    state.ResumeTiming();
    Counting count;
    mixer.render(out);
    allocations += count.count();
  }
  state.counters["allocs/frame"] =
      benchmark::Counter(double(allocations), benchmark::Counter::kAvgIterations);
}
BENCHMARK(mix)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Unit(benchmark::kMicrosecond);

}  // namespace

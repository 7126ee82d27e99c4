// Mouth-to-ear delay of a call on loopback: two app-side transports in one room of the stand-in
// servers, a private sound server, a click played into Alice's microphone and heard on Bob's
// speaker. Both ends are recorded from the sound server (the monitor of Alice's "mouth" sink and
// of Bob's "ear" sink), each sample dated on the monotonic clock from the stream's own latency;
// the delay of a click is the time between its two onsets. 50 clicks; median and 95th
// percentile. The process moves into a network namespace of its own.

#include <pulse/simple.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "app/platform/qt_clock.hpp"
#include "app/voice/livekit_transport.hpp"
#include "app/voice/tests/voice_rig.hpp"

namespace {

using namespace orvel;
using namespace orvel::voice;
using Clock = std::chrono::steady_clock;

constexpr int kRate = 48000;
constexpr int kClicks = 50;
constexpr auto kClickEvery = std::chrono::milliseconds(400);
constexpr float kOnset = 0.05f;

double nowUs() {
  return std::chrono::duration<double, std::micro>(Clock::now().time_since_epoch()).count();
}

// Records a source in 2 ms pieces and notes, for every click onset, when it was captured.
class OnsetRecorder {
 public:
  explicit OnsetRecorder(const std::string& source) {
    const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, kRate, 1};
    const pa_buffer_attr attr{static_cast<std::uint32_t>(-1), static_cast<std::uint32_t>(-1),
                              static_cast<std::uint32_t>(-1), static_cast<std::uint32_t>(-1),
                              96 * sizeof(float)};
    int error = 0;
    pa_ = pa_simple_new(nullptr, "orvel-bench", PA_STREAM_RECORD, source.c_str(), "onsets", &spec,
                        nullptr, &attr, &error);
    if (!pa_) throw std::runtime_error(std::string("recorder: ") + pa_strerror(error));
    thread_ = std::thread([this] { run(); });
  }
  ~OnsetRecorder() {
    stop_ = true;
    thread_.join();
    pa_simple_free(pa_);
  }
  std::vector<double> onsets() {
    std::lock_guard lock(mutex_);
    return onsets_;
  }

 private:
  void run() {
    std::vector<float> piece(96);
    std::int64_t quiet = 0;
    while (!stop_) {
      int error = 0;
      if (pa_simple_read(pa_, piece.data(), piece.size() * sizeof(float), &error) < 0) break;
      const double readAt = nowUs();
      const double latency = static_cast<double>(pa_simple_get_latency(pa_, &error));
      // The last sample of the piece was captured `latency` before now.
      const double lastAt = readAt - latency;
      for (std::size_t i = 0; i < piece.size(); ++i) {
        if (std::fabs(piece[i]) < kOnset) {
          ++quiet;
          continue;
        }
        if (quiet > kRate / 5) {
          std::lock_guard lock(mutex_);
          onsets_.push_back(lastAt - double(piece.size() - 1 - i) * 1e6 / kRate);
        }
        quiet = 0;
      }
    }
  }

  pa_simple* pa_ = nullptr;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<double> onsets_;
};

// Plays a click (5 ms of a 1 kHz tone) every 400 ms into a sink.
void playClicks(const std::string& sink, int count) {
  const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, kRate, 1};
  const pa_buffer_attr attr{static_cast<std::uint32_t>(-1), 480 * sizeof(float),
                            static_cast<std::uint32_t>(-1), static_cast<std::uint32_t>(-1),
                            static_cast<std::uint32_t>(-1)};
  int error = 0;
  pa_simple* pa = pa_simple_new(nullptr, "orvel-bench", PA_STREAM_PLAYBACK, sink.c_str(), "clicks",
                                &spec, nullptr, &attr, &error);
  if (!pa) throw std::runtime_error(std::string("player: ") + pa_strerror(error));
  const int every = static_cast<int>(kRate * kClickEvery.count() / 1000);
  std::vector<float> period(static_cast<std::size_t>(every), 0.0f);
  for (int i = 0; i < kRate / 200; ++i) period[static_cast<std::size_t>(i)] = 0.7f * std::sin(2 * M_PI * 1000 * i / kRate);
  for (int n = 0; n < count; ++n) pa_simple_write(pa, period.data(), period.size() * sizeof(float), &error);
  pa_simple_drain(pa, &error);
  pa_simple_free(pa);
}

double percentile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(q * double(v.size() - 1) + 0.5))];
}

}  // namespace

int main() {
  net::testing::app();  // into the network namespace first
  testing::SoundServer sound({"a", "b"});
  testing::VoiceServer server;
  platform::QtClock clock;
  auto ticketA = server.ticket("alice");
  auto ticketB = server.ticket("bob");
  LiveKitTransport a({}, clock);
  LiveKitTransport b({}, clock);
  net::testing::finish(a.connect(ticketA.url, ticketA.token, "mic_a", "ear_a"), 20000);
  net::testing::finish(b.connect(ticketB.url, ticketB.token, "mic_b", "ear_b"), 20000);
  net::testing::finish(a.setMicEnabled(true), 20000);
  testing::waitUntil([] { return false; }, 1500);  // the subscription settles

  std::vector<double> mouth;
  std::vector<double> ear;
  {
    OnsetRecorder mouthRecorder("mouth_a.monitor");
    OnsetRecorder earRecorder("ear_b.monitor");
    std::thread player([] { playClicks("mouth_a", kClicks + 2); });
    testing::waitUntil([] { return false; },
                       static_cast<int>((kClicks + 4) * kClickEvery.count()));
    player.join();
    mouth = mouthRecorder.onsets();
    ear = earRecorder.onsets();
  }
  std::vector<double> delays;
  std::size_t e = 0;
  for (double m : mouth) {
    while (e < ear.size() && ear[e] < m) ++e;
    if (e < ear.size() && ear[e] - m < 300'000) delays.push_back((ear[e] - m) / 1000.0);
    if (delays.size() == kClicks) break;
  }
  net::testing::finish(a.disconnect());
  net::testing::finish(b.disconnect());
  if (delays.size() < kClicks / 2) {
    std::printf("voice mouth-to-ear: only %zu of %zu clicks heard\n", delays.size(), mouth.size());
    return 1;
  }
  std::printf("voice mouth-to-ear over %zu clicks: median %.1f ms, p95 %.1f ms, min %.1f ms, max %.1f ms\n",
              delays.size(), percentile(delays, 0.5), percentile(delays, 0.95),
              *std::min_element(delays.begin(), delays.end()),
              *std::max_element(delays.begin(), delays.end()));
  return 0;
}

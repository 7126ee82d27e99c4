#pragma once

// The figures of a stream of sound frames, kept by the sound thread and read by the app's loop
// without a lock: the sound thread writes a whole record while readers take a copy and try again
// when a write came in between.

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <type_traits>

namespace orvel::voice {

// Running totals in the statistics' own terms.
struct AudioTotals {
  double audioLevel = 0;        // linear 0..1, the loudest sample of the last 100 ms
  double totalAudioEnergy = 0;  // sum of level² × seconds per 10 ms frame
  double totalSamplesDuration = 0;
  double concealedSamples = 0;      // samples filled in where the track fell short
  double totalSamplesReceived = 0;  // samples of the track played, the filled-in ones included
};

// The loudest sample of each of the last ten 10 ms frames, and the totals they make.
class LevelMeter {
 public:
  static float peakOf(const float* samples, std::size_t n) {
    float peak = 0;
    for (std::size_t i = 0; i < n; ++i) peak = std::max(peak, std::fabs(samples[i]));
    return std::min(1.0f, peak);
  }
  void note(AudioTotals& t, float peak) {
    recent_[next_] = peak;
    next_ = (next_ + 1) % recent_.size();
    t.audioLevel = *std::max_element(recent_.begin(), recent_.end());
    t.totalAudioEnergy += double(peak) * peak * 0.01;
    t.totalSamplesDuration += 0.01;
  }
  void reset() {
    recent_.fill(0);
    next_ = 0;
  }

 private:
  std::array<float, 10> recent_{};
  std::size_t next_ = 0;
};

// One writer, any number of readers. T must be trivially copyable.
template <class T>
class Snapshot {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  void store(const T& value) {
    const auto s = seq_.load(std::memory_order_relaxed);
    seq_.store(s + 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    copyIn(value);
    std::atomic_thread_fence(std::memory_order_release);
    seq_.store(s + 2, std::memory_order_relaxed);
  }
  T load() const {
    T out;
    for (;;) {
      const auto before = seq_.load(std::memory_order_acquire);
      if (before & 1) continue;
      copyOut(out);
      std::atomic_thread_fence(std::memory_order_acquire);
      if (seq_.load(std::memory_order_relaxed) == before) return out;
    }
  }

 private:
  // Word by word through relaxed atomics: a torn copy is thrown away, and no plain read races.
  static constexpr std::size_t kWords = (sizeof(T) + sizeof(unsigned long) - 1) / sizeof(unsigned long);
  void copyIn(const T& value) {
    unsigned long words[kWords] = {};
    std::memcpy(words, &value, sizeof(T));
    for (std::size_t i = 0; i < kWords; ++i) data_[i].store(words[i], std::memory_order_relaxed);
  }
  // Out of line: inlined into a coroutine's frame, g++ 12 takes the copy for an overflow.
  [[gnu::noinline]] void copyOut(T& out) const {
    unsigned long words[kWords];
    for (std::size_t i = 0; i < kWords; ++i) words[i] = data_[i].load(std::memory_order_relaxed);
    std::memcpy(&out, words, sizeof(T));
  }

  std::atomic<unsigned long> seq_{0};
  std::array<std::atomic<unsigned long>, kWords> data_{};
};

}  // namespace orvel::voice

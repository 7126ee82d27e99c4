#pragma once

// Sound into and out of a private sound server for tests and benchmarks: a recorder of a source
// (a sink's monitor is "<sink>.monitor"), and a player into a sink, of given samples or of
// silence until it goes. Both 48 kHz mono float, each on a thread of its own.

#include <pulse/error.h>
#include <pulse/simple.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace orvel::sound::testing {

class SourceRecorder {
 public:
  explicit SourceRecorder(const std::string& source, std::size_t piece = 480) {
    const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, 48000, 1};
    const pa_buffer_attr attr{static_cast<std::uint32_t>(-1), static_cast<std::uint32_t>(-1),
                              static_cast<std::uint32_t>(-1), static_cast<std::uint32_t>(-1),
                              static_cast<std::uint32_t>(piece * sizeof(float))};
    int error = 0;
    pa_ = pa_simple_new(nullptr, "orvel-test-ear", PA_STREAM_RECORD, source.c_str(), "ear", &spec,
                        nullptr, &attr, &error);
    if (!pa_) throw std::runtime_error(std::string("recorder: ") + pa_strerror(error));
    thread_ = std::thread([this, piece] {
      std::vector<float> chunk(piece);
      while (!stop_) {
        int error = 0;
        if (pa_simple_read(pa_, chunk.data(), chunk.size() * sizeof(float), &error) < 0) break;
        std::lock_guard lock(mutex_);
        samples_.insert(samples_.end(), chunk.begin(), chunk.end());
      }
    });
  }
  ~SourceRecorder() {
    stop_ = true;
    thread_.join();
    pa_simple_free(pa_);
  }
  SourceRecorder(const SourceRecorder&) = delete;
  SourceRecorder& operator=(const SourceRecorder&) = delete;

  std::size_t size() {
    std::lock_guard lock(mutex_);
    return samples_.size();
  }
  std::vector<float> since(std::size_t from = 0) {
    std::lock_guard lock(mutex_);
    if (from >= samples_.size()) return {};
    return {samples_.begin() + static_cast<std::ptrdiff_t>(from), samples_.end()};
  }

 private:
  pa_simple* pa_ = nullptr;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<float> samples_;
};

class SinkPlayer {
 public:
  // Plays `samples` once; the player's end waits for theirs.
  SinkPlayer(const std::string& sink, std::vector<float> samples) { start(sink, std::move(samples), false); }
  // Plays silence until the player goes: a sink kept running, whose monitor then hands on a new
  // sound from its start (a sink that starts from idle for it hands it on from a moment in).
  static std::unique_ptr<SinkPlayer> keeper(const std::string& sink) {
    return std::unique_ptr<SinkPlayer>(new SinkPlayer(sink));
  }
  ~SinkPlayer() {
    stop_ = true;
    thread_.join();
  }
  SinkPlayer(const SinkPlayer&) = delete;
  SinkPlayer& operator=(const SinkPlayer&) = delete;

 private:
  explicit SinkPlayer(const std::string& sink) { start(sink, {}, true); }
  void start(const std::string& sink, std::vector<float> samples, bool silence) {
    thread_ = std::thread([this, sink, samples = std::move(samples), silence] {
      const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, 48000, 1};
      const pa_buffer_attr attr{static_cast<std::uint32_t>(-1), 480 * sizeof(float),
                                static_cast<std::uint32_t>(-1), static_cast<std::uint32_t>(-1),
                                static_cast<std::uint32_t>(-1)};
      int error = 0;
      pa_simple* pa = pa_simple_new(nullptr, "orvel-test", PA_STREAM_PLAYBACK, sink.c_str(), "mouth",
                                    &spec, nullptr, &attr, &error);
      if (!pa) return;
      const std::vector<float> quiet(240, 0.0f);
      if (silence) {
        while (!stop_ && pa_simple_write(pa, quiet.data(), quiet.size() * sizeof(float), &error) >= 0) {
        }
      } else {
        for (std::size_t at = 0; at < samples.size(); at += 4800)
          pa_simple_write(pa, samples.data() + at,
                          std::min<std::size_t>(4800, samples.size() - at) * sizeof(float), &error);
        pa_simple_drain(pa, &error);
      }
      pa_simple_free(pa);
    });
  }

  std::thread thread_;
  std::atomic<bool> stop_{false};
};

}  // namespace orvel::sound::testing

#pragma once

// The sound server (PulseAudio, or PipeWire's PulseAudio server): one threaded main loop for the
// whole library, connected on first use and again after the server went away. Every question
// waits a bounded time; a server that does not answer in time is a failure whose text says
// "no answer within".

#include <pulse/pulseaudio.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace orvel::native {

using Millis = std::chrono::milliseconds;
inline constexpr Millis kPulseLimit{2000};

struct PulseSource {
  std::string name;
  std::string description;
  std::uint32_t index = 0;
  bool monitor = false;  // the monitor of a sink
  bool muted = false;
  float volume = 0;  // scalar 0..1 (the channels' average, capped at 1)
  bool bluetooth = false;
  bool handsFree = false;
  std::uint8_t channels = 0;
};

struct PulseSink {
  std::string name;
  std::string description;
  std::uint32_t index = 0;
  bool muted = false;
  float volume = 0;
  std::string monitorSource;
  std::string format;  // "float32le 2ch 48000Hz"
  std::uint8_t channels = 0;
};

struct PulseSinkInput {
  std::uint32_t index = 0;
  std::uint32_t sink = 0;
  std::uint32_t pid = 0;
  std::string binary;
  bool corked = false;
  bool muted = false;
  float volume = 0;
};

class Pulse {
 public:
  static Pulse& instance();

  std::optional<std::string> defaultSink();
  std::optional<std::string> defaultSource();
  std::vector<PulseSource> sources();
  std::vector<PulseSink> sinks();
  std::vector<PulseSinkInput> sinkInputs();
  // By name; a source when `capture`. Throws Failure (also for an unknown name).
  void setMute(bool capture, const std::string& name, bool mute, Millis limit = kPulseLimit);
  void setVolume(bool capture, const std::string& name, float scalar, Millis limit = kPulseLimit);

  // Runs `f(context)` on the main loop's lock, connected; throws Failure without a server.
  void withContext(const std::function<void(pa_context*)>& f);
  // Runs `f()` on the main loop's lock when the loop runs; never connects.
  void whileRunning(const std::function<void()>& f);
  // The loop's event functions; only inside withContext.
  pa_mainloop_api* api() const;
  pa_threaded_mainloop* loop();

  // Drops the connection and ends the loop's thread.
  void shutdown();

 private:
  Pulse() = default;
  ~Pulse();
  // With the lock held: a ready context, connecting when needed.
  pa_context* readyContext(std::unique_lock<std::mutex>& guard);

  // Guards the members below. Held while a connection is made (within kPulseLimit), never
  // while waiting on an answer.
  std::mutex mutex_;
  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
};

// The volume of all channels as a scalar 0..1 (their average, capped at 1), and in dB (no
// lower than -120).
float volumeScalar(const pa_cvolume& volume);
float volumeDb(const pa_cvolume& volume);
// A property's text; empty when unset.
std::string propText(pa_proplist* list, const char* key);
// The failure text of a question the server did not answer within `limit`.
std::string noAnswerText(Millis limit);

// A record stream from one source (the default without a name), as mono or interleaved float
// samples at `rate`. `onSamples` runs on the sound server's thread; it must be quick.
class RecordStream {
 public:
  using OnSamples = std::function<void(std::span<const float> samples)>;
  using OnFailure = std::function<void(const std::string& error)>;

  RecordStream(const std::optional<std::string>& source, std::uint32_t rate, std::uint32_t channels,
               OnSamples onSamples, OnFailure onFailure = {});
  ~RecordStream();
  RecordStream(const RecordStream&) = delete;
  RecordStream& operator=(const RecordStream&) = delete;

  // Waits until the stream records or fails; throws Failure with the server's text.
  void waitReady(Millis limit = kPulseLimit);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Plays mono 16-bit samples on a sink (the default without a name) and waits until they were
// heard; throws Failure.
void playSamples(const std::optional<std::string>& sink, std::span<const std::int16_t> samples,
                 std::uint32_t rate, Millis limit);

// The largest sample magnitude (0..1) each source delivers during `span`; 0 for sources that
// could not be read.
std::vector<float> measurePeaks(const std::vector<std::string>& sources, Millis span);

}  // namespace orvel::native

#pragma once

// Listening to microphones: the probe that tells which microphone hears the user, and voice
// notes recorded into Ogg Opus and decoded back for playback. Playing the test tone.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "native/native_runtime.hpp"
#include "native/native_types.hpp"

namespace orvel::native {

class MicProbe {
 public:
  static MicProbe& instance();
  ~MicProbe();
  // Listens on every capture endpoint but the excluded (hands-free ones only when asked) and
  // lists them; a running probe starts over.
  std::vector<ProbeMic> start(const std::vector<std::string>& exclude, bool includeHandsFree);
  std::vector<ProbeReading> read() const;
  void stop();

 private:
  struct Listener;
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<Listener>> listeners_;
};

// One voice note at a time, recorded from a source (the default without one).
class VoiceNoteRecorder {
 public:
  static VoiceNoteRecorder& instance();
  // Level events about every 50 ms, then `done` after finish or `failed`; a recording that is
  // still running is cancelled first. Never waits on the server: a source that cannot be opened,
  // or no server, is a `failed` on the stream.
  void start(const std::optional<std::string>& source, StreamSink<VoiceNoteEvent> sink);
  // The recording ends; its `done` follows on its stream. Never waits on the server.
  void finish();
  // The recording ends without `done`.
  void cancel();
  void shutdown();

 private:
  struct Recording;
  void end(bool keep);

  std::mutex mutex_;
  std::shared_ptr<Recording> current_;
  std::unique_ptr<Worker> worker_;
};

// The whole WAV file, duration and waveform of an Ogg Opus voice note; Failure for anything else.
DecodedVoiceNote decodeVoiceNote(const Bytes& ogg);

// Mono 16-bit samples on the sink with this id, else the one with this name, else the default;
// returns once they were played.
void playTestTone(const std::optional<std::string>& id, const std::optional<std::string>& name,
                  const std::vector<std::int16_t>& samples, std::uint32_t rate);

// The level bytes of a waveform: the peak of each 50 ms, 0..255.
std::uint8_t waveformByte(float peak);

// The WAV file of 16-bit samples.
Bytes wavFile(const std::vector<std::int16_t>& samples, std::uint32_t rate, std::uint16_t channels);

}  // namespace orvel::native

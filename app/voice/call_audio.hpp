#pragma once

// The sound of one call: the microphone recorded from the sound server in 10 ms frames, through
// the voice processing the capture options ask for and the native capture hook, into the track
// the room publishes; and every friend's received track, each at its own volume, mixed, through
// the native render hook, to the chosen speaker. Both streams run on the sound server link's
// thread (voice_pulse.hpp); the calls here come from the app's event loop.
//
// Figures the media engine does not give are measured here: the level and energy of what is
// sent and of each track played, and the samples filled in when a track fell short.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/voice/voice_pulse.hpp"

namespace webrtc {
class AudioProcessing;
}

namespace orvel::rtc {
class NativeAudioSource;
class RemoteAudioTrack;
}  // namespace orvel::rtc

namespace orvel::voice {

// The microphone's capture settings.
struct MicOptions {
  std::optional<std::string> deviceId;  // none or "default": the server's default source
  bool echoCancellation = true;
  bool noiseSuppression = true;
  bool autoGainControl = true;
  bool highPassFilter = false;
  bool operator==(const MicOptions&) const = default;
};

// Running totals in the statistics' own terms.
struct AudioTotals {
  double audioLevel = 0;        // linear 0..1, the loudest sample of the last 100 ms
  double totalAudioEnergy = 0;  // sum of level² × seconds per 10 ms frame
  double totalSamplesDuration = 0;
  double concealedSamples = 0;       // samples filled in where the track fell short
  double totalSamplesReceived = 0;   // samples of the track played, the filled-in ones included
};

// A native hook that processes interleaved float frames in place.
using AudioHook = std::int32_t (*)(float* samples, std::size_t frames, std::uint32_t rate,
                                   std::uint32_t channels);

class CallAudio {
 public:
  static constexpr int kRate = 48000;
  static constexpr int kFrame = kRate / 100;  // samples per channel in 10 ms

  // `keep` holds whatever the hooks live in (the native library) for as long as this object.
  CallAudio(std::shared_ptr<PulseLink> link, AudioHook captureHook, AudioHook renderHook,
            std::shared_ptr<const void> keep = nullptr);
  ~CallAudio();
  CallAudio(const CallAudio&) = delete;
  CallAudio& operator=(const CallAudio&) = delete;

  // --- microphone ---
  // Opens the capture with these options (again, when it runs); throws PulseError, and then a
  // capture that ran keeps running with its options.
  void startMic(const MicOptions& options);
  void stopMic();
  bool micRunning() const;
  MicOptions micOptions() const;
  // Where processed frames go while sending; none: nowhere.
  void setMicTarget(std::shared_ptr<rtc::NativeAudioSource> target);
  // Muting stops the sending, not the capture.
  void setSending(bool on);
  bool sending() const;
  // The processed microphone sound so far ("media-source" figures).
  AudioTotals micTotals() const;
  std::uint64_t micFrames() const;
  bool captureHookInstalled() const { return captureHook_ != nullptr; }

  // --- speaker ---
  // Plays the mix on this sink (none or "default": the server's default); throws PulseError.
  void startOutput(const std::optional<std::string>& sink);
  void stopOutput();
  bool outputRunning() const;
  std::optional<std::string> outputSink() const;

  // Tracks by their sid; a track added again keeps its figures and volume.
  void addTrack(const std::string& sid, std::shared_ptr<rtc::RemoteAudioTrack> track);
  void removeTrack(const std::string& sid);
  // Linear, 0..10.
  void setTrackVolume(const std::string& sid, double volume);
  std::optional<double> trackVolume(const std::string& sid) const;
  std::optional<AudioTotals> trackTotals(const std::string& sid) const;

 private:
  struct Mic;
  struct Track;
  struct Output;

  static void onMicState(pa_stream* stream, void* self);
  static void onMicRead(pa_stream* stream, std::size_t bytes, void* self);
  static void onOutputWrite(pa_stream* stream, std::size_t bytes, void* self);
  static void closeStreamLocked(pa_stream* stream);
  void closeMicLocked();
  void closeOutputLocked();
  void micFrame(float* frame);
  void renderChunk(std::vector<float>& out);
  void configureProcessingLocked();

  std::shared_ptr<PulseLink> link_;
  AudioHook captureHook_;
  AudioHook renderHook_;
  std::shared_ptr<const void> keep_;

  // Under the link's lock from here on.
  std::unique_ptr<Mic> mic_;
  std::unique_ptr<Output> out_;
  std::map<std::string, std::unique_ptr<Track>> tracks_;
  MicOptions micOptions_;
  std::shared_ptr<rtc::NativeAudioSource> target_;
  bool sending_ = false;
  AudioTotals micTotals_;
  std::uint64_t micFrames_ = 0;
  std::unique_ptr<webrtc::AudioProcessing> apm_;
  bool processing_ = false;  // any of the capture's own processing is on
};

}  // namespace orvel::voice

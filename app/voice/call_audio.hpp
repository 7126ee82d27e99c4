#pragma once

// The sound of one call: the microphone recorded from the sound server in 10 ms frames, through
// the voice processing the capture options ask for and the native capture hook, into the track
// the room publishes (mono, unless the track takes stereo); and every friend's received track,
// each at its own volume, mixed, through the native render hook, to the chosen speaker.
//
// The microphone and the speaker each run on a sound thread of their own, raised where the
// system allows, that never waits for a lock the app takes nor allocates: the microphone's
// frames go to the published track through a queue that a sender thread empties, each received
// track comes in through a thread of its own into its playout's queue (track_playout.hpp), and
// the app reads the figures from snapshots. Opening a stream waits for the sound server: the
// app calls those from a worker, never from its event loop.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "app/voice/call_mix.hpp"
#include "app/voice/mic_frames.hpp"
#include "app/sound/pulse_link.hpp"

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

class CallAudio {
 public:
  static constexpr int kRate = 48000;
  static constexpr int kFrame = kRate / 100;  // samples per channel in 10 ms

  // `keep` holds whatever the hooks live in (the native library) for as long as this object.
  CallAudio(AudioHook captureHook, AudioHook renderHook, std::shared_ptr<const void> keep = nullptr);
  ~CallAudio();
  CallAudio(const CallAudio&) = delete;
  CallAudio& operator=(const CallAudio&) = delete;

  // The voice processing of a call (echo canceller, noise suppression, gain), all switched off.
  static std::unique_ptr<webrtc::AudioProcessing> makeProcessing();
  static void configure(webrtc::AudioProcessing& apm, const MicOptions& options);

  // --- microphone ---
  // Opens the capture with these options (again, when it runs); throws sound::PulseError, and then a
  // capture that ran keeps running with its options. Waits for the sound server.
  void startMic(const MicOptions& options);
  void stopMic();
  bool micRunning() const;
  MicOptions micOptions() const;
  // Where processed frames go while sending; none: nowhere.
  void setMicTarget(std::shared_ptr<rtc::NativeAudioSource> target);
  // Muting stops the sending, not the capture.
  void setSending(bool on) { mic_.setSending(on); }
  bool sending() const { return mic_.sending(); }
  // The processed microphone sound so far ("media-source" figures).
  AudioTotals micTotals() const { return mic_.totals(); }
  std::uint64_t micFrames() const { return mic_.frames(); }
  bool captureHookInstalled() const { return mic_.hooked(); }

  // --- speaker ---
  // Plays the mix on this sink (none or "default": the server's default); throws sound::PulseError.
  // Waits for the sound server.
  void startOutput(const std::optional<std::string>& sink);
  void stopOutput();
  bool outputRunning() const;
  std::optional<std::string> outputSink() const;
  // Times the sound server found the speaker's queue empty and played silence.
  std::uint64_t outputUnderflows() const { return underflows_.load(std::memory_order_relaxed); }

  // Tracks by their sid; a track added again keeps its figures and volume.
  void addTrack(const std::string& sid, std::shared_ptr<rtc::RemoteAudioTrack> track);
  void removeTrack(const std::string& sid);
  // Linear, 0..10.
  void setTrackVolume(const std::string& sid, double volume);
  std::optional<double> trackVolume(const std::string& sid) const;
  std::optional<AudioTotals> trackTotals(const std::string& sid) const;
  // The playout's queue and rate; `newWindow` starts its least and most afresh.
  std::optional<PlayoutFigures> trackPlayout(const std::string& sid, bool newWindow = false) const;

 private:
  struct Track;

  using Connect = std::function<int(pa_stream*, const pa_sample_spec&, pa_buffer_attr&)>;
  // A stream of the call's, ready, or thrown away with the server's reason; `connect` sets its
  // own callbacks and buffer sizes and connects it. With the link's lock held.
  static pa_stream* openStream(sound::PulseLink& link, const char* name, std::uint8_t channels,
                               const Connect& connect);
  static void onStreamState(pa_stream* stream, void* link);
  static void onMicRead(pa_stream* stream, std::size_t bytes, void* self);
  static void onOutputWrite(pa_stream* stream, std::size_t bytes, void* self);
  static void closeStream(pa_stream* stream);
  void configureProcessing(const MicOptions& options);
  void sendFrames(std::stop_token stop);
  void feed(Track& track);
  void unfeed(Track& track);

  std::shared_ptr<const void> keep_;
  std::unique_ptr<webrtc::AudioProcessing> apm_;
  MicFrames mic_;
  CallMix mix_;
  std::shared_ptr<sound::PulseLink> micLink_;
  std::shared_ptr<sound::PulseLink> outLink_;

  // The app's side: one start or stop at a time.
  mutable std::mutex control_;
  MicOptions micOptions_;
  std::optional<std::string> sink_;
  std::map<std::string, std::unique_ptr<Track>> tracks_;

  // Under the links' own locks.
  pa_stream* micStream_ = nullptr;
  pa_stream* outStream_ = nullptr;
  // The speaker's mix not yet taken by the server (sound thread only).
  float rendered_[kFrame * 2] = {};
  std::size_t renderedAt_ = kFrame * 2;
  std::atomic<std::uint64_t> underflows_{0};

  std::mutex targetMutex_;
  std::shared_ptr<rtc::NativeAudioSource> target_;
  std::jthread sender_;
};

}  // namespace orvel::voice

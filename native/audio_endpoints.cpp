/*
 * Looks up devices through Pulse and turns its records into EndpointState, with a short loudness
 * measurement added. It keeps no device state of its own, so each call searches the lists again by
 * the server's name. Calls that return a peak have to listen for kPeakSpan first, while the
 * setters and default lookups do not. Sessions come from MixerWatch instead.
 */
#include "native/audio_endpoints.hpp"

#include "native/mixer_watch.hpp"
#include "native/native_runtime.hpp"
#include "native/pulse_audio.hpp"

namespace orvel::native {

namespace {

// Long enough for a speaking user to show, short enough for a settings page.
constexpr Millis kPeakSpan{100};

// The monitor flag can be true only through endpointState, because captureEndpoints drops monitors
// first.
EndpointState stateOf(const PulseSource& s, float peak) {
  EndpointState e;
  e.id = s.name;
  e.name = s.description;
  e.extraFlag = s.monitor;
  e.muted = s.muted;
  e.volume = s.volume;
  e.peak = peak;
  e.bluetooth = s.bluetooth;
  e.handsFree = s.handsFree;
  return e;
}

EndpointState stateOf(const PulseSink& s, float peak) {
  EndpointState e;
  e.id = s.name;
  e.name = s.description;
  e.muted = s.muted;
  e.volume = s.volume;
  e.peak = peak;
  return e;
}

}  // namespace

std::optional<std::string> defaultInput() {
  return Pulse::instance().defaultSource();
}

std::optional<std::string> defaultOutput() {
  return Pulse::instance().defaultSink();
}

std::vector<EndpointState> captureEndpoints() {
  std::vector<PulseSource> sources;
  for (auto& s : Pulse::instance().sources())
    if (!s.monitor) sources.push_back(std::move(s));
  std::vector<std::string> names;
  for (const auto& s : sources) names.push_back(s.name);
  // One call measures all microphones together. The peaks are matched to the sources by position,
  // so neither list may be reordered in between.
  const auto peaks = measurePeaks(names, kPeakSpan);
  std::vector<EndpointState> out;
  for (std::size_t i = 0; i < sources.size(); ++i) out.push_back(stateOf(sources[i], peaks[i]));
  return out;
}

EndpointState endpointState(const std::string& id, bool capture) {
  if (capture) {
    for (const auto& s : Pulse::instance().sources())
      if (s.name == id) return stateOf(s, measurePeaks({s.name}, kPeakSpan)[0]);
    throw Failure("no such microphone: " + id);
  }
  // A sink is measured through its monitor source, which carries what the sink plays; the sink
  // itself cannot be recorded from.
  for (const auto& s : Pulse::instance().sinks())
    if (s.name == id) return stateOf(s, measurePeaks({s.monitorSource}, kPeakSpan)[0]);
  throw Failure("no such playback device: " + id);
}

void endpointSetMute(const std::string& id, bool mute) {
  // Capture or playback: the name tells.
  bool capture = false;
  // An id that matches no source is passed on as a playback device, without checking that such a
  // sink exists.
  for (const auto& s : Pulse::instance().sources()) capture = capture || s.name == id;
  Pulse::instance().setMute(capture, id, mute);
}

void endpointSetVolume(const std::string& id, float volume) {
  bool capture = false;
  for (const auto& s : Pulse::instance().sources()) capture = capture || s.name == id;
  Pulse::instance().setVolume(capture, id, volume);
}

std::vector<AudioEndpointSnapshot> audioSessionsSnapshot() {
  return MixerWatch::instance().snapshot();
}

}  // namespace orvel::native

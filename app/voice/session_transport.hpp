#pragma once

// The two adapters a voice session puts between its call and the rest: the transport adapter,
// which brings the session's devices, friend volumes, levels and echo setting into each connect
// and runs the session's microphone tick while connected; and the cue gate, which drops the cues
// whose sound group the user switched off. The call itself reads no settings and no devices.

#include <qcoro/qcorotask.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "app/platform/clock.hpp"
#include "app/sound/cue.hpp"
#include "app/voice/media_transport.hpp"

namespace orvel::voice {

class SessionTransport {
 public:
  static constexpr platform::Millis kTick{5000};

  using DevicePair = std::pair<std::optional<std::string>, std::optional<std::string>>;

  // What the session does for the adapter; an unset hook does nothing (or gives nothing).
  struct Hooks {
    std::function<QCoro::Task<DevicePair>()> pickDevices;  // (microphone, speaker)
    std::function<std::map<std::int64_t, double>()> friendVolumes;
    std::function<bool()> levelVoices;
    std::function<std::map<std::int64_t, settings::LevelMemory>()> friendLevels;
    std::function<bool()> echoCancellation;
    std::function<void(std::optional<std::string> input)> micStarted;
    std::function<void()> micTick;
    std::function<void(bool on)> micEnabled;
    std::function<void(std::map<std::int64_t, settings::LevelMemory>)> persistLevels;
  };

  SessionTransport(MediaTransport& media, Hooks hooks, platform::Clock& clock)
      : media_(media), hooks_(std::move(hooks)), clock_(clock) {}

  MediaTransport& media() { return media_; }
  bool ticking() const { return tick_.active(); }

  // A failure reaches the caller, which disconnects.
  QCoro::Task<> connect(std::string url, std::string token);
  QCoro::Task<> disconnect();

  QCoro::Task<> setMicEnabled(bool on);
  void setPlaybackEnabled(bool on) { media_.setPlaybackEnabled(on); }
  bool cameraAllowed() const { return media_.cameraAllowed(); }
  QCoro::Task<> setCameraEnabled(bool on, std::optional<std::string> deviceId) {
    return media_.setCameraEnabled(on, std::move(deviceId));
  }
  void setCameraHidden(std::int64_t user, bool hidden) { media_.setCameraHidden(user, hidden); }
  void setCamerasSubscribed(bool on) { media_.setCamerasSubscribed(on); }
  QCoro::Task<> ensureSubscribed() { return media_.ensureSubscribed(); }
  void setCameraPaused(bool paused) { media_.setCameraPaused(paused); }
  void setCameraQuality(std::int64_t user, CameraQuality quality) {
    media_.setCameraQuality(user, quality);
  }
  void setSenderLevels(std::map<std::int64_t, int> levels) {
    media_.setSenderLevels(std::move(levels));
  }

 private:
  void persist();

  MediaTransport& media_;
  Hooks hooks_;
  platform::Clock& clock_;
  platform::Timer tick_;
};

// Drops the cues of the groups switched off in the settings; the player keeps its own volume and
// deafened rules.
class SwitchedCues {
 public:
  SwitchedCues(sound::CueOutput* player,
               std::function<std::set<settings::SoundGroup>()> switchedOff)
      : player_(player), switchedOff_(std::move(switchedOff)) {}
  void play(sound::Cue cue) const;

 private:
  sound::CueOutput* player_;
  std::function<std::set<settings::SoundGroup>()> switchedOff_;
};

}  // namespace orvel::voice

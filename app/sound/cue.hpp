#pragma once

// The app's sound cues and the output that plays them. The voice session owns the output,
// filters cues by the groups switched off in the settings and sets the volume.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/settings/settings_values.hpp"

namespace orvel::sound {

// A cue's name is also its file name.
enum class Cue {
  joined,
  left,
  friendJoined,
  friendLeft,
  friendLive,
  voiceActivity,
  muted,
  unmuted,
  deafened,
  undeafened,
  pttOn,
  pttOff,
  message,
  disconnected,
  reconnected
};

constexpr std::string_view cueName(Cue cue) {
  constexpr std::string_view names[] = {"joined",     "left",          "friendJoined", "friendLeft",
                                        "friendLive", "voiceActivity", "muted",        "unmuted",
                                        "deafened",   "undeafened",    "pttOn",        "pttOff",
                                        "message",    "disconnected",  "reconnected"};
  return names[static_cast<int>(cue)];
}

constexpr settings::SoundGroup soundGroupOf(Cue cue) {
  switch (cue) {
    case Cue::joined:
    case Cue::left:
      return settings::SoundGroup::myJoins;
    case Cue::friendJoined:
    case Cue::friendLeft:
    case Cue::voiceActivity:
      return settings::SoundGroup::friendJoins;
    case Cue::friendLive:
      return settings::SoundGroup::friendLive;
    case Cue::muted:
    case Cue::unmuted:
      return settings::SoundGroup::mute;
    case Cue::deafened:
    case Cue::undeafened:
      return settings::SoundGroup::deafen;
    case Cue::pttOn:
    case Cue::pttOff:
      return settings::SoundGroup::pushToTalk;
    case Cue::message:
      return settings::SoundGroup::messages;
    case Cue::disconnected:
    case Cue::reconnected:
      return settings::SoundGroup::connection;
  }
  return settings::SoundGroup::connection;
}

// Plays cues without waiting; failures are the output's own to log.
class CueOutput {
 public:
  virtual ~CueOutput() = default;
  virtual void play(Cue cue) = 0;
  virtual void setVolume(double volume) = 0;
  virtual void dispose() = 0;
  // Where cues play: asked before each cue (the output the user chose, or none: the default).
  virtual void followOutput(std::function<std::optional<std::string>()>) {}
};

}  // namespace orvel::sound

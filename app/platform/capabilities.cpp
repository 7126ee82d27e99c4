/*
 * Builds the fixed switch sets and holds the one set that the whole process reads. The phone set
 * is derived from the desktop set and the headset set from the phone set, so a change to an
 * earlier one carries over unless it is overridden. A start-up choice has to come before the first
 * read; without one, the first read installs the desktop set.
 */
#include "app/platform/capabilities.hpp"

#include <cmath>
#include <mutex>

namespace orvel::platform {

namespace {

// The desktop build: the switches of the desktop build the app was designed for, since our own
// native library is built here too.
Capabilities linuxBuild() {
  Capabilities caps;
  caps.platform = "linux";
  caps.desktopShell = true;
  caps.selfUpdate = true;
  caps.streamHelper = true;
  caps.nativeLibrary = true;
  caps.defaultDevices = true;
  caps.deviceChoice = true;
  caps.nativeVoiceNotes = true;
  caps.voiceNotes = true;
  caps.askPermissions = false;
  caps.phoneAudio = false;
  caps.phoneStartup = false;
  caps.phoneChrome = false;
  caps.touch = false;
  caps.audioContexts = false;
  caps.backButton = false;
  caps.voicePeerConnection = true;
  caps.inAppWatch = false;
  caps.voiceChains = true;
  caps.audioHealth = true;
  caps.notifications = true;
  caps.autostart = true;
  caps.nativeActivity = true;
  caps.nativeIdle = true;
  caps.screenLock = true;
  caps.headsetLive = false;
  caps.apkUpdate = false;
  caps.fileDrop = true;
  return caps;
}

// A phone runs no helper and loads no native library: voice goes through the room client
// alone, streams are watched inside the app and updates come as packages.
Capabilities phoneBuild() {
  // Switches not named below keep their desktop value: voiceNotes, voicePeerConnection and
  // notifications stay on, headsetLive stays off and platform stays "linux". A switch added to the
  // desktop set needs a decision here too.
  Capabilities caps = linuxBuild();
  caps.desktopShell = false;
  caps.selfUpdate = false;
  caps.streamHelper = false;
  caps.nativeLibrary = false;
  caps.defaultDevices = false;
  caps.deviceChoice = false;
  caps.nativeVoiceNotes = false;
  caps.askPermissions = true;
  caps.phoneAudio = true;
  caps.phoneStartup = true;
  caps.phoneChrome = true;
  caps.touch = true;
  caps.audioContexts = true;
  caps.backButton = true;
  caps.inAppWatch = true;
  caps.voiceChains = false;
  caps.audioHealth = false;
  caps.autostart = false;
  caps.nativeActivity = false;
  caps.nativeIdle = false;
  caps.screenLock = false;
  caps.apkUpdate = true;
  caps.fileDrop = false;
  return caps;
}

struct Chosen {
  std::once_flag once;
  Capabilities caps;
};

Chosen& chosen() {
  static Chosen c;
  return c;
}

}  // namespace

const Capabilities& Capabilities::current() {
  auto& c = chosen();
  std::call_once(c.once, [&c] { c.caps = linuxBuild(); });
  return c.caps;
}

void Capabilities::choose(Capabilities caps) {
  auto& c = chosen();
  // Spends the flag with an empty call, so that a later current() does not overwrite the choice
  // with the desktop set. The assignment below is outside the flag's protection, so it must not
  // run while other threads read the set.
  std::call_once(c.once, [] {});
  c.caps = std::move(caps);
}

Capabilities Capabilities::desktop() {
  return linuxBuild();
}

Capabilities Capabilities::phone() {
  return phoneBuild();
}

Capabilities Capabilities::headset() {
  return phoneBuild().withHeadsetLive();
}

std::optional<Capabilities> Capabilities::named(std::string_view build) {
  // Names match exactly, case included: "Phone" gives none.
  if (build == "desktop") return desktop();
  if (build == "phone") return phone();
  if (build == "headset") return headset();
  return std::nullopt;
}

bool Capabilities::phoneSized(double width, double height) {
  const double shorter = std::fmin(width, height);
  // fmin passes over a NaN and returns the other side, so NaN and 400 would count as phone-sized
  // without this check. The limit itself is excluded: 599 by 900 gives true, 600 by 900 false.
  if (std::isnan(width) || std::isnan(height)) return false;
  return shorter < 600;
}

Capabilities Capabilities::withHeadsetLive() const {
  Capabilities copy = *this;
  copy.headsetLive = true;
  return copy;
}

}  // namespace orvel::platform

#include "app/platform/capabilities.hpp"

#include <cmath>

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

}  // namespace

const Capabilities& Capabilities::current() {
  static const Capabilities caps = linuxBuild();
  return caps;
}

bool Capabilities::phoneSized(double width, double height) {
  const double shorter = std::fmin(width, height);
  if (std::isnan(width) || std::isnan(height)) return false;
  return shorter < 600;
}

Capabilities Capabilities::withHeadsetLive() const {
  Capabilities copy = *this;
  copy.headsetLive = true;
  return copy;
}

}  // namespace orvel::platform

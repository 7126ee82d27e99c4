#pragma once

// What this build of the app can do. The switch set is fixed before anything reads it; nothing
// asks the operating system at run time. Optional features are wired up or shown only when their
// switch is on. The desktop set is the default; the phone and headset sets can be chosen once at
// start-up, so that their paths run on this machine too.

#include <optional>
#include <string>
#include <string_view>

namespace orvel::platform {

struct Capabilities {
  std::string platform;        // the operating system's name: "linux", "windows", "android"
  bool desktopShell{};         // main window, tray, unread badge, quit sequence
  bool selfUpdate{};           // zip self-updater (only with desktopShell)
  bool streamHelper{};         // look for orvel-stream beside the app; streaming settings
  bool nativeLibrary{};        // load the native library when the push-to-talk hook opens
  bool defaultDevices{};       // default devices and the mixer watch through the native library
  bool deviceChoice{};         // device lists in the settings page and the test tone
  bool nativeVoiceNotes{};     // voice-note recorder and decoder of the native library
  bool voiceNotes{};           // voice messages in chat at all
  bool askPermissions{};       // ask for microphone and camera permission first
  bool phoneAudio{};           // phone audio-session hold around calls
  bool phoneStartup{};         // early toolkit binding; data in the application-support folder
  bool phoneChrome{};          // safe areas, system bar colours, drawer layout
  bool touch{};                // touch-sized controls; no system notifications, no file drop
  bool audioContexts{};        // platform audio contexts for the cue and clip players
  bool backButton{};           // the back button moves the app to the background
  bool voicePeerConnection{};  // the voice room's peer connections come from our own factory
  bool inAppWatch{};           // watch streams inside the app instead of a helper window
  bool voiceChains{};          // native capture chain and render hook
  bool audioHealth{};          // native audio health: setup check, health watch, changes card
  bool notifications{};        // system notifications (when touch is off)
  bool autostart{};            // start with the desktop session; startup switches
  bool nativeActivity{};       // running game sampled through the native library
  bool nativeIdle{};           // system-wide input idle time through the native library
  bool screenLock{};           // "Mute the microphone when the screen locks"
  bool headsetLive{};          // go live from a headset inside the app
  bool apkUpdate{};            // the phone package updater
  bool fileDrop{};             // dropping files onto the window (when touch is off)

  // The set of this build: the desktop set unless start-up chose another.
  static const Capabilities& current();
  // Chooses the set for the rest of the run; before anything reads `current`.
  static void choose(Capabilities caps);

  static Capabilities desktop();
  // A phone: the drawer layout, touch, watching inside the app, the package updater.
  static Capabilities phone();
  // A headset: the phone set that also goes live from its own screen.
  static Capabilities headset();
  // "desktop", "phone" or "headset"; none for any other name.
  static std::optional<Capabilities> named(std::string_view build);

  // True when the shorter side of a logical size is under 600; a side that is not a number
  // gives false.
  static bool phoneSized(double width, double height);

  // The headset variant: the same set with headsetLive on.
  Capabilities withHeadsetLive() const;

  friend bool operator==(const Capabilities&, const Capabilities&) = default;
};

}  // namespace orvel::platform

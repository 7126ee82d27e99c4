#pragma once

// Everything the app keeps across runs, as one immutable record replaced whole on every change.
// Its JSON form is settings.json; the reader is lenient (each key on its own, checked for its
// kind, clamped or replaced by its default) and never fails on the content of an object.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "settings/ordered_map.hpp"
#include "settings/settings_values.hpp"
#include "settings/windows_change.hpp"

#ifndef ORVEL_DEFAULT_SERVER
#define ORVEL_DEFAULT_SERVER "https://orvel.example"
#endif

namespace orvel {

// The server address of a fresh install; a build setting.
inline constexpr std::string_view kDefaultServer = ORVEL_DEFAULT_SERVER;

// The nearest allowed UI scale: on the 0.05 grid within 0.80..1.50; 1.0 for a non-finite value.
double snapScale(double value);

// The one nickname rule: trimmed; none when empty; at most 32 code points, trimmed again.
std::optional<std::string> settingsNickname(const std::optional<std::string>& text);

using UserId = std::int64_t;
using ChannelId = std::int64_t;

struct AppSettings {
  std::string server{kDefaultServer};
  double uiScale = 1.0;
  std::optional<std::string> inputDevice;
  std::optional<std::string> outputDevice;
  std::optional<std::string> cameraDevice;
  PttMode pttMode = PttMode::open;
  std::optional<HotKey> pttKey;
  OrderedMap<UserId, double> friendVolume;  // 0..2
  bool flashTaskbar = true;
  bool muteOnLock = false;
  bool voiceNotify = true;
  bool voiceNotifySound = true;
  bool mentionNotify = true;
  bool statusDnd = false;
  std::int64_t pttReleaseMs = 150;           // 0..500
  double soundsVolume = 1.0;                 // 0..1
  OrderedMap<std::string, double> micGains;  // dB per input device key
  bool runAtStartup = false;
  bool startInTray = true;
  bool levelVoices = true;
  OrderedMap<ShortcutAction, Shortcut> shortcuts;
  std::set<SoundGroup> soundsOff;
  StreamSettings streaming;
  VoiceProcessing voice;
  std::optional<std::string> skippedUpdate;
  std::optional<LastCall> lastCall;
  std::optional<std::int64_t> detailedLogsUntil;
  std::optional<std::int64_t> detailedLogsAck;
  bool feedbackSeen = false;
  std::vector<WindowsChange> windowsChanges;  // oldest first
  OrderedMap<std::string, std::string> healthReported;
  std::set<std::string> healthDismissed;
  std::optional<std::int64_t> setupCheck;  // 0..1; none: not decided yet
  bool autoRejoin = false;
  std::optional<std::string> autoRejoinGame;
  // Per server address, as it stands in `server`.
  OrderedMap<std::string, OrderedMap<UserId, LevelMemory>> friendLevels;
  OrderedMap<std::string, OrderedMap<UserId, std::string>> nicknames;
  OrderedMap<std::string, std::set<ChannelId>> mutedChannels;
  std::int64_t voiceDefaults = 0;  // 0..1
  bool shareActivity = true;
  bool showActivity = true;
  std::int64_t activityDefaults = 0;  // 0..1

  // One argument per field; a left-out argument keeps the field. For the fields that may be
  // none, std::nullopt clears the field.
  struct With {
    std::optional<std::string> server;
    std::optional<double> uiScale;
    Clearable<std::string> inputDevice;
    Clearable<std::string> outputDevice;
    Clearable<std::string> cameraDevice;
    std::optional<PttMode> pttMode;
    Clearable<HotKey> pttKey;
    std::optional<OrderedMap<UserId, double>> friendVolume;
    std::optional<bool> flashTaskbar;
    std::optional<bool> muteOnLock;
    std::optional<bool> voiceNotify;
    std::optional<bool> voiceNotifySound;
    std::optional<bool> mentionNotify;
    std::optional<bool> statusDnd;
    std::optional<std::int64_t> pttReleaseMs;
    std::optional<double> soundsVolume;
    std::optional<OrderedMap<std::string, double>> micGains;
    std::optional<bool> runAtStartup;
    std::optional<bool> startInTray;
    std::optional<bool> levelVoices;
    std::optional<OrderedMap<ShortcutAction, Shortcut>> shortcuts;
    std::optional<std::set<SoundGroup>> soundsOff;
    std::optional<StreamSettings> streaming;
    std::optional<VoiceProcessing> voice;
    Clearable<std::string> skippedUpdate;
    Clearable<LastCall> lastCall;
    Clearable<std::int64_t> detailedLogsUntil;
    Clearable<std::int64_t> detailedLogsAck;
    std::optional<bool> feedbackSeen;
    std::optional<std::vector<WindowsChange>> windowsChanges;
    std::optional<OrderedMap<std::string, std::string>> healthReported;
    std::optional<std::set<std::string>> healthDismissed;
    Clearable<std::int64_t> setupCheck;
    std::optional<bool> autoRejoin;
    Clearable<std::string> autoRejoinGame;
    std::optional<OrderedMap<std::string, OrderedMap<UserId, LevelMemory>>> friendLevels;
    std::optional<OrderedMap<std::string, OrderedMap<UserId, std::string>>> nicknames;
    std::optional<OrderedMap<std::string, std::set<ChannelId>>> mutedChannels;
    std::optional<std::int64_t> voiceDefaults;
    std::optional<bool> shareActivity;
    std::optional<bool> showActivity;
    std::optional<std::int64_t> activityDefaults;
  };

  // Never fails; a value that is not an object reads as the defaults.
  static AppSettings fromJson(const Json& object);
  // Keys in the file's fixed order.
  Json toJson() const;
  // Checks and clamps nothing.
  AppSettings copyWith(const With& changes) const;

  // The voice-defaults migration: once, and open talk becomes voice activity where this build
  // offers the native capture chain.
  AppSettings migrated(bool hasCaptureChain) const;
  // Decides the setup check once: offered (0) on a first run, done (1) after a migrated one.
  AppSettings withSetupCheckDecided() const;

  std::set<ChannelId> mutedIn(const std::string& server) const;
  AppSettings withMuted(const std::string& server, const std::set<ChannelId>& channels) const;
  OrderedMap<UserId, std::string> nicknamesIn(const std::string& server) const;
  AppSettings withNickname(const std::string& server, UserId user,
                           const std::optional<std::string>& nickname) const;
  OrderedMap<UserId, LevelMemory> levelsFor(const std::string& server) const;
  AppSettings withLevels(const std::string& server,
                         const OrderedMap<UserId, LevelMemory>& levels) const;
  std::optional<double> micGainFor(const std::string& deviceKey) const;
  AppSettings withMicGain(const std::string& deviceKey, double gainDb) const;

  friend bool operator==(const AppSettings&, const AppSettings&) = default;
};

}  // namespace orvel

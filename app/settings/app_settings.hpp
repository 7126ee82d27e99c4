#pragma once

// Everything the app keeps across runs, as one immutable record replaced whole on every change.
// Its JSON form is settings.json; the reader is lenient (each key on its own, checked for its
// kind, clamped or replaced by its default) and never fails on the content of an object.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/settings/ordered_map.hpp"
#include "app/settings/settings_rules.hpp"
#include "app/settings/settings_values.hpp"
#include "app/settings/windows_change.hpp"

#ifndef ORVEL_DEFAULT_SERVER
#define ORVEL_DEFAULT_SERVER "https://orvel.example"
#endif

namespace orvel::settings {

// The server address of a fresh install; a build setting.
inline constexpr std::string_view kDefaultServer = ORVEL_DEFAULT_SERVER;

// The settings record's fields, declared once, in the file's key order:
//   X(type, field, default, "key", rule)
// The record, its copy arguments, its reader and its writer are all made from this list.
#define ORVEL_APP_SETTINGS_FIELDS(X)                                                               \
  X(std::string, server, std::string(kDefaultServer), "server", Text)                              \
  X(double, uiScale, 1.0, "ui_scale", UiScale)                                                     \
  X(std::optional<std::string>, inputDevice, std::nullopt, "input_device", MaybeText)              \
  X(std::optional<std::string>, outputDevice, std::nullopt, "output_device", MaybeText)            \
  X(std::optional<std::string>, cameraDevice, std::nullopt, "camera_device", MaybeText)            \
  X(PttMode, pttMode, PttMode::open, "ptt_mode", PttModeRule)                                      \
  X(std::optional<HotKey>, pttKey, std::nullopt, "ptt_key", MaybeRecord<HotKey>)                   \
  X(VolumeByUser, friendVolume, {}, "friend_volume", FriendVolumes)                                \
  X(bool, flashTaskbar, true, "flash_taskbar", Switch)                                             \
  X(bool, muteOnLock, false, "mute_on_lock", Switch)                                               \
  X(bool, voiceNotify, true, "voice_notify", Switch)                                               \
  X(bool, voiceNotifySound, true, "voice_notify_sound", Switch)                                    \
  X(bool, mentionNotify, true, "mention_notify", Switch)                                           \
  X(bool, statusDnd, false, "status_dnd", Switch)                                                  \
  X(std::int64_t, pttReleaseMs, 150, "ptt_release_ms", ReleaseMs)                                  \
  X(double, soundsVolume, 1.0, "sounds_volume", UnitVolume)                                        \
  X(GainByDevice, micGains, {}, "mic_gains", MicGains)                                             \
  X(bool, runAtStartup, false, "run_at_startup", Switch)                                           \
  X(bool, startInTray, true, "start_in_tray", Switch)                                              \
  X(bool, levelVoices, true, "level_voices", Switch)                                               \
  X(ShortcutMap, shortcuts, {}, "shortcuts", Shortcuts)                                            \
  X(std::set<SoundGroup>, soundsOff, {}, "cue_switches", CueSwitches)                              \
  X(StreamSettings, streaming, {}, "streaming", Whole<StreamSettings>)                             \
  X(VoiceProcessing, voice, {}, "voice_processing", Whole<VoiceProcessing>)                        \
  X(std::optional<std::string>, skippedUpdate, std::nullopt, "skipped_update", MaybeText)          \
  X(std::optional<LastCall>, lastCall, std::nullopt, "last_call", MaybeRecord<LastCall>)           \
  X(std::optional<std::int64_t>, detailedLogsUntil, std::nullopt, "detailed_logs_until",           \
    MaybeInteger)                                                                                  \
  X(std::optional<std::int64_t>, detailedLogsAck, std::nullopt, "detailed_logs_ack",               \
    MaybeInteger)                                                                                  \
  X(bool, feedbackSeen, false, "feedback_seen", Mark)                                              \
  X(std::vector<WindowsChange>, windowsChanges, {}, "windows_changes", WindowsChanges)             \
  X(TextByKey, healthReported, {}, "health_reported", TextsByKey)                                 \
  X(std::set<std::string>, healthDismissed, {}, "health_dismissed", TextSet)                       \
  X(std::optional<std::int64_t>, setupCheck, std::nullopt, "setup_check", MaybeDecision)          \
  X(bool, autoRejoin, false, "auto_rejoin", Mark)                                                  \
  X(std::optional<std::string>, autoRejoinGame, std::nullopt, "auto_rejoin_game", MaybeText)       \
  X(std::int64_t, voiceDefaults, 0, "voice_defaults", Decision)                                    \
  X(bool, shareActivity, true, "share_activity", Switch)                                           \
  X(bool, showActivity, true, "show_activity", Switch)                                             \
  X(std::int64_t, activityDefaults, 0, "activity_defaults", Decision)                              \
  X(LevelsByServer, friendLevels, {}, "friend_levels", FriendLevels)                               \
  X(NicknamesByServer, nicknames, {}, "nicknames", Nicknames)                                      \
  X(MutedByServer, mutedChannels, {}, "muted_channels", MutedChannels)

// What a copy may change of a field: a left-out argument keeps it; for a field that may be
// none, std::nullopt clears it.
template <class T>
struct SettingChange {
  using Type = std::optional<T>;
};
template <class T>
struct SettingChange<std::optional<T>> {
  using Type = Clearable<T>;
};

struct AppSettings {
#define ORVEL_SETTINGS_MEMBER(T, name, initial, key, rule) T name = initial;
  ORVEL_APP_SETTINGS_FIELDS(ORVEL_SETTINGS_MEMBER)
#undef ORVEL_SETTINGS_MEMBER

  // One argument per field.
  struct With {
#define ORVEL_SETTINGS_CHANGE(T, name, initial, key, rule) typename SettingChange<T>::Type name;
    ORVEL_APP_SETTINGS_FIELDS(ORVEL_SETTINGS_CHANGE)
#undef ORVEL_SETTINGS_CHANGE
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

}  // namespace orvel::settings

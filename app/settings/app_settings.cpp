#include "settings/app_settings.hpp"

#include <cmath>

namespace orvel {

namespace lj = lenient;

double snapScale(double value) {
  if (!std::isfinite(value)) return 1.0;
  const double steps = lj::clamp(std::round(lj::clamp(value * 20, -1e9, 1e9)), 16.0, 30.0);
  return steps / 20;
}

namespace {

// Decodes one code point at `i`; a malformed byte counts as one code point of its own.
char32_t nextCodePoint(std::string_view text, std::size_t& i) {
  const auto byte = static_cast<unsigned char>(text[i]);
  int length = byte < 0x80           ? 1
               : (byte >> 5) == 0x6  ? 2
               : (byte >> 4) == 0xe  ? 3
               : (byte >> 3) == 0x1e ? 4
                                     : 0;
  if (length == 0 || i + length > text.size()) {
    ++i;
    return 0xfffd;
  }
  char32_t point = length == 1 ? byte : byte & (0x7f >> length);
  for (int k = 1; k < length; ++k) {
    const auto next = static_cast<unsigned char>(text[i + k]);
    if ((next & 0xc0) != 0x80) {
      ++i;
      return 0xfffd;
    }
    point = (point << 6) | (next & 0x3f);
  }
  i += length;
  return point;
}

bool isWhiteSpace(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
         c == 0x3000 || c == 0xfeff;
}

// Byte offsets of each code point's start, plus the text's end.
std::vector<std::size_t> codePointStarts(std::string_view text, std::vector<char32_t>& points) {
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i < text.size();) {
    starts.push_back(i);
    points.push_back(nextCodePoint(text, i));
  }
  starts.push_back(text.size());
  return starts;
}

std::string trimmed(std::string_view text, bool left) {
  std::vector<char32_t> points;
  const auto starts = codePointStarts(text, points);
  std::size_t first = 0;
  std::size_t last = points.size();
  if (left) {
    while (first < last && isWhiteSpace(points[first])) ++first;
  }
  while (last > first && isWhiteSpace(points[last - 1])) --last;
  return std::string(text.substr(starts[first], starts[last] - starts[first]));
}

}  // namespace

std::optional<std::string> settingsNickname(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string nickname = trimmed(*text, true);
  if (nickname.empty()) return std::nullopt;
  std::vector<char32_t> points;
  const auto starts = codePointStarts(nickname, points);
  if (points.size() > 32)
    nickname = trimmed(std::string_view(nickname).substr(0, starts[32]), false);
  return nickname;
}

// ---------------------------------------------------------------------------------------------
// Reading.

namespace {

template <class F>
void forEachEntry(const Json* value, F&& f) {
  if (!value || !value->is_object()) return;
  for (const auto& [key, entry] : value->items()) f(key, entry);
}

}  // namespace

AppSettings AppSettings::fromJson(const Json& object) {
  AppSettings s;
  if (!object.is_object()) return s;
  const auto at = [&](std::string_view key) { return lj::find(object, key); };

  s.server = lj::text(at("server")).value_or(std::string(kDefaultServer));
  if (auto scale = lj::number(at("ui_scale"))) s.uiScale = snapScale(*scale);
  s.inputDevice = lj::text(at("input_device"));
  s.outputDevice = lj::text(at("output_device"));
  s.cameraDevice = lj::text(at("camera_device"));
  s.pttMode = pttModeFromWire(at("ptt_mode"));
  if (const Json* key = at("ptt_key")) s.pttKey = HotKey::fromJson(*key);
  forEachEntry(at("friend_volume"), [&](const std::string& key, const Json& value) {
    auto user = lj::integerKey(key);
    auto volume = lj::number(&value);
    if (user && volume) s.friendVolume.set(*user, lj::clamp(*volume, 0.0, 2.0));
  });
  s.flashTaskbar = lj::boolean(at("flash_taskbar")).value_or(true);
  s.muteOnLock = lj::boolean(at("mute_on_lock")).value_or(false);
  s.voiceNotify = lj::boolean(at("voice_notify")).value_or(true);
  s.voiceNotifySound = lj::boolean(at("voice_notify_sound")).value_or(true);
  s.mentionNotify = lj::boolean(at("mention_notify")).value_or(true);
  s.statusDnd = lj::boolean(at("status_dnd")).value_or(false);
  if (auto ms = lj::number(at("ptt_release_ms"))) s.pttReleaseMs = lj::roundClamped(*ms, 0, 500);
  if (auto volume = lj::number(at("sounds_volume"))) s.soundsVolume = lj::clamp(*volume, 0.0, 1.0);
  forEachEntry(at("mic_gains"), [&](const std::string& key, const Json& value) {
    if (auto gain = lj::number(&value)) s.micGains.set(key, *gain);
  });
  s.runAtStartup = lj::boolean(at("run_at_startup")).value_or(false);
  s.startInTray = lj::boolean(at("start_in_tray")).value_or(true);
  s.levelVoices = lj::boolean(at("level_voices")).value_or(true);
  if (const Json* shortcuts = at("shortcuts"); shortcuts && shortcuts->is_object()) {
    for (const auto& member : proto::WireEnum<ShortcutAction>::members) {
      const Json* value = lj::find(*shortcuts, member.wire);
      if (!value) continue;
      if (auto shortcut = Shortcut::fromJson(*value)) s.shortcuts.set(member.value, *shortcut);
    }
  }
  if (const Json* cues = at("cue_switches"); cues && cues->is_object()) {
    for (const auto& member : proto::WireEnum<SoundGroup>::members) {
      if (lj::isFalse(lj::find(*cues, member.wire))) s.soundsOff.insert(member.value);
    }
  }
  if (const Json* streaming = at("streaming")) s.streaming = StreamSettings::fromJson(*streaming);
  if (const Json* voice = at("voice_processing")) s.voice = VoiceProcessing::fromJson(*voice);
  s.skippedUpdate = lj::text(at("skipped_update"));
  if (const Json* call = at("last_call")) s.lastCall = LastCall::fromJson(*call);
  s.detailedLogsUntil = lj::integer(at("detailed_logs_until"));
  s.detailedLogsAck = lj::integer(at("detailed_logs_ack"));
  s.feedbackSeen = lj::isTrue(at("feedback_seen"));
  if (const Json* changes = at("windows_changes"); changes && changes->is_array()) {
    for (const auto& element : *changes) {
      if (auto change = WindowsChange::fromJson(element)) s.windowsChanges.push_back(*change);
    }
  }
  forEachEntry(at("health_reported"), [&](const std::string& key, const Json& value) {
    if (auto text = lj::text(&value)) s.healthReported.set(key, *text);
  });
  if (const Json* dismissed = at("health_dismissed"); dismissed && dismissed->is_array()) {
    for (const auto& element : *dismissed) {
      if (auto text = lj::text(&element)) s.healthDismissed.insert(*text);
    }
  }
  if (auto check = lj::integer(at("setup_check"))) s.setupCheck = lj::clamp(*check, 0, 1);
  s.autoRejoin = lj::isTrue(at("auto_rejoin"));
  s.autoRejoinGame = lj::text(at("auto_rejoin_game"));
  forEachEntry(at("friend_levels"), [&](const std::string& server, const Json& inner) {
    if (!inner.is_object()) return;
    OrderedMap<UserId, LevelMemory> levels;
    for (const auto& [key, value] : inner.items()) {
      auto user = lj::integerKey(key);
      auto level = LevelMemory::fromJson(value);
      if (user && level) levels.set(*user, *level);
    }
    s.friendLevels.set(server, std::move(levels));
  });
  forEachEntry(at("nicknames"), [&](const std::string& server, const Json& inner) {
    if (!inner.is_object()) return;
    OrderedMap<UserId, std::string> names;
    for (const auto& [key, value] : inner.items()) {
      auto user = lj::integerKey(key);
      auto nickname = settingsNickname(lj::text(&value));
      if (user && nickname) names.set(*user, *nickname);
    }
    if (!names.empty()) s.nicknames.set(server, std::move(names));
  });
  forEachEntry(at("muted_channels"), [&](const std::string& server, const Json& inner) {
    if (!inner.is_array()) return;
    std::set<ChannelId> channels;
    for (const auto& element : inner) {
      if (auto id = lj::integer(&element); id && *id >= 0) channels.insert(*id);
    }
    if (!channels.empty()) s.mutedChannels.set(server, std::move(channels));
  });
  if (auto value = lj::integer(at("voice_defaults"))) s.voiceDefaults = lj::clamp(*value, 0, 1);
  s.shareActivity = lj::boolean(at("share_activity")).value_or(true);
  s.showActivity = lj::boolean(at("show_activity")).value_or(true);
  if (auto value = lj::integer(at("activity_defaults")))
    s.activityDefaults = lj::clamp(*value, 0, 1);
  return s;
}

// ---------------------------------------------------------------------------------------------
// Writing.

Json AppSettings::toJson() const {
  Json json = Json::object();
  json["server"] = server;
  json["ui_scale"] = uiScale;
  if (inputDevice) json["input_device"] = *inputDevice;
  if (outputDevice) json["output_device"] = *outputDevice;
  if (cameraDevice) json["camera_device"] = *cameraDevice;
  json["ptt_mode"] = wire(pttMode);
  if (pttKey) json["ptt_key"] = pttKey->toJson();
  Json volumes = Json::object();
  for (const auto& [user, volume] : friendVolume) volumes[std::to_string(user)] = volume;
  json["friend_volume"] = std::move(volumes);
  json["flash_taskbar"] = flashTaskbar;
  json["mute_on_lock"] = muteOnLock;
  json["voice_notify"] = voiceNotify;
  json["voice_notify_sound"] = voiceNotifySound;
  json["mention_notify"] = mentionNotify;
  json["status_dnd"] = statusDnd;
  json["ptt_release_ms"] = pttReleaseMs;
  json["sounds_volume"] = soundsVolume;
  if (!micGains.empty()) {
    Json gains = Json::object();
    for (const auto& [device, gain] : micGains) gains[device] = gain;
    json["mic_gains"] = std::move(gains);
  }
  json["run_at_startup"] = runAtStartup;
  json["start_in_tray"] = startInTray;
  json["level_voices"] = levelVoices;
  Json keys = Json::object();
  for (const auto& [action, shortcut] : shortcuts)
    keys[std::string(storedText(action))] = shortcut.toJson();
  json["shortcuts"] = std::move(keys);
  Json cues = Json::object();
  for (const auto& member : proto::WireEnum<SoundGroup>::members) {
    cues[std::string(member.wire)] = !soundsOff.contains(member.value);
  }
  json["cue_switches"] = std::move(cues);
  json["streaming"] = streaming.toJson();
  json["voice_processing"] = voice.toJson();
  if (skippedUpdate) json["skipped_update"] = *skippedUpdate;
  if (lastCall) json["last_call"] = lastCall->toJson();
  if (detailedLogsUntil) json["detailed_logs_until"] = *detailedLogsUntil;
  if (detailedLogsAck) json["detailed_logs_ack"] = *detailedLogsAck;
  if (feedbackSeen) json["feedback_seen"] = true;
  if (!windowsChanges.empty()) {
    Json changes = Json::array();
    for (const auto& change : windowsChanges) changes.push_back(change.toJson());
    json["windows_changes"] = std::move(changes);
  }
  if (!healthReported.empty()) {
    Json reported = Json::object();
    for (const auto& [key, value] : healthReported) reported[key] = value;
    json["health_reported"] = std::move(reported);
  }
  if (!healthDismissed.empty()) {
    Json dismissed = Json::array();
    for (const auto& key : healthDismissed) dismissed.push_back(key);
    json["health_dismissed"] = std::move(dismissed);
  }
  if (setupCheck) json["setup_check"] = *setupCheck;
  if (autoRejoin) {
    json["auto_rejoin"] = true;
    if (autoRejoinGame) json["auto_rejoin_game"] = *autoRejoinGame;
  }
  json["voice_defaults"] = voiceDefaults;
  json["share_activity"] = shareActivity;
  json["show_activity"] = showActivity;
  json["activity_defaults"] = activityDefaults;
  Json levels = Json::object();
  for (const auto& [serverKey, inner] : friendLevels) {
    Json users = Json::object();
    for (const auto& [user, level] : inner) users[std::to_string(user)] = level.toJson();
    levels[serverKey] = std::move(users);
  }
  json["friend_levels"] = std::move(levels);
  if (!nicknames.empty()) {
    Json names = Json::object();
    for (const auto& [serverKey, inner] : nicknames) {
      Json users = Json::object();
      for (const auto& [user, name] : inner) users[std::to_string(user)] = name;
      names[serverKey] = std::move(users);
    }
    json["nicknames"] = std::move(names);
  }
  if (!mutedChannels.empty()) {
    Json muted = Json::object();
    for (const auto& [serverKey, channels] : mutedChannels) {
      Json ids = Json::array();
      for (const auto id : channels) ids.push_back(id);
      muted[serverKey] = std::move(ids);
    }
    json["muted_channels"] = std::move(muted);
  }
  return json;
}

// ---------------------------------------------------------------------------------------------
// Copies.

AppSettings AppSettings::copyWith(const With& c) const {
  AppSettings s = *this;
  applyTo(c.server, s.server);
  applyTo(c.uiScale, s.uiScale);
  c.inputDevice.applyTo(s.inputDevice);
  c.outputDevice.applyTo(s.outputDevice);
  c.cameraDevice.applyTo(s.cameraDevice);
  applyTo(c.pttMode, s.pttMode);
  c.pttKey.applyTo(s.pttKey);
  applyTo(c.friendVolume, s.friendVolume);
  applyTo(c.flashTaskbar, s.flashTaskbar);
  applyTo(c.muteOnLock, s.muteOnLock);
  applyTo(c.voiceNotify, s.voiceNotify);
  applyTo(c.voiceNotifySound, s.voiceNotifySound);
  applyTo(c.mentionNotify, s.mentionNotify);
  applyTo(c.statusDnd, s.statusDnd);
  applyTo(c.pttReleaseMs, s.pttReleaseMs);
  applyTo(c.soundsVolume, s.soundsVolume);
  applyTo(c.micGains, s.micGains);
  applyTo(c.runAtStartup, s.runAtStartup);
  applyTo(c.startInTray, s.startInTray);
  applyTo(c.levelVoices, s.levelVoices);
  applyTo(c.shortcuts, s.shortcuts);
  applyTo(c.soundsOff, s.soundsOff);
  applyTo(c.streaming, s.streaming);
  applyTo(c.voice, s.voice);
  c.skippedUpdate.applyTo(s.skippedUpdate);
  c.lastCall.applyTo(s.lastCall);
  c.detailedLogsUntil.applyTo(s.detailedLogsUntil);
  c.detailedLogsAck.applyTo(s.detailedLogsAck);
  applyTo(c.feedbackSeen, s.feedbackSeen);
  applyTo(c.windowsChanges, s.windowsChanges);
  applyTo(c.healthReported, s.healthReported);
  applyTo(c.healthDismissed, s.healthDismissed);
  c.setupCheck.applyTo(s.setupCheck);
  applyTo(c.autoRejoin, s.autoRejoin);
  c.autoRejoinGame.applyTo(s.autoRejoinGame);
  applyTo(c.friendLevels, s.friendLevels);
  applyTo(c.nicknames, s.nicknames);
  applyTo(c.mutedChannels, s.mutedChannels);
  applyTo(c.voiceDefaults, s.voiceDefaults);
  applyTo(c.shareActivity, s.shareActivity);
  applyTo(c.showActivity, s.showActivity);
  applyTo(c.activityDefaults, s.activityDefaults);
  return s;
}

AppSettings AppSettings::migrated(bool hasCaptureChain) const {
  if (voiceDefaults >= 1) return *this;
  AppSettings s = *this;
  s.voiceDefaults = 1;
  if (hasCaptureChain && s.pttMode == PttMode::open) s.pttMode = PttMode::voiceActivity;
  return s;
}

AppSettings AppSettings::withSetupCheckDecided() const {
  if (setupCheck) return *this;
  AppSettings s = *this;
  s.setupCheck = voiceDefaults != 0 ? 1 : 0;
  return s;
}

std::set<ChannelId> AppSettings::mutedIn(const std::string& serverKey) const {
  const auto* channels = mutedChannels.get(serverKey);
  return channels ? *channels : std::set<ChannelId>{};
}

AppSettings AppSettings::withMuted(const std::string& serverKey,
                                   const std::set<ChannelId>& channels) const {
  AppSettings s = *this;
  s.mutedChannels.erase(serverKey);
  if (!channels.empty()) s.mutedChannels.set(serverKey, channels);
  return s;
}

OrderedMap<UserId, std::string> AppSettings::nicknamesIn(const std::string& serverKey) const {
  const auto* names = nicknames.get(serverKey);
  return names ? *names : OrderedMap<UserId, std::string>{};
}

AppSettings AppSettings::withNickname(const std::string& serverKey, UserId user,
                                      const std::optional<std::string>& nickname) const {
  auto names = nicknamesIn(serverKey);
  if (auto normalised = settingsNickname(nickname)) {
    names.set(user, *normalised);
  } else {
    names.erase(user);
  }
  AppSettings s = *this;
  s.nicknames.erase(serverKey);
  if (!names.empty()) s.nicknames.set(serverKey, std::move(names));
  return s;
}

OrderedMap<UserId, LevelMemory> AppSettings::levelsFor(const std::string& serverKey) const {
  const auto* levels = friendLevels.get(serverKey);
  return levels ? *levels : OrderedMap<UserId, LevelMemory>{};
}

AppSettings AppSettings::withLevels(const std::string& serverKey,
                                    const OrderedMap<UserId, LevelMemory>& levels) const {
  AppSettings s = *this;
  s.friendLevels.set(serverKey, levels);
  return s;
}

std::optional<double> AppSettings::micGainFor(const std::string& deviceKey) const {
  const auto* gain = micGains.get(deviceKey);
  return gain ? std::optional<double>(*gain) : std::nullopt;
}

AppSettings AppSettings::withMicGain(const std::string& deviceKey, double gainDb) const {
  AppSettings s = *this;
  s.micGains.set(deviceKey, gainDb);
  return s;
}

}  // namespace orvel

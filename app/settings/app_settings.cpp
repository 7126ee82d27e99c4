/*
 * Turns stored JSON into an AppSettings record and back, and makes changed copies of it. fromJson
 * and toJson expand the header's field list into one read and one write call per field, each done
 * by that field's rule. A reader gets a field that still holds its default and stores just what
 * passes its checks, so one bad entry does not cost its neighbours. The members that change
 * something work on a copy and return it, so the caller must keep the result. Nicknames pass
 * through settingsNickname both when read and when set.
 */
#include "app/settings/app_settings.hpp"

#include <cmath>

namespace orvel::settings {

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
  // The mask keeps the lead byte's payload bits: for 0xc3 0xa9 the length is 2, 0xc3 & 0x1f is 3,
  // and (3 << 6) | 0x29 gives 0xe9.
  char32_t point = length == 1 ? byte : byte & (0x7f >> length);
  for (int k = 1; k < length; ++k) {
    const auto next = static_cast<unsigned char>(text[i + k]);
    // Steps over the lead byte alone, so the byte that broke the sequence is decoded afresh and an
    // ASCII letter there survives.
    if ((next & 0xc0) != 0x80) {
      ++i;
      return 0xfffd;
    }
    point = (point << 6) | (next & 0x3f);
  }
  i += length;
  return point;
}

// The byte order mark 0xfeff counts as white space here, while the zero-width space 0x200b lies
// just past the range and is not trimmed.
bool isWhiteSpace(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
         c == 0x3000 || c == 0xfeff;
}

// Byte offsets of each code point's start, plus the text's end.
std::vector<std::size_t> codePointStarts(std::string_view text, std::vector<char32_t>& points) {
  // `points` must come in empty, so that starts[n] belongs to points[n]; the extra last entry
  // makes starts[points.size()] valid even for empty text.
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

// The limit is 32 code points, not bytes. Cutting there can leave white space at the new end, so
// the end is trimmed again; the first code point is already known not to be white space, so the
// cut name cannot become empty.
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
// The rules of the keys that hold maps and lists.

namespace settings_rules {
namespace {

template <class F>
void forEachEntry(const Json* value, F&& f) {
  if (!value || !value->is_object()) return;
  for (const auto& [key, entry] : value->items()) f(key, entry);
}

template <class F>
void forEachElement(const Json* value, F&& f) {
  if (!value || !value->is_array()) return;
  for (const auto& element : *value) f(element);
}

}  // namespace

// An entry needs an integer key and a finite number, or it alone is dropped. Volumes are held to
// 0..2, so 3.5 reads as 2.0.
void FriendVolumes::read(const Json* v, VolumeByUser& field) {
  forEachEntry(v, [&](const std::string& key, const Json& value) {
    auto user = lj::integerKey(key);
    auto volume = lj::number(&value);
    if (user && volume) field.set(*user, lj::clamp(*volume, 0.0, 2.0));
  });
}
void FriendVolumes::write(const VolumeByUser& field, Json& json, std::string_view key) {
  Json volumes = Json::object();
  for (const auto& [user, volume] : field) volumes[std::to_string(user)] = volume;
  json[std::string(key)] = std::move(volumes);
}

void MicGains::read(const Json* v, GainByDevice& field) {
  forEachEntry(v, [&](const std::string& key, const Json& value) {
    if (auto gain = lj::number(&value)) field.set(key, *gain);
  });
}
// An empty map writes no key at all; the reader takes a missing key as an empty map.
void MicGains::write(const GainByDevice& field, Json& json, std::string_view key) {
  if (field.empty()) return;
  Json gains = Json::object();
  for (const auto& [device, gain] : field) gains[device] = gain;
  json[std::string(key)] = std::move(gains);
}

// Walks the known actions, not the object's keys, so unknown names are dropped and the file's
// order has no effect on the map.
void Shortcuts::read(const Json* v, ShortcutMap& field) {
  if (!v || !v->is_object()) return;
  for (const auto& member : proto::WireEnum<ShortcutAction>::members) {
    const Json* value = lj::find(*v, member.wire);
    if (!value) continue;
    if (auto shortcut = Shortcut::fromJson(*value)) field.set(member.value, *shortcut);
  }
}
// The reader looks entries up by member.wire, so storedText must give that same text for a
// shortcut to be found again.
void Shortcuts::write(const ShortcutMap& field, Json& json, std::string_view key) {
  Json keys = Json::object();
  for (const auto& [action, shortcut] : field) keys[std::string(storedText(action))] = shortcut.toJson();
  json[std::string(key)] = std::move(keys);
}

// The file says which groups are on, the set which are off. Only an explicit false enters the set;
// a missing or non-boolean value leaves the group on.
void CueSwitches::read(const Json* v, std::set<SoundGroup>& field) {
  if (!v || !v->is_object()) return;
  for (const auto& member : proto::WireEnum<SoundGroup>::members) {
    if (lj::isFalse(lj::find(*v, member.wire))) field.insert(member.value);
  }
}
void CueSwitches::write(const std::set<SoundGroup>& field, Json& json, std::string_view key) {
  Json cues = Json::object();
  for (const auto& member : proto::WireEnum<SoundGroup>::members) {
    cues[std::string(member.wire)] = !field.contains(member.value);
  }
  json[std::string(key)] = std::move(cues);
}

void WindowsChanges::read(const Json* v, std::vector<WindowsChange>& field) {
  forEachElement(v, [&](const Json& element) {
    if (auto change = WindowsChange::fromJson(element)) field.push_back(*change);
  });
}
void WindowsChanges::write(const std::vector<WindowsChange>& field, Json& json,
                           std::string_view key) {
  if (field.empty()) return;
  Json changes = Json::array();
  for (const auto& change : field) changes.push_back(change.toJson());
  json[std::string(key)] = std::move(changes);
}

void TextsByKey::read(const Json* v, TextByKey& field) {
  forEachEntry(v, [&](const std::string& key, const Json& value) {
    if (auto text = lj::text(&value)) field.set(key, *text);
  });
}
void TextsByKey::write(const TextByKey& field, Json& json, std::string_view key) {
  if (field.empty()) return;
  Json texts = Json::object();
  for (const auto& [name, value] : field) texts[name] = value;
  json[std::string(key)] = std::move(texts);
}

void TextSet::read(const Json* v, std::set<std::string>& field) {
  forEachElement(v, [&](const Json& element) {
    if (auto text = lj::text(&element)) field.insert(*text);
  });
}
void TextSet::write(const std::set<std::string>& field, Json& json, std::string_view key) {
  if (field.empty()) return;
  Json texts = Json::array();
  for (const auto& text : field) texts.push_back(text);
  json[std::string(key)] = std::move(texts);
}

// A server whose object has no usable entry is still kept, with an empty map, unlike in Nicknames
// and MutedChannels.
void FriendLevels::read(const Json* v, LevelsByServer& field) {
  forEachEntry(v, [&](const std::string& server, const Json& inner) {
    if (!inner.is_object()) return;
    OrderedMap<UserId, LevelMemory> levels;
    for (const auto& [key, value] : inner.items()) {
      auto user = lj::integerKey(key);
      auto level = LevelMemory::fromJson(value);
      if (user && level) levels.set(*user, *level);
    }
    field.set(server, std::move(levels));
  });
}
void FriendLevels::write(const LevelsByServer& field, Json& json, std::string_view key) {
  Json levels = Json::object();
  for (const auto& [server, inner] : field) {
    Json users = Json::object();
    for (const auto& [user, level] : inner) users[std::to_string(user)] = level.toJson();
    levels[server] = std::move(users);
  }
  json[std::string(key)] = std::move(levels);
}

// Names are normalised again here, so an edited file cannot bring in a blank or overlong one. A
// server left without names is dropped.
void Nicknames::read(const Json* v, NicknamesByServer& field) {
  forEachEntry(v, [&](const std::string& server, const Json& inner) {
    if (!inner.is_object()) return;
    OrderedMap<UserId, std::string> names;
    for (const auto& [key, value] : inner.items()) {
      auto user = lj::integerKey(key);
      auto nickname = settingsNickname(lj::text(&value));
      if (user && nickname) names.set(*user, *nickname);
    }
    if (!names.empty()) field.set(server, std::move(names));
  });
}
void Nicknames::write(const NicknamesByServer& field, Json& json, std::string_view key) {
  if (field.empty()) return;
  Json names = Json::object();
  for (const auto& [server, inner] : field) {
    Json users = Json::object();
    for (const auto& [user, name] : inner) users[std::to_string(user)] = name;
    names[server] = std::move(users);
  }
  json[std::string(key)] = std::move(names);
}

// Ids must be JSON integers from 0 up: 7 is kept, while 7.5, -1 and "7" are dropped. A server with
// none left gets no entry.
void MutedChannels::read(const Json* v, MutedByServer& field) {
  forEachEntry(v, [&](const std::string& server, const Json& inner) {
    if (!inner.is_array()) return;
    std::set<ChannelId> channels;
    for (const auto& element : inner) {
      if (auto id = lj::integer(&element); id && *id >= 0) channels.insert(*id);
    }
    if (!channels.empty()) field.set(server, std::move(channels));
  });
}
void MutedChannels::write(const MutedByServer& field, Json& json, std::string_view key) {
  if (field.empty()) return;
  Json muted = Json::object();
  for (const auto& [server, channels] : field) {
    Json ids = Json::array();
    for (const auto id : channels) ids.push_back(id);
    muted[server] = std::move(ids);
  }
  json[std::string(key)] = std::move(muted);
}

}  // namespace settings_rules

// ---------------------------------------------------------------------------------------------
// The record from its field list.

AppSettings AppSettings::fromJson(const Json& object) {
  AppSettings s;
  if (!object.is_object()) return s;
// For friendVolume this makes FriendVolumes::read(lj::find(object, "friend_volume"),
// s.friendVolume). An absent key reaches the rule as null.
#define ORVEL_SETTINGS_READ(Type, name, initial, key, rule) \
  settings_rules::rule::read(lj::find(object, key), s.name);
  ORVEL_APP_SETTINGS_FIELDS(ORVEL_SETTINGS_READ)
#undef ORVEL_SETTINGS_READ
  return s;
}

// The erase has to follow the expansion, which writes the key. The record itself keeps
// autoRejoinGame, but the written form does not carry it.
Json AppSettings::toJson() const {
  Json json = Json::object();
#define ORVEL_SETTINGS_WRITE(Type, name, initial, key, rule) \
  settings_rules::rule::write(name, json, key);
  ORVEL_APP_SETTINGS_FIELDS(ORVEL_SETTINGS_WRITE)
#undef ORVEL_SETTINGS_WRITE
  // The game of a rejoin means nothing without the rejoin.
  if (!autoRejoin) json.erase("auto_rejoin_game");
  return json;
}

AppSettings AppSettings::copyWith(const With& c) const {
  AppSettings s = *this;
#define ORVEL_SETTINGS_COPY(Type, name, initial, key, rule) applyChange(c.name, s.name);
  ORVEL_APP_SETTINGS_FIELDS(ORVEL_SETTINGS_COPY)
#undef ORVEL_SETTINGS_COPY
  return s;
}

// voiceDefaults marks the step as done, so a user who later returns to open talk is not switched
// again. The mark is set even without a capture chain, so gaining one later changes nothing.
AppSettings AppSettings::migrated(bool hasCaptureChain) const {
  if (voiceDefaults >= 1) return *this;
  AppSettings s = *this;
  s.voiceDefaults = 1;
  if (hasCaptureChain && s.pttMode == PttMode::open) s.pttMode = PttMode::voiceActivity;
  return s;
}

// setupCheck is tested for presence, so a stored 0 is a decision too. The order against migrated
// matters: that leaves voiceDefaults at 1 or more, so a fresh record gets 0 if decided before it
// and 1 if after.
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

// An empty set removes the server's entry, so no empty list is stored, just as MutedChannels::read
// stores none.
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

// None or a blank nickname clears the user's entry, and the server's entry goes with its last
// name. Other users' names are carried over.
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

// Replaces the server's whole map, so users missing from `levels` are forgotten; an empty map is
// stored as such.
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

}  // namespace orvel::settings

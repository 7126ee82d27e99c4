#pragma once

// How each settings key is read and written. A rule reads its key leniently (a value of another
// kind keeps the field's default; numbers are clamped or snapped) and decides whether the key is
// written at all. The settings record names one rule per field (app_settings.hpp).

#include <set>
#include <string>
#include <vector>

#include "app/settings/lenient_json.hpp"
#include "app/settings/ordered_map.hpp"
#include "app/settings/settings_values.hpp"
#include "app/settings/windows_change.hpp"

namespace orvel::settings {

using UserId = std::int64_t;
using ChannelId = std::int64_t;

// The nearest allowed UI scale: on the 0.05 grid within 0.80..1.50; 1.0 for a non-finite value.
double snapScale(double value);

// The one nickname rule: trimmed; none when empty; at most 32 code points, trimmed again.
std::optional<std::string> settingsNickname(const std::optional<std::string>& text);

using VolumeByUser = OrderedMap<UserId, double>;
using GainByDevice = OrderedMap<std::string, double>;
using ShortcutMap = OrderedMap<ShortcutAction, Shortcut>;
using TextByKey = OrderedMap<std::string, std::string>;
using LevelsByServer = OrderedMap<std::string, OrderedMap<UserId, LevelMemory>>;
using NicknamesByServer = OrderedMap<std::string, OrderedMap<UserId, std::string>>;
using MutedByServer = OrderedMap<std::string, std::set<ChannelId>>;

namespace settings_rules {

namespace lj = lenient;

// A text; written always.
struct Text {
  static void read(const Json* v, std::string& field) {
    if (auto t = lj::text(v)) field = *t;
  }
  static void write(const std::string& field, Json& json, std::string_view key) {
    json[std::string(key)] = field;
  }
};

// A value that may be absent; written only when present.
struct MaybeText {
  static void read(const Json* v, std::optional<std::string>& field) { field = lj::text(v); }
  static void write(const std::optional<std::string>& field, Json& json, std::string_view key) {
    if (field) json[std::string(key)] = *field;
  }
};

struct MaybeInteger {
  static void read(const Json* v, std::optional<std::int64_t>& field) { field = lj::integer(v); }
  static void write(const std::optional<std::int64_t>& field, Json& json, std::string_view key) {
    if (field) json[std::string(key)] = *field;
  }
};

// A switch written always.
struct Switch {
  static void read(const Json* v, bool& field) {
    if (auto b = lj::boolean(v)) field = *b;
  }
  static void write(bool field, Json& json, std::string_view key) { json[std::string(key)] = field; }
};

// A mark that is off unless it reads as true, and is written only while on.
struct Mark {
  static void read(const Json* v, bool& field) { field = lj::isTrue(v); }
  static void write(bool field, Json& json, std::string_view key) {
    if (field) json[std::string(key)] = true;
  }
};

struct UiScale {
  static void read(const Json* v, double& field) {
    if (auto n = lj::number(v)) field = snapScale(*n);
  }
  static void write(double field, Json& json, std::string_view key) { json[std::string(key)] = field; }
};

// A real held within Low..High (tenths, since a double cannot be a template argument here).
template <int LowTenths, int HighTenths>
struct Real {
  static void read(const Json* v, double& field) {
    if (auto n = lj::number(v)) field = lj::clamp(*n, LowTenths / 10.0, HighTenths / 10.0);
  }
  static void write(double field, Json& json, std::string_view key) { json[std::string(key)] = field; }
};

// Any number, rounded and held within Low..High.
template <std::int64_t Low, std::int64_t High>
struct RoundedInteger {
  static void read(const Json* v, std::int64_t& field) {
    if (auto n = lj::number(v)) field = lj::roundClamped(*n, Low, High);
  }
  static void write(std::int64_t field, Json& json, std::string_view key) {
    json[std::string(key)] = field;
  }
};

// An integer held within Low..High.
template <std::int64_t Low, std::int64_t High>
struct Integer {
  static void read(const Json* v, std::int64_t& field) {
    if (auto n = lj::integer(v)) field = lj::clamp(*n, Low, High);
  }
  static void write(std::int64_t field, Json& json, std::string_view key) {
    json[std::string(key)] = field;
  }
};

template <std::int64_t Low, std::int64_t High>
struct MaybeIntegerWithin {
  static void read(const Json* v, std::optional<std::int64_t>& field) {
    if (auto n = lj::integer(v)) field = lj::clamp(*n, Low, High);
  }
  static void write(const std::optional<std::int64_t>& field, Json& json, std::string_view key) {
    if (field) json[std::string(key)] = *field;
  }
};

struct PttModeRule {
  static void read(const Json* v, PttMode& field) { field = pttModeFromWire(v); }
  static void write(PttMode field, Json& json, std::string_view key) {
    json[std::string(key)] = wire(field);
  }
};

// A record of its own that reads leniently whole (T::fromJson gives T); written always.
template <class T>
struct Whole {
  static void read(const Json* v, T& field) {
    if (v) field = T::fromJson(*v);
  }
  static void write(const T& field, Json& json, std::string_view key) {
    json[std::string(key)] = field.toJson();
  }
};

// A record of its own that may be refused (T::fromJson gives an optional); written when present.
template <class T>
struct MaybeRecord {
  static void read(const Json* v, std::optional<T>& field) {
    if (v) field = T::fromJson(*v);
  }
  static void write(const std::optional<T>& field, Json& json, std::string_view key) {
    if (field) json[std::string(key)] = field->toJson();
  }
};

using ReleaseMs = RoundedInteger<0, 500>;
using UnitVolume = Real<0, 10>;
using Decision = Integer<0, 1>;
using MaybeDecision = MaybeIntegerWithin<0, 1>;

struct FriendVolumes {
  static void read(const Json* v, OrderedMap<UserId, double>& field);
  static void write(const OrderedMap<UserId, double>& field, Json& json, std::string_view key);
};
struct MicGains {
  static void read(const Json* v, OrderedMap<std::string, double>& field);
  static void write(const OrderedMap<std::string, double>& field, Json& json, std::string_view key);
};
struct Shortcuts {
  static void read(const Json* v, OrderedMap<ShortcutAction, Shortcut>& field);
  static void write(const OrderedMap<ShortcutAction, Shortcut>& field, Json& json,
                    std::string_view key);
};
// The sound groups switched off, stored as a switch per group.
struct CueSwitches {
  static void read(const Json* v, std::set<SoundGroup>& field);
  static void write(const std::set<SoundGroup>& field, Json& json, std::string_view key);
};
struct WindowsChanges {
  static void read(const Json* v, std::vector<WindowsChange>& field);
  static void write(const std::vector<WindowsChange>& field, Json& json, std::string_view key);
};
struct TextsByKey {
  static void read(const Json* v, OrderedMap<std::string, std::string>& field);
  static void write(const OrderedMap<std::string, std::string>& field, Json& json,
                    std::string_view key);
};
struct TextSet {
  static void read(const Json* v, std::set<std::string>& field);
  static void write(const std::set<std::string>& field, Json& json, std::string_view key);
};
struct FriendLevels {
  static void read(const Json* v, OrderedMap<std::string, OrderedMap<UserId, LevelMemory>>& field);
  static void write(const OrderedMap<std::string, OrderedMap<UserId, LevelMemory>>& field, Json& json,
                    std::string_view key);
};
struct Nicknames {
  static void read(const Json* v, OrderedMap<std::string, OrderedMap<UserId, std::string>>& field);
  static void write(const OrderedMap<std::string, OrderedMap<UserId, std::string>>& field,
                    Json& json, std::string_view key);
};
struct MutedChannels {
  static void read(const Json* v, OrderedMap<std::string, std::set<ChannelId>>& field);
  static void write(const OrderedMap<std::string, std::set<ChannelId>>& field, Json& json,
                    std::string_view key);
};

}  // namespace settings_rules
}  // namespace orvel::settings

#pragma once

// The small value records nested in the settings and passed around on their own: stream and
// voice-processing choices, hot keys and shortcuts, a friend's remembered voice level, the last
// call, and the enums they use. Every reader is lenient: a value of the wrong kind takes its
// default, a number is clamped into its range, and a record that cannot be made gives none.

#include <concepts>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>

#include "proto/helper_lines.hpp"
#include "proto/wire.hpp"
#include "app/settings/lenient_json.hpp"

namespace orvel::settings {

using Json = proto::Json;

// A copy argument for a field that may be none: left out (the default) keeps the field,
// std::nullopt clears it, a value sets it.
template <class T>
class Clearable {
 public:
  Clearable() = default;
  Clearable(std::nullopt_t) : given_(true) {}
  template <class U>
  requires std::constructible_from<T, U&&> &&
      (!std::same_as<std::remove_cvref_t<U>, std::nullopt_t>)&&(
          !std::same_as<std::remove_cvref_t<U>, Clearable>)&&(!std::same_as<std::remove_cvref_t<U>,
                                                                            std::optional<T>>)
          Clearable(U&& value)
      : given_(true), value_(std::forward<U>(value)) {}
  // A value that may be none passes through as set or cleared.
  Clearable(std::optional<T> value) : given_(true), value_(std::move(value)) {}

  bool given() const { return given_; }
  void applyTo(std::optional<T>& field) const {
    if (given_) field = value_;
  }

 private:
  bool given_ = false;
  std::optional<T> value_;
};

// Keeps the field when the argument is left out.
template <class T>
void applyTo(const std::optional<T>& argument, T& field) {
  if (argument) field = *argument;
}

// The same for either kind of argument: a plain change or a clearable one.
template <class T>
void applyChange(const std::optional<T>& argument, T& field) {
  applyTo(argument, field);
}
template <class T>
void applyChange(const Clearable<T>& argument, std::optional<T>& field) {
  argument.applyTo(field);
}

// ---------------------------------------------------------------------------------------------
// Enums. Stored by their member name, except PttMode, stored by its wire text; printed as
// "PttMode.open".

enum class PttMode { open, pushToTalk, voiceActivity, pushToMute };
enum class MouseButton { middle, x1, x2 };
enum class ShortcutAction { mute, deafen, leave };
enum class NoiseFilter { off, standard, strong };
enum class CompressorPreset { off, light, strong };
enum class WindowsChangeKind { micUnmute, micVolume, speakerUnmute, speakerVolume, ducking };
// The switchable groups of the app's sound cues, keys of the settings' "cue_switches".
enum class SoundGroup {
  myJoins,
  friendJoins,
  friendLive,
  mute,
  deafen,
  pushToTalk,
  messages,
  connection
};

}  // namespace orvel::settings

namespace orvel::proto {

template <>
struct WireEnum<settings::PttMode> {
  static constexpr std::string_view name = "PttMode";
  static constexpr std::array<EnumMember<settings::PttMode>, 4> members{{
      {settings::PttMode::open, "open", "open"},
      {settings::PttMode::pushToTalk, "pushToTalk", "push_to_talk"},
      {settings::PttMode::voiceActivity, "voiceActivity", "voice_activity"},
      {settings::PttMode::pushToMute, "pushToMute", "push_to_mute"},
  }};
};
template <>
struct WireEnum<settings::MouseButton> {
  static constexpr std::string_view name = "MouseButton";
  static constexpr std::array<EnumMember<settings::MouseButton>, 3> members{{
      {settings::MouseButton::middle, "middle", "middle"},
      {settings::MouseButton::x1, "x1", "x1"},
      {settings::MouseButton::x2, "x2", "x2"},
  }};
};
template <>
struct WireEnum<settings::ShortcutAction> {
  static constexpr std::string_view name = "ShortcutAction";
  static constexpr std::array<EnumMember<settings::ShortcutAction>, 3> members{{
      {settings::ShortcutAction::mute, "mute", "mute"},
      {settings::ShortcutAction::deafen, "deafen", "deafen"},
      {settings::ShortcutAction::leave, "leave", "leave"},
  }};
};
template <>
struct WireEnum<settings::NoiseFilter> {
  static constexpr std::string_view name = "NoiseFilter";
  static constexpr std::array<EnumMember<settings::NoiseFilter>, 3> members{{
      {settings::NoiseFilter::off, "off", "off"},
      {settings::NoiseFilter::standard, "standard", "standard"},
      {settings::NoiseFilter::strong, "strong", "strong"},
  }};
};
template <>
struct WireEnum<settings::CompressorPreset> {
  static constexpr std::string_view name = "CompressorPreset";
  static constexpr std::array<EnumMember<settings::CompressorPreset>, 3> members{{
      {settings::CompressorPreset::off, "off", "off"},
      {settings::CompressorPreset::light, "light", "light"},
      {settings::CompressorPreset::strong, "strong", "strong"},
  }};
};
template <>
struct WireEnum<settings::WindowsChangeKind> {
  static constexpr std::string_view name = "WindowsChangeKind";
  static constexpr std::array<EnumMember<settings::WindowsChangeKind>, 5> members{{
      {settings::WindowsChangeKind::micUnmute, "micUnmute", "micUnmute"},
      {settings::WindowsChangeKind::micVolume, "micVolume", "micVolume"},
      {settings::WindowsChangeKind::speakerUnmute, "speakerUnmute", "speakerUnmute"},
      {settings::WindowsChangeKind::speakerVolume, "speakerVolume", "speakerVolume"},
      {settings::WindowsChangeKind::ducking, "ducking", "ducking"},
  }};
};
template <>
struct WireEnum<settings::SoundGroup> {
  static constexpr std::string_view name = "SoundGroup";
  static constexpr std::array<EnumMember<settings::SoundGroup>, 8> members{{
      {settings::SoundGroup::myJoins, "myJoins", "my_joins"},
      {settings::SoundGroup::friendJoins, "friendJoins", "friend_joins"},
      {settings::SoundGroup::friendLive, "friendLive", "friend_live"},
      {settings::SoundGroup::mute, "mute", "mute"},
      {settings::SoundGroup::deafen, "deafen", "deafen"},
      {settings::SoundGroup::pushToTalk, "pushToTalk", "push_to_talk"},
      {settings::SoundGroup::messages, "messages", "messages"},
      {settings::SoundGroup::connection, "connection", "connection"},
  }};
};

}  // namespace orvel::proto

namespace orvel::settings {

// The stored text of a member: its wire text ("push_to_talk", "x1", "my_joins").
template <proto::WireEnumType E>
std::string_view storedText(E value) {
  for (const auto& member : proto::WireEnum<E>::members) {
    if (member.value == value) return member.wire;
  }
  return {};
}

// The member whose stored text equals the value; none for any other value or kind.
template <proto::WireEnumType E>
std::optional<E> fromStoredText(const Json* value) {
  const auto text = lenient::text(value);
  if (!text) return std::nullopt;
  for (const auto& member : proto::WireEnum<E>::members) {
    if (member.wire == *text) return member.value;
  }
  return std::nullopt;
}

// "PttMode.pushToTalk"
template <proto::WireEnumType E>
std::string printEnum(E value) {
  return proto::toString(value);
}

inline std::string_view wire(PttMode mode) {
  return storedText(mode);
}
PttMode pttModeFromWire(const Json* value);

// The label a view shows for a shortcut action.
std::string_view label(ShortcutAction action);

// ---------------------------------------------------------------------------------------------

// One key or mouse button; exactly one of the two is set.
class HotKey {
 public:
  static HotKey key(std::int64_t code) { return HotKey(code, std::nullopt); }
  static HotKey mouse(MouseButton button) { return HotKey(std::nullopt, button); }

  const std::optional<std::int64_t>& keyCode() const { return key_; }
  const std::optional<MouseButton>& mouseButton() const { return mouse_; }

  static std::optional<HotKey> fromJson(const Json& value);
  Json toJson() const;
  std::string toString() const;

  friend bool operator==(const HotKey&, const HotKey&) = default;

 private:
  HotKey(std::optional<std::int64_t> key, std::optional<MouseButton> mouse)
      : key_(key), mouse_(mouse) {}

  std::optional<std::int64_t> key_;
  std::optional<MouseButton> mouse_;
};

struct Shortcut {
  HotKey key;
  bool ctrl{};
  bool shift{};
  bool alt{};

  static std::optional<Shortcut> fromJson(const Json& value);
  Json toJson() const;
  // "Ctrl+Shift+F9", with the key's text from keyLabel.
  std::string label(const std::function<std::string(const HotKey&)>& keyLabel) const;
  std::string toString() const;

  friend bool operator==(const Shortcut&, const Shortcut&) = default;
};

// A friend's remembered voice level.
struct LevelMemory {
  // The leveller learns gains within ±15 dB; the reader keeps what it learned.
  static constexpr double kMaxGainDb = 15.0;

  double gainDb{};                 // -kMaxGainDb..kMaxGainDb
  std::optional<double> peakDbfs;  // <= 0

  static std::optional<LevelMemory> fromJson(const Json& value);
  Json toJson() const;
  // Whether this level differs enough from the previous one to be worth saving.
  bool changedFrom(const std::optional<LevelMemory>& previous) const;
  std::string toString() const;

  friend bool operator==(const LevelMemory&, const LevelMemory&) = default;
};

// The remembered call that the rejoin offer uses.
struct LastCall {
  std::string server;
  std::int64_t channel{};  // >= 0
  std::int64_t at{};       // ms since the epoch

  static std::optional<LastCall> fromJson(const Json& value);
  Json toJson() const;

  friend bool operator==(const LastCall&, const LastCall&) = default;
};

struct StreamSettings {
  std::optional<std::int64_t> maxHeight;  // 1440, 1080 or 720; none: no cap
  std::int64_t fps = 60;                  // 60 or 30
  std::int64_t maxKbps = 16000;           // 2000..30000
  bool gameAudio = true;
  proto::StreamEncoder encoder = proto::StreamEncoder::auto_;
  proto::StreamDecoder decoder = proto::StreamDecoder::auto_;
  bool watchFullscreen = false;
  bool showStats = false;
  double watchVolume = 1.0;  // 0..2
  std::optional<proto::WindowRect> viewerWindow;
  std::optional<std::string> lastSourceTitle;
  std::optional<std::string> lastSourceExe;

  struct With {
    Clearable<std::int64_t> maxHeight;
    std::optional<std::int64_t> fps;
    std::optional<std::int64_t> maxKbps;
    std::optional<bool> gameAudio;
    std::optional<proto::StreamEncoder> encoder;
    std::optional<proto::StreamDecoder> decoder;
    std::optional<bool> watchFullscreen;
    std::optional<bool> showStats;
    std::optional<double> watchVolume;
    Clearable<proto::WindowRect> viewerWindow;
    Clearable<std::string> lastSourceTitle;
    Clearable<std::string> lastSourceExe;
  };

  // Never fails: a value that is not an object gives the defaults.
  static StreamSettings fromJson(const Json& value);
  Json toJson() const;
  // Checks nothing.
  StreamSettings copyWith(const With& changes) const;
  // What the live helper is asked for.
  proto::StreamQuality quality() const;

  friend bool operator==(const StreamSettings&, const StreamSettings&) = default;
};

struct VoiceProcessing {
  NoiseFilter noiseFilter = NoiseFilter::strong;
  bool clickFilter = true;
  bool agc = true;
  CompressorPreset compressor = CompressorPreset::light;
  bool echoCancel = true;
  double micLevel = 1.0;        // 0..2
  double vadSensitivity = 0.6;  // 0.1..0.95
  double vadHoldMs = 300.0;     // 0..1000

  struct With {
    std::optional<NoiseFilter> noiseFilter;
    std::optional<bool> clickFilter;
    std::optional<bool> agc;
    std::optional<CompressorPreset> compressor;
    std::optional<bool> echoCancel;
    std::optional<double> micLevel;
    std::optional<double> vadSensitivity;
    std::optional<double> vadHoldMs;
  };

  static VoiceProcessing fromJson(const Json& value);
  Json toJson() const;
  // Clamps the three reals on every copy, the kept ones included.
  VoiceProcessing copyWith(const With& changes) const;

  friend bool operator==(const VoiceProcessing&, const VoiceProcessing&) = default;
};

std::ostream& operator<<(std::ostream& out, const HotKey& key);
std::ostream& operator<<(std::ostream& out, const Shortcut& shortcut);
std::ostream& operator<<(std::ostream& out, const LevelMemory& level);

}  // namespace orvel::settings

template <>
struct std::hash<orvel::settings::HotKey> {
  std::size_t operator()(const orvel::settings::HotKey& key) const;
};
template <>
struct std::hash<orvel::settings::LevelMemory> {
  std::size_t operator()(const orvel::settings::LevelMemory& level) const;
};
template <>
struct std::hash<orvel::settings::VoiceProcessing> {
  std::size_t operator()(const orvel::settings::VoiceProcessing& voice) const;
};

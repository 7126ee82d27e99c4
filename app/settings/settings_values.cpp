/*
 * Turns the small settings records into JSON and back, and also prints, edits and hashes them.
 * Reading is lenient in two ways. A hot key, shortcut, level or last call is refused as a whole
 * when a part it needs is missing, and the caller gets no value. Stream and voice settings always
 * give a record, in which an unusable field falls back to a default without touching the others.
 * The toJson methods use the same key names as the readers, so a name must change in both places.
 */
#include "app/settings/settings_values.hpp"

#include <ostream>

namespace orvel::settings {

namespace lj = lenient;

PttMode pttModeFromWire(const Json* value) {
  // A missing or unknown value gives open, so PttModeRule can assign the result without a check.
  return fromStoredText<PttMode>(value).value_or(PttMode::open);
}

std::string_view label(ShortcutAction action) {
  switch (action) {
    case ShortcutAction::mute:
      return "Mute";
    case ShortcutAction::deafen:
      return "Deafen";
    case ShortcutAction::leave:
      return "Leave voice";
  }
  // Reached only by a value outside the enumerators; with no default case above, compilers can
  // warn when a new action lacks a label.
  return {};
}

// ---------------------------------------------------------------------------------------------

std::optional<HotKey> HotKey::fromJson(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  // The key code wins when both entries are present, the same order toJson uses, so a hot key
  // never comes back as both.
  if (auto code = lj::integer(lj::find(value, "key"))) return HotKey::key(*code);
  if (auto button = fromStoredText<MouseButton>(lj::find(value, "mouse"))) {
    return HotKey::mouse(*button);
  }
  return std::nullopt;
}

Json HotKey::toJson() const {
  // With neither set the object stays empty, and fromJson refuses that on the way back.
  Json json = Json::object();
  if (key_) {
    json["key"] = *key_;
  } else if (mouse_) {
    json["mouse"] = storedText(*mouse_);
  }
  return json;
}

std::string HotKey::toString() const {
  if (key_) return "HotKey.key(" + std::to_string(*key_) + ")";
  if (mouse_) return "HotKey.mouse(" + printEnum(*mouse_) + ")";
  return "HotKey()";
}

std::optional<Shortcut> Shortcut::fromJson(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  const Json* keyValue = lj::find(value, "key");
  if (!keyValue) return std::nullopt;
  auto key = HotKey::fromJson(*keyValue);
  if (!key) return std::nullopt;
  // A shortcut without a usable key has been refused by now, while a modifier that is missing or
  // not true just counts as off.
  return Shortcut{*key, lj::isTrue(lj::find(value, "ctrl")), lj::isTrue(lj::find(value, "shift")),
                  lj::isTrue(lj::find(value, "alt"))};
}

Json Shortcut::toJson() const {
  Json json = Json::object();
  json["key"] = key.toJson();
  json["ctrl"] = ctrl;
  json["shift"] = shift;
  json["alt"] = alt;
  return json;
}

// keyLabel names the key itself; the modifiers come first in a fixed order, so ctrl and alt with a
// key labelled M give "Ctrl+Alt+M".
std::string Shortcut::label(const std::function<std::string(const HotKey&)>& keyLabel) const {
  std::string text;
  if (ctrl) text += "Ctrl+";
  if (shift) text += "Shift+";
  if (alt) text += "Alt+";
  return text + keyLabel(key);
}

std::string Shortcut::toString() const {
  std::string text = "Shortcut(" + key.toString();
  if (ctrl) text += " ctrl";
  if (shift) text += " shift";
  if (alt) text += " alt";
  return text + ")";
}

// ---------------------------------------------------------------------------------------------

std::optional<LevelMemory> LevelMemory::fromJson(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  const auto gain = lj::number(lj::find(value, "gain_db"));
  if (!gain) return std::nullopt;
  LevelMemory level{lj::clamp(*gain, -kMaxGainDb, kMaxGainDb), std::nullopt};
  // A peak above 0 is dropped without losing the gain: with peak_dbfs 3 the record keeps its gain
  // and has no peak, while -12 is kept.
  if (auto peak = lj::number(lj::find(value, "peak_dbfs")); peak && *peak <= 0) {
    level.peakDbfs = *peak;
  }
  return level;
}

Json LevelMemory::toJson() const {
  Json json = Json::object();
  json["gain_db"] = gainDb;
  if (peakDbfs) json["peak_dbfs"] = *peakDbfs;
  return json;
}

// A change takes half a dB of gain or one dB of peak, both inclusive. From gain 3.0 and peak -20
// to gain 3.25 and peak -18.5, the gain moves only 0.25 but the peak moves 1.5, so the result is
// true.
bool LevelMemory::changedFrom(const std::optional<LevelMemory>& previous) const {
  if (!previous) return true;
  if (std::abs(gainDb - previous->gainDb) >= 0.5) return true;
  // Losing the peak is no change by itself, but gaining one is.
  if (!peakDbfs) return false;
  if (!previous->peakDbfs) return true;
  return std::abs(*peakDbfs - *previous->peakDbfs) >= 1.0;
}

std::string LevelMemory::toString() const {
  return "LevelMemory(" + lj::printReal(gainDb) + " dB, peak " +
         (peakDbfs ? lj::printReal(*peakDbfs) : std::string("null")) + ")";
}

// ---------------------------------------------------------------------------------------------

std::optional<LastCall> LastCall::fromJson(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  auto server = lj::text(lj::find(value, "server"));
  auto channel = lj::integer(lj::find(value, "channel"));
  auto at = lj::integer(lj::find(value, "at"));
  if (!server || !channel || *channel < 0 || !at) return std::nullopt;
  return LastCall{std::move(*server), *channel, *at};
}

Json LastCall::toJson() const {
  Json json = Json::object();
  json["server"] = server;
  json["channel"] = channel;
  json["at"] = at;
  return json;
}

// ---------------------------------------------------------------------------------------------

namespace {

std::optional<proto::WindowRect> readWindowRect(const Json* value) {
  if (!value || !value->is_object()) return std::nullopt;
  auto x = lj::integer(lj::find(*value, "x"));
  auto y = lj::integer(lj::find(*value, "y"));
  auto width = lj::integer(lj::find(*value, "width"));
  auto height = lj::integer(lj::find(*value, "height"));
  if (!x || !y || !width || !height || *width <= 0 || *height <= 0) return std::nullopt;
  // A place the viewer could never have reported (beyond 32 bits) is no place.
  const auto fits = [](std::int64_t v, std::int64_t low, std::int64_t high) {
    return v >= low && v <= high;
  };
  // Checked on the 64-bit values, since the casts below would wrap: an x of 4294967396 would turn
  // into 100. Negative x and y are allowed, as long as they fit.
  if (!fits(*x, INT32_MIN, INT32_MAX) || !fits(*y, INT32_MIN, INT32_MAX) ||
      !fits(*width, 1, UINT32_MAX) || !fits(*height, 1, UINT32_MAX)) {
    return std::nullopt;
  }
  return proto::WindowRect{static_cast<std::int32_t>(*x), static_cast<std::int32_t>(*y),
                           static_cast<std::uint32_t>(*width), static_cast<std::uint32_t>(*height)};
}

}  // namespace

StreamSettings StreamSettings::fromJson(const Json& value) {
  StreamSettings s;
  if (!value.is_object()) return s;
  // Only these heights are taken; 900, for example, leaves the default instead of moving to the
  // nearest one.
  if (auto height = lj::integer(lj::find(value, "max_height"));
      height && (*height == 1440 || *height == 1080 || *height == 720)) {
    s.maxHeight = *height;
  }
  if (auto fps = lj::integer(lj::find(value, "fps")); fps && (*fps == 60 || *fps == 30)) {
    s.fps = *fps;
  }
  // Any number is taken here, rounded and held within the range: 50000 gives 30000.
  if (auto kbps = lj::number(lj::find(value, "max_kbps"))) {
    s.maxKbps = lj::roundClamped(*kbps, 2000, 30000);
  }
  s.gameAudio = lj::boolean(lj::find(value, "game_audio")).value_or(true);
  // A missing or non-text entry is an empty optional, which never equals the literal, so the
  // default encoder stays; "auto", as toJson writes it, takes the same path.
  if (lj::text(lj::find(value, "encoder")) == "x264") s.encoder = proto::StreamEncoder::x264;
  if (lj::text(lj::find(value, "decoder")) == "cpu") s.decoder = proto::StreamDecoder::cpu;
  s.watchFullscreen = lj::isTrue(lj::find(value, "watch_fullscreen"));
  s.showStats = lj::isTrue(lj::find(value, "show_stats"));
  if (auto volume = lj::number(lj::find(value, "watch_volume"))) {
    s.watchVolume = lj::clamp(*volume, 0.0, 2.0);
  }
  s.viewerWindow = readWindowRect(lj::find(value, "viewer_window"));
  s.lastSourceTitle = lj::text(lj::find(value, "last_source_title"));
  s.lastSourceExe = lj::text(lj::find(value, "last_source_exe"));
  return s;
}

Json StreamSettings::toJson() const {
  Json json = Json::object();
  if (maxHeight) json["max_height"] = *maxHeight;
  json["fps"] = fps;
  json["max_kbps"] = maxKbps;
  json["game_audio"] = gameAudio;
  json["encoder"] = encoder == proto::StreamEncoder::x264 ? "x264" : "auto";
  json["decoder"] = decoder == proto::StreamDecoder::cpu ? "cpu" : "auto";
  json["watch_fullscreen"] = watchFullscreen;
  json["show_stats"] = showStats;
  json["watch_volume"] = watchVolume;
  if (viewerWindow) json["viewer_window"] = viewerWindow->toJson();
  if (lastSourceTitle) json["last_source_title"] = *lastSourceTitle;
  if (lastSourceExe) json["last_source_exe"] = *lastSourceExe;
  return json;
}

// Applies no ranges of its own, so the caller passes values within those fromJson keeps; quality()
// later casts some of them to unsigned, where a negative one would wrap.
StreamSettings StreamSettings::copyWith(const With& changes) const {
  StreamSettings s = *this;
  changes.maxHeight.applyTo(s.maxHeight);
  applyTo(changes.fps, s.fps);
  applyTo(changes.maxKbps, s.maxKbps);
  applyTo(changes.gameAudio, s.gameAudio);
  applyTo(changes.encoder, s.encoder);
  applyTo(changes.decoder, s.decoder);
  applyTo(changes.watchFullscreen, s.watchFullscreen);
  applyTo(changes.showStats, s.showStats);
  applyTo(changes.watchVolume, s.watchVolume);
  changes.viewerWindow.applyTo(s.viewerWindow);
  changes.lastSourceTitle.applyTo(s.lastSourceTitle);
  changes.lastSourceExe.applyTo(s.lastSourceExe);
  return s;
}

proto::StreamQuality StreamSettings::quality() const {
  // fps, the ceiling and the height are kept inside their small ranges.
  std::optional<std::uint32_t> height;
  if (maxHeight) height = static_cast<std::uint32_t>(*maxHeight);
  return proto::StreamQuality{static_cast<std::uint32_t>(fps), static_cast<std::uint32_t>(maxKbps),
                              height};
}

// ---------------------------------------------------------------------------------------------

VoiceProcessing VoiceProcessing::fromJson(const Json& value) {
  VoiceProcessing v;
  if (!value.is_object()) return v;
  // noise_filter decides when it holds a known name. Otherwise denoise is consulted, and only a
  // stored false gives off; a record with neither key gets strong.
  if (auto filter = fromStoredText<NoiseFilter>(lj::find(value, "noise_filter"))) {
    v.noiseFilter = *filter;
  } else {
    // Older files only know "denoise".
    v.noiseFilter =
        lj::isFalse(lj::find(value, "denoise")) ? NoiseFilter::off : NoiseFilter::strong;
  }
  v.clickFilter = lj::boolean(lj::find(value, "click_filter")).value_or(true);
  v.agc = lj::boolean(lj::find(value, "agc")).value_or(true);
  v.compressor = fromStoredText<CompressorPreset>(lj::find(value, "compressor"))
                     .value_or(CompressorPreset::light);
  v.echoCancel = lj::boolean(lj::find(value, "echo_cancel")).value_or(true);
  if (auto level = lj::number(lj::find(value, "mic_level")))
    v.micLevel = lj::clamp(*level, 0.0, 2.0);
  // The bounds leave out both 0 and 1: a stored 0 becomes 0.1 and a stored 1 becomes 0.95.
  if (auto sensitivity = lj::number(lj::find(value, "vad_sensitivity"))) {
    v.vadSensitivity = lj::clamp(*sensitivity, 0.1, 0.95);
  }
  if (auto hold = lj::number(lj::find(value, "vad_hold_ms")))
    v.vadHoldMs = lj::clamp(*hold, 0.0, 1000.0);
  return v;
}

Json VoiceProcessing::toJson() const {
  Json json = Json::object();
  json["noise_filter"] = storedText(noiseFilter);
  // Derived from the noise filter, and ignored by fromJson as long as noise_filter is recognised.
  json["denoise"] = noiseFilter != NoiseFilter::off;
  json["click_filter"] = clickFilter;
  json["agc"] = agc;
  json["compressor"] = storedText(compressor);
  json["echo_cancel"] = echoCancel;
  json["mic_level"] = micLevel;
  json["vad_sensitivity"] = vadSensitivity;
  json["vad_hold_ms"] = vadHoldMs;
  return json;
}

// Applies the changes first and the bounds last, so the three reals end up within the ranges
// fromJson keeps, also when they were not changed.
VoiceProcessing VoiceProcessing::copyWith(const With& changes) const {
  VoiceProcessing v = *this;
  applyTo(changes.noiseFilter, v.noiseFilter);
  applyTo(changes.clickFilter, v.clickFilter);
  applyTo(changes.agc, v.agc);
  applyTo(changes.compressor, v.compressor);
  applyTo(changes.echoCancel, v.echoCancel);
  applyTo(changes.micLevel, v.micLevel);
  applyTo(changes.vadSensitivity, v.vadSensitivity);
  applyTo(changes.vadHoldMs, v.vadHoldMs);
  // A non-finite real would make the file unwritable; it falls back to the default.
  const auto finiteOr = [](double value, double fallback) {
    return std::isfinite(value) ? value : fallback;
  };
  // The finite test has to come before the clamp: an infinite level gives 1.0 here, where the
  // clamp alone would give 2.0. A finite 5.0 still gives 2.0.
  v.micLevel = lj::clamp(finiteOr(v.micLevel, 1.0), 0.0, 2.0);
  v.vadSensitivity = lj::clamp(finiteOr(v.vadSensitivity, 0.6), 0.1, 0.95);
  v.vadHoldMs = lj::clamp(finiteOr(v.vadHoldMs, 300.0), 0.0, 1000.0);
  return v;
}

std::ostream& operator<<(std::ostream& out, const HotKey& key) {
  return out << key.toString();
}
std::ostream& operator<<(std::ostream& out, const Shortcut& shortcut) {
  return out << shortcut.toString();
}
std::ostream& operator<<(std::ostream& out, const LevelMemory& level) {
  return out << level.toString();
}

}  // namespace orvel::settings

std::size_t std::hash<orvel::settings::HotKey>::operator()(
    const orvel::settings::HotKey& key) const {
  // Adding 1 keeps a button whose value is 0 apart from no button at all. A missing key code
  // enters as -1.
  return orvel::proto::hashCombine(
      orvel::proto::hashValue(key.keyCode().value_or(-1)),
      key.mouseButton() ? static_cast<std::size_t>(*key.mouseButton()) + 1 : 0);
}

std::size_t std::hash<orvel::settings::LevelMemory>::operator()(
    const orvel::settings::LevelMemory& level) const {
  // A missing peak enters as 0. It may share a hash with another level, which a hash table allows;
  // equality has to tell them apart.
  return orvel::proto::hashCombine(std::hash<double>{}(level.gainDb),
                                   level.peakDbfs ? std::hash<double>{}(*level.peakDbfs) : 0);
}

std::size_t std::hash<orvel::settings::VoiceProcessing>::operator()(
    const orvel::settings::VoiceProcessing& v) const {
  using orvel::proto::hashCombine;
  // Mixes in the eight fields that fromJson fills. A field that equality ignores must not be added
  // here, or equal records could get different hashes.
  std::size_t seed = static_cast<std::size_t>(v.noiseFilter);
  seed = hashCombine(seed, v.clickFilter);
  seed = hashCombine(seed, v.agc);
  seed = hashCombine(seed, static_cast<std::size_t>(v.compressor));
  seed = hashCombine(seed, v.echoCancel);
  seed = hashCombine(seed, std::hash<double>{}(v.micLevel));
  seed = hashCombine(seed, std::hash<double>{}(v.vadSensitivity));
  return hashCombine(seed, std::hash<double>{}(v.vadHoldMs));
}

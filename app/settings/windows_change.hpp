#pragma once

// A system audio setting the app changed for the user (a device unmuted, a volume raised, the
// communications ducking preference), kept in the settings so that the user can see it and undo
// it (windows_change_undo.hpp).

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "app/settings/settings_values.hpp"

namespace orvel::settings {

// A value before or after a change: bool for the unmute kinds, real for the volume kinds,
// integer for ducking; monostate when none.
using ChangeValue = std::variant<std::monostate, bool, double, std::int64_t>;

struct WindowsChange {
  WindowsChangeKind kind{};
  std::optional<std::string> device;  // endpoint id; none for ducking
  std::string label;
  ChangeValue before;
  ChangeValue after;
  std::int64_t at{};  // when it was recorded, ms since the epoch

  static std::optional<WindowsChange> fromJson(const Json& value);
  Json toJson() const;

  // "<label>: <before> → <after>"
  std::string describe() const;
  // Two records with the same time and kind are the same change.
  std::string identity() const;

  friend bool operator==(const WindowsChange&, const WindowsChange&) = default;
};

inline bool isUnmuteKind(WindowsChangeKind kind) {
  return kind == WindowsChangeKind::micUnmute || kind == WindowsChangeKind::speakerUnmute;
}
inline bool isVolumeKind(WindowsChangeKind kind) {
  return kind == WindowsChangeKind::micVolume || kind == WindowsChangeKind::speakerVolume;
}
inline bool isCaptureKind(WindowsChangeKind kind) {
  return kind == WindowsChangeKind::micUnmute || kind == WindowsChangeKind::micVolume;
}

// The value as a real, an integer or a flag; none when it holds another kind.
inline std::optional<double> realOf(const ChangeValue& value) {
  if (const auto* real = std::get_if<double>(&value)) return *real;
  return std::nullopt;
}
inline std::optional<std::int64_t> integerOf(const ChangeValue& value) {
  if (const auto* integer = std::get_if<std::int64_t>(&value)) return *integer;
  return std::nullopt;
}
inline std::optional<bool> flagOf(const ChangeValue& value) {
  if (const auto* flag = std::get_if<bool>(&value)) return *flag;
  return std::nullopt;
}

// The display text of a value of a kind: "muted"/"on", "45 %", "do nothing"...
std::string showChangeValue(WindowsChangeKind kind, const ChangeValue& value);

}  // namespace orvel::settings

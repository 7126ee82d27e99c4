#pragma once

// A system audio setting the app changed for the user (a device unmuted, a volume raised, the
// communications ducking preference), kept in the settings so that the user can see it and undo
// it. On this desktop nothing changes those settings behind the user's back, so the list stays
// empty in practice; the logic still runs against whatever health access it is given.

#include <qcoro/qcorotask.h>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "settings/settings_values.hpp"

namespace orvel {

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

// The display text of a value of a kind: "muted"/"on", "45 %", "do nothing"...
std::string showChangeValue(WindowsChangeKind kind, const ChangeValue& value);

enum class UndoResult { undone, changedSince, failed };

// One audio endpoint as the health access reads it.
struct EndpointState {
  bool muted{};
  double volume{};  // scalar 0..1
};

// What undoing a change needs of the native audio-health access.
class HealthAccess {
 public:
  virtual ~HealthAccess() = default;
  // None when the endpoint cannot be read.
  virtual QCoro::Task<std::optional<EndpointState>> endpoint(std::string id, bool capture) = 0;
  // Throw on failure, a time-out included.
  virtual QCoro::Task<> setMute(std::string id, bool muted) = 0;
  virtual QCoro::Task<> setVolume(std::string id, double scalar) = 0;
  // None when not set or not readable; never throws.
  virtual std::optional<std::int64_t> duckingPreference() = 0;
  virtual QCoro::Task<> setDuckingPreference(std::optional<std::int64_t> value) = 0;
};

// Does the setting still hold the value the app set? Never throws.
QCoro::Task<bool> changeHolds(WindowsChange change, HealthAccess& access);

// Writes the old value back when the setting still holds the app's value. Never throws.
QCoro::Task<UndoResult> undoChange(WindowsChange change, HealthAccess& access);

// The list without every record of the change's identity.
std::vector<WindowsChange> withoutChange(const std::vector<WindowsChange>& changes,
                                         const WindowsChange& change);

std::ostream& operator<<(std::ostream& out, UndoResult result);

}  // namespace orvel

namespace orvel::proto {
template <>
struct WireEnum<UndoResult> {
  static constexpr std::string_view name = "UndoResult";
  static constexpr std::array<EnumMember<UndoResult>, 3> members{{
      {UndoResult::undone, "undone", "undone"},
      {UndoResult::changedSince, "changedSince", "changedSince"},
      {UndoResult::failed, "failed", "failed"},
  }};
};
}  // namespace orvel::proto

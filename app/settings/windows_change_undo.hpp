#pragma once

// Undoing a recorded system audio change: only when the setting still holds the value the app
// set. On this desktop nothing changes those settings behind the user's back, so there is
// nothing to undo in practice; the logic runs against whatever health access it is given.

#include <qcoro/qcorotask.h>

#include "app/settings/windows_change.hpp"

namespace orvel::settings {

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

}  // namespace orvel::settings

namespace orvel::proto {
template <>
struct WireEnum<settings::UndoResult> {
  static constexpr std::string_view name = "UndoResult";
  static constexpr std::array<EnumMember<settings::UndoResult>, 3> members{{
      {settings::UndoResult::undone, "undone", "undone"},
      {settings::UndoResult::changedSince, "changedSince", "changedSince"},
      {settings::UndoResult::failed, "failed", "failed"},
  }};
};
}  // namespace orvel::proto

/*
 * Checks whether a recorded change is still in force and writes the old value back if it is. Both
 * coroutines read the current setting through the health access and compare it with the change's
 * after value; only undoChange writes, and only after that comparison. Exceptions are turned into
 * results here, so callers see false or failed instead.
 */
#include "app/settings/windows_change_undo.hpp"

#include <cmath>
#include <ostream>

namespace orvel::settings {

namespace {

// Whether the muted flag is the one the app set; a missing value never equals a flag.
bool mutedEquals(bool muted, const ChangeValue& after) {
  return flagOf(after) == muted;
}

}  // namespace

// The change is taken by value so that it lives in the coroutine across the awaits; the access is
// a reference and must outlive the task.
QCoro::Task<bool> changeHolds(WindowsChange change, HealthAccess& access) {
  try {
    if (change.kind == WindowsChangeKind::ducking) {
      // Compares two optionals, so a preference that is not set matches a change whose after value
      // is missing.
      co_return access.duckingPreference() == integerOf(change.after);
    }
    if (!change.device) co_return false;
    const auto state = co_await access.endpoint(*change.device, isCaptureKind(change.kind));
    if (!state) co_return false;
    if (isUnmuteKind(change.kind)) co_return mutedEquals(state->muted, change.after);
    const auto after = realOf(change.after);
    // Volumes match within 0.01: with 0.80 recorded, 0.805 still holds and 0.82 does not.
    co_return after&& std::abs(state->volume - *after) <= 0.01;
  } catch (...) {
    co_return false;
  }
}

QCoro::Task<UndoResult> undoChange(WindowsChange change, HealthAccess& access) {
  try {
    if (change.kind == WindowsChangeKind::ducking) {
      if (access.duckingPreference() != integerOf(change.after)) co_return UndoResult::changedSince;
      // A missing before value is passed on as none, not replaced by a number.
      co_await access.setDuckingPreference(integerOf(change.before));
      co_return UndoResult::undone;
    }
    if (!change.device) co_return UndoResult::failed;
    const auto state = co_await access.endpoint(*change.device, isCaptureKind(change.kind));
    if (!state) co_return UndoResult::failed;
    if (isUnmuteKind(change.kind)) {
      if (!mutedEquals(state->muted, change.after)) co_return UndoResult::changedSince;
      co_await access.setMute(*change.device, flagOf(change.before).value_or(false));
      co_return UndoResult::undone;
    }
    const auto before = realOf(change.before);
    const auto after = realOf(change.after);
    // Checked before any write, since without both values there is nothing to compare with or to
    // restore.
    if (!before || !after) co_return UndoResult::failed;
    if (std::abs(state->volume - *after) > 0.01) co_return UndoResult::changedSince;
    co_await access.setVolume(*change.device, *before);
    co_return UndoResult::undone;
  } catch (...) {
    co_return UndoResult::failed;
  }
}

std::ostream& operator<<(std::ostream& out, UndoResult result) {
  return out << printEnum(result);
}

}  // namespace orvel::settings

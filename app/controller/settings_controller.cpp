/*
 * Each setter compares the wanted value with the current settings, builds a changed copy and
 * passes it to app_.updateSettings, then notifies; most of them return early when nothing would
 * change. Autostart writes are coroutines that take a ticket and run one after another, and
 * autostartState_ holds what the entry itself last reported. healAutostart bypasses that queue and
 * gives up waiting after two seconds. The screen lock handler remembers whether it muted the
 * microphone itself, so that unlocking undoes only its own mute.
 */
#include "app/controller/settings_controller.hpp"

#include <qcoro/qcorosignal.h>

#include <cmath>

#include "app/controller/app_controller.hpp"
#include "app/log/logging.hpp"

namespace orvel::controller {

namespace {

const log::Logger& appLog() {
  static const log::Logger log("app");
  return log;
}

}  // namespace

// Works in whole steps of 0.05, so repeated steps gather no rounding error: 1.0 is step 20, and
// one up gives 21 / 20 = 1.05. The clamp to 16..30 keeps the result within 0.8 and 1.5.
double stepScale(int direction, double scale) {
  if (direction == 0) return 1.0;
  // A NaN or infinite scale counts as 1.0, since lround has no defined result for it.
  const double current = std::isfinite(scale) ? scale : 1.0;
  long steps = std::lround(current * 20);
  steps += direction < 0 ? -1 : 1;
  steps = std::clamp(steps, 16L, 30L);
  return static_cast<double>(steps) / 20;
}

SettingsController::SettingsController(AppController& app, platform::Clock& clock)
    : app_(app), clock_(clock) {}

void SettingsController::setUiScale(double scale) {
  const double snapped = settings::snapScale(scale);
  const settings::AppSettings& settings = app_.settings();
  if (snapped == settings.uiScale) return;
  settings::AppSettings::With with;
  with.uiScale = snapped;
  app_.updateSettings(settings.copyWith(with));
  app_.notifyChanged();
}

void SettingsController::stepUiScale(int direction) {
  setUiScale(stepScale(direction, app_.settings().uiScale));
}

// Mutes are kept per server, so the same channel id on another server is unaffected.
bool SettingsController::channelMuted(std::int64_t channel) const {
  const settings::AppSettings& settings = app_.settings();
  return settings.mutedIn(settings.server).contains(channel);
}

void SettingsController::setChannelMuted(std::int64_t channel, bool muted) {
  const settings::AppSettings& settings = app_.settings();
  auto set = settings.mutedIn(settings.server);
  if (set.contains(channel) == muted) return;
  if (muted)
    set.insert(channel);
  else
    set.erase(channel);
  app_.updateSettings(settings.withMuted(settings.server, set));
  appLog().info("channel " + std::to_string(channel) + " " + (muted ? "muted" : "unmuted"));
  app_.notifyChanged();
}

void SettingsController::setNickname(std::int64_t user, std::optional<std::string> nickname) {
  const settings::AppSettings& settings = app_.settings();
  // Noted before the move, so that the log line does not depend on a moved-from value.
  const bool given = nickname.has_value();
  settings::AppSettings next = settings.withNickname(settings.server, user, std::move(nickname));
  // Comparing the nicknames before and after covers both idle cases: setting the name already
  // there and removing one that was never set.
  if (next.nicknamesIn(settings.server) == settings.nicknamesIn(settings.server)) return;
  app_.updateSettings(std::move(next));
  appLog().info("nickname " + std::to_string(user) + " " + (given ? "set" : "removed"));
  app_.notifyChanged();
}

void SettingsController::setStreamSettings(const settings::StreamSettings& streaming) {
  // Compares addresses, not values: only the current record passed back in is skipped, while an
  // equal copy is still saved and announced.
  if (&streaming == &app_.settings().streaming) return;
  if (auto* streams = app_.streams()) {
    // The session saves them and passes what changed on to the running streams.
    streams->updateSettings(streaming);
  } else {
    settings::AppSettings::With with;
    with.streaming = streaming;
    app_.updateSettings(app_.settings().copyWith(with));
  }
  app_.notifyChanged();
}

// The two member pointers must name the same setting: field is read for the comparison, with
// receives the new value.
void SettingsController::setFlag(bool settings::AppSettings::*field, bool value,
                                 std::optional<bool> settings::AppSettings::With::*with) {
  if (app_.settings().*field == value) return;
  settings::AppSettings::With changes;
  changes.*with = value;
  app_.updateSettings(app_.settings().copyWith(changes));
  app_.notifyChanged();
}

void SettingsController::setShowActivity(bool v) {
  setFlag(&settings::AppSettings::showActivity, v, &settings::AppSettings::With::showActivity);
}
void SettingsController::setShareActivity(bool v) {
  if (app_.settings().shareActivity != v) {
    settings::AppSettings::With changes;
    changes.shareActivity = v;
    app_.updateSettings(app_.settings().copyWith(changes));
  }
  // Presence is told, and listeners are notified, even when the stored value already matches. The
  // setting is updated first.
  app_.presence().setShareActivity(v);
  app_.notifyChanged();
}
void SettingsController::setFlashTaskbar(bool v) {
  setFlag(&settings::AppSettings::flashTaskbar, v, &settings::AppSettings::With::flashTaskbar);
}
void SettingsController::setMentionNotify(bool v) {
  setFlag(&settings::AppSettings::mentionNotify, v, &settings::AppSettings::With::mentionNotify);
}
void SettingsController::setVoiceNotify(bool v) {
  setFlag(&settings::AppSettings::voiceNotify, v, &settings::AppSettings::With::voiceNotify);
}
void SettingsController::setVoiceNotifySound(bool v) {
  setFlag(&settings::AppSettings::voiceNotifySound, v,
          &settings::AppSettings::With::voiceNotifySound);
}
void SettingsController::setMuteOnLock(bool v) {
  setFlag(&settings::AppSettings::muteOnLock, v, &settings::AppSettings::With::muteOnLock);
}

QCoro::Task<settings::UndoResult> SettingsController::undoWindowsChange(
    settings::WindowsChange change) {
  const auto& kit = app_.voiceKit();
  if (!kit || !kit->healthAccess) co_return settings::UndoResult::failed;
  const auto access = kit->healthAccess;
  auto undoing = settings::undoChange(change, *access);
  const settings::UndoResult result = co_await std::move(undoing);
  if (result != settings::UndoResult::failed) {
    // Settings are read after the await, so the copy includes whatever else changed while the undo
    // ran.
    const settings::AppSettings& settings = app_.settings();
    auto left = settings::withoutChange(settings.windowsChanges, change);
    // An undone change that was not in the list leaves the settings alone and saves nothing.
    if (left.size() < settings.windowsChanges.size()) {
      settings::AppSettings::With with;
      with.windowsChanges = std::move(left);
      app_.updateSettings(settings.copyWith(with));
      app_.notifyChanged();
    }
  }
  co_return result;
}

// Mutes only in a call where the user is neither muted nor deafened. A user who muted before the
// lock therefore stays muted after the unlock, because mutedByLock_ was never set.
void SettingsController::onScreenLock(bool locked) {
  VoiceSession* voice = app_.voice();
  if (locked) {
    mutedByLock_ = false;
    if (app_.settings().muteOnLock && voice && voice->call().phase() != CallPhase::idle &&
        !voice->call().muted() && !voice->call().deafened()) {
      voice->call().setMuted(true);
      mutedByLock_ = true;
      appLog().info("screen locked: microphone muted");
    }
    return;
  }
  if (!mutedByLock_) return;
  mutedByLock_ = false;
  // The call may have ended, or the user may have unmuted or deafened meanwhile; then it is left
  // as it is.
  if (voice && voice->call().muted() && !voice->call().deafened()) {
    voice->call().setMuted(false);
    appLog().info("screen unlocked: microphone unmuted");
  }
}

// --- autostart -----------------------------------------------------------------------------------

bool SettingsController::autostartOn() const {
  // What the entry last reported wins; the setting stands in before the first reading and after a
  // failed one.
  return autostartState_.value_or(app_.settings().runAtStartup);
}

QCoro::Task<> SettingsController::writeAutostart(std::function<QCoro::Task<>(Autostart&)> step) {
  if (!autostart_) co_return;
  // Two calls in a row get tickets 0 and 1. The second waits until autostartDone_ reaches 1; the
  // signal wakes all waiters, so each checks its own ticket again.
  const int ticket = autostartQueued_++;
  while (autostartDone_ != ticket) co_await qCoro(this, &SettingsController::autostartStepDone);
  try {
    auto writing = step(*autostart_);
    co_await std::move(writing);
    auto reading = autostart_->enabled();
    autostartState_ = co_await std::move(reading);
  } catch (const std::exception& error) {
    autostartState_.reset();
    // One warning in the controller's life, shared with healAutostart.
    if (!autostartWarned_) {
      autostartWarned_ = true;
      appLog().warning("autostart not written: " + log::errorTypeName(error) + " " + error.what());
    }
  }
  // Advanced before the signal, or a woken waiter would still see the old number and go back to
  // waiting.
  ++autostartDone_;
  app_.notifyChanged();
  emit autostartStepDone();
}

QCoro::Task<> SettingsController::setRunAtStartup(bool value) {
  if (app_.settings().runAtStartup != value) {
    settings::AppSettings::With with;
    with.runAtStartup = value;
    app_.updateSettings(app_.settings().copyWith(with));
    app_.notifyChanged();
  }
  const bool inTray = app_.settings().startInTray;
  auto step = writeAutostart([value, inTray](Autostart& a) { return a.set(value, inTray); });
  co_await std::move(step);
}

QCoro::Task<> SettingsController::setStartInTray(bool value) {
  if (app_.settings().startInTray != value) {
    settings::AppSettings::With with;
    with.startInTray = value;
    app_.updateSettings(app_.settings().copyWith(with));
    app_.notifyChanged();
  }
  // With run-at-startup off there is no entry to rewrite; the setting is kept for the next
  // setRunAtStartup, which reads it.
  if (!app_.settings().runAtStartup) co_return;
  // heal answers with a bool, while a step returns nothing, so this wrapper drops the answer.
  auto step = writeAutostart([value](Autostart& a) -> QCoro::Task<> {
    auto healing = a.heal(value);
    co_await std::move(healing);
  });
  co_await std::move(step);
}

QCoro::Task<> SettingsController::refreshAutostart() {
  // The empty step still takes its turn in the queue, so the reading that follows sees the writes
  // queued before it.
  auto step = writeAutostart([](Autostart&) -> QCoro::Task<> { co_return; });
  co_await std::move(step);
}

QCoro::Task<> SettingsController::healAutostart() {
  if (!autostart_) co_return;
  // Shared with the step: past the time limit the step is left to finish on its own.
  struct Heal {
    bool finished = false;
    std::optional<std::string> failure;
    std::optional<bool> enabled;
  };
  const auto heal = std::make_shared<Heal>();
  // The lambda captures nothing on purpose: it is a temporary, and captures would die with it
  // while the coroutine is suspended. Parameters are copied into the coroutine's own frame, and
  // the shared pointers keep the entry and the result alive.
  [](std::shared_ptr<Autostart> a, bool run, bool inTray,
     std::shared_ptr<Heal> out) -> QCoro::Task<> {
    try {
      if (run) {
        auto healing = a->heal(inTray);
        if (co_await std::move(healing)) appLog().info("autostart command rewritten for this exe");
      }
      auto reading = a->enabled();
      out->enabled = co_await std::move(reading);
    } catch (const std::exception& error) {
      out->failure = log::errorTypeName(error) + " " + error.what();
    }
    // Set last and after a failure too, since the polling loop below ends on it.
    out->finished = true;
  }(autostart_, app_.settings().runAtStartup, app_.settings().startInTray, heal);
  const platform::Millis until = clock_.now() + platform::Millis(2000);
  while (!heal->finished && clock_.now() < until) co_await clock_.sleep(platform::Millis(10));
  if (!heal->finished) heal->failure = "TimeoutException the entry did not answer within 2000 ms";
  // A step that finishes after the time limit still writes into heal, but that no longer reaches
  // autostartState_.
  autostartState_ = heal->failure ? std::nullopt : heal->enabled;
  if (heal->failure && !autostartWarned_) {
    autostartWarned_ = true;
    appLog().warning("autostart not healed: " + *heal->failure);
  }
  app_.notifyChanged();
}

}  // namespace orvel::controller

/*
 * Carries a call over a restart of the app and runs the microphone setup check. The restart is
 * handed the hub's settings and a way to save them; in the next run autoRejoin works out from the
 * settings and the session's offer whether to join again. The setup check reaches the hub's
 * settings, reports and voice session through callbacks built here, and its done callback leads
 * back into finishSetupCheck.
 */
#include "app/controller/call_operations.hpp"

#include <QTimer>

#include "app/controller/app_controller.hpp"
#include "app/log/logging.hpp"

namespace orvel::controller {

namespace {

const log::Logger& appLog() {
  static const log::Logger log("app");
  return log;
}

}  // namespace

QCoro::Task<> CallOperations::restartAndRejoinCall(std::optional<std::string> game) {
  if (!restart_) co_return;
  appLog().info("restart: Orvel restarts to rejoin the call");
  auto restarting = voice::restartAndRejoin(
      std::move(game), restart_,
      [this](settings::AppSettings s) { return app_.saveSettingsNow(std::move(s)); },
      app_.settings());
  co_await std::move(restarting);
}

void CallOperations::autoRejoin(voice::VoiceSession* voice) {
  // The flag is set before the offer is looked at, so a first call without an offer also uses up
  // this run's one attempt.
  if (autoRejoinDone_) return;
  autoRejoinDone_ = true;
  const bool offered = voice && voice->rejoinOffer().has_value();
  const voice::AutoRejoinStep step = voice::autoRejoinStep(app_.settings(), offered);
  // Compared first, so a step that alters nothing queues no save.
  if (!(step.settings == app_.settings())) app_.updateSettings(step.settings);
  if (!step.rejoin) return;
  appLog().info("restart: joining the voice channel again");
  if (auto* health = voice->health()) {
    health->afterRestart = true;
    health->restartGame = step.game;
  }
  voice->rejoin();
}

void CallOperations::maybeSetupCheck() {
  if (app_.capabilities().audioHealth && app_.settings().setupCheck == 0) openSetupCheck();
}

void CallOperations::openSetupCheck() {
  const auto& kit = app_.voiceKit();
  if (!kit || !kit->healthAccess || setupCheck_ || app_.inCall()) return;
  // The check's probing is not part of this build without its factory.
  if (!setupCheckFactory_) return;
  voice::SetupCheck::Deps deps{
      .done = [this] { finishSetupCheck(); },
      .healthAccess = kit->healthAccess,
      .recordChange =
          [this](settings::WindowsChange change) {
            auto changes = app_.settings().windowsChanges;
            changes.push_back(std::move(change));
            settings::AppSettings::With with;
            with.windowsChanges = std::move(changes);
            app_.updateSettings(app_.settings().copyWith(with));
          },
      .report =
          [this](std::string kind, std::string text, std::vector<std::string> lines) {
            app_.reports().sendSetupReport(kind, text, lines);
          },
      .chooseInput =
          [this](std::optional<std::string> deviceId) {
            // With a voice session the choice goes through that session; without one it is written
            // straight to the settings.
            if (auto* voice = app_.voice()) {
              voice->setInputDevice(std::move(deviceId));
              return;
            }
            settings::AppSettings::With with;
            with.inputDevice = std::move(deviceId);
            app_.updateSettings(app_.settings().copyWith(with));
          },
  };
  // Stored before start(), so a check that finishes at once is already in setupCheck_ when
  // finishSetupCheck takes it out.
  setupCheck_ = setupCheckFactory_(std::move(deps));
  if (!setupCheck_) return;
  app_.notifyChanged();
  setupCheck_->start();
}

void CallOperations::finishSetupCheck() {
  // Emptied before the notification, so listeners already see no open check. The local pointer,
  // and then the timer's copy, keep the object alive until dispose() has run.
  auto check = std::exchange(setupCheck_, nullptr);
  if (app_.settings().setupCheck != 1) {
    settings::AppSettings::With with;
    with.setupCheck = std::int64_t{1};
    app_.updateSettings(app_.settings().copyWith(with));
  }
  app_.notifyChanged();
  // The check calls this from inside itself: it is disposed once it has returned.
  if (check) QTimer::singleShot(0, [check] { check->dispose(); });
}

}  // namespace orvel::controller

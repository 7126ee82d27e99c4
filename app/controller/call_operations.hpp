#pragma once

// The controller's operations around a call: the restart that rejoins it, the rejoin at the
// first ready after that restart, and the microphone setup check.

#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>
#include <string>

#include "app/voice/rejoin.hpp"
#include "app/voice/voice_kit.hpp"
#include "app/voice/voice_session.hpp"

namespace orvel::controller {
class AppController;
}

namespace orvel::controller {

class CallOperations {
 public:
  explicit CallOperations(AppController& app) : app_(app) {}

  // The updater's restart; none on builds without a self-updater.
  void setRestart(voice::RestartOperation restart) { restart_ = std::move(restart); }
  // Restarts the app with the mark to rejoin the call (and the game to look for); a failed
  // restart is thrown on with the mark cleared. Nothing without a restart operation.
  QCoro::Task<> restartAndRejoinCall(std::optional<std::string> game = std::nullopt);
  // At the first ready of the app run: uses up the rejoin mark and rejoins the offered call.
  void autoRejoin(voice::VoiceSession* voice);

  // At every ready: opens the setup check while it is still due.
  void maybeSetupCheck();
  // Nothing without the native audio-health access, while a check is open or during a call.
  void openSetupCheck();
  // The check closed: it is marked done, forgotten and disposed in a later turn.
  void finishSetupCheck();
  voice::SetupCheck* setupCheck() const { return setupCheck_.get(); }
  // At quit: an open check stops probing without being marked done, so the next start runs it
  // again. It is kept until the controller goes, as its steps may still be waiting.
  void disposeSetupCheck() {
    if (setupCheck_) setupCheck_->dispose();
  }
  // Makes the setup check; without one no check opens.
  void setSetupCheckFactory(voice::SetupCheckFactory factory) {
    setupCheckFactory_ = std::move(factory);
  }

 private:
  AppController& app_;
  voice::RestartOperation restart_;
  bool autoRejoinDone_ = false;
  voice::SetupCheckFactory setupCheckFactory_;
  std::shared_ptr<voice::SetupCheck> setupCheck_;
};

}  // namespace orvel::controller

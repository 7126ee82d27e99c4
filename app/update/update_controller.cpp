/*
 * Holds the current update offer and tells listeners through changed() when it or the state around
 * it moves. Both the timer's checks and the explicit ones go through runCheck, which stores a
 * newer manifest as the offer; only the explicit ones publish their result in state_. update()
 * installs the stored offer, and busy_ keeps a second install or a late check from replacing it
 * meanwhile. later() marks the offered version as skipped, which offered() then takes into
 * account.
 */
#include "app/update/update_controller.hpp"

#include "app/log/logging.hpp"
#include "app/update/update_exception.hpp"

namespace orvel::update {

namespace {

const log::Logger& updateLog() {
  static const log::Logger log("update");
  return log;
}

}  // namespace

const char* toString(UpdateCheck check) {
  switch (check) {
    case UpdateCheck::idle:
      return "idle";
    case UpdateCheck::checking:
      return "checking";
    case UpdateCheck::upToDate:
      return "upToDate";
    case UpdateCheck::available:
      return "available";
    case UpdateCheck::none:
      return "none";
    case UpdateCheck::failed:
      return "failed";
  }
  return "unknown";
}

UpdateController::UpdateController(std::string clientVersion, CheckOperation check,
                                   InstallOperation install, platform::Clock& clock,
                                   QObject* parent)
    : QObject(parent),
      clientVersion_(std::move(clientVersion)),
      check_(std::move(check)),
      install_(std::move(install)),
      clock_(clock) {}

// A repeated call keeps the running timer but still checks at once.
void UpdateController::start() {
  if (!timer_.active()) timer_ = clock_.startRepeating(kInterval, [this] { check(); });
  check();
}

QCoro::Task<> UpdateController::check() {
  auto running = runCheck();
  co_await std::move(running);
}

QCoro::Task<> UpdateController::checkNow() {
  if (state_ == UpdateCheck::checking) co_return;
  // Set before the first suspension, so a second call made meanwhile returns at the guard above.
  state_ = UpdateCheck::checking;
  emit changed();
  auto running = runCheck();
  const UpdateCheck result = co_await std::move(running);
  state_ = result;
  // An explicit check brings a skipped version back into view; see offered().
  if (result == UpdateCheck::available) asked_ = true;
  emit changed();
}

QCoro::Task<UpdateCheck> UpdateController::runCheck() {
  if (busy_) co_return UpdateCheck::available;
  try {
    auto asking = check_();
    const std::optional<AppManifest> manifest = co_await std::move(asking);
    if (!manifest) co_return UpdateCheck::none;
    if (!isNewer(manifest->version, clientVersion_)) co_return UpdateCheck::upToDate;
    // An install may have begun while the check ran: its manifest stays.
    if (busy_) co_return UpdateCheck::available;
    // Finding the same version again leaves the offer and the last install's error in place;
    // another version clears that error.
    if (!offered_ || offered_->version != manifest->version) {
      offered_ = *manifest;
      error_.reset();
      emit changed();
    }
    co_return UpdateCheck::available;
  } catch (const std::exception& error) {
    updateLog().fine("update check failed: " + log::errorTypeName(error));
  }
  co_return UpdateCheck::failed;
}

QCoro::Task<> UpdateController::update() {
  if (!offered_ || busy_) co_return;
  busy_ = true;
  error_.reset();
  progress_ = 0.0;
  emit changed();
  try {
    auto installing = install_(*offered_, [this](double fraction) {
      progress_ = fraction;
      emit changed();
    });
    co_await std::move(installing);
  } catch (const UpdateException& error) {
    // This message is shown as it stands. Other exceptions get a general text, and only their type
    // is logged.
    error_ = error.message();
  } catch (const std::exception& error) {
    updateLog().warning("update failed: " + log::errorTypeName(error));
    error_ = texts::kFailed;
  }
  busy_ = false;
  progress_.reset();
  emit changed();
}

std::optional<std::string> UpdateController::later() {
  if (!offered_ || busy_) return std::nullopt;
  skipped_ = offered_->version;
  // Without this, an offer found by an explicit check would stay visible after being skipped.
  asked_ = false;
  emit changed();
  return skipped_;
}

std::optional<std::string> UpdateController::restoreSkipped(std::optional<std::string> version) {
  // A skip already made in this session wins over the version passed in.
  if (!skipped_) skipped_ = std::move(version);
  return skipped_;
}

bool UpdateController::offered() const {
  if (!offered_) return false;
  // With nothing skipped the comparison is always unequal, so the offer shows. With 0.189.0 both
  // offered and skipped, asked_ decides.
  if (offered_->version != skipped_) return true;
  return asked_;
}

}  // namespace orvel::update

/*
 * Reports my status and my current activity to the server, each only when it differs from what was
 * last sent. One repeating timer rechecks the status and another samples the activity, and the
 * samples also feed the status decision. A ready frame starts the reporting the server supports; a
 * lost link stops the status checks and forgets what was sent, so the next connection reports
 * afresh. Coroutines reach the object through a shared cell that the destructor empties, and they
 * check it after waiting.
 */
#include "app/controller/presence.hpp"

#include "app/log/logging.hpp"

namespace orvel::controller {

namespace {
const log::Logger kLog("app");
const log::Logger kActivityLog("activity");

}  // namespace

void ActivityReporter::connected(bool supported) {
  linkReady_ = true;
  supported_ = supported;
  lastName_.reset();
  // Clearing the time as well lets the first sample on a new link go out without waiting for the
  // gap.
  lastAt_.reset();
}

void ActivityReporter::disconnected() {
  linkReady_ = false;
  lastName_.reset();
}

std::optional<proto::ClientActivity> ActivityReporter::sampled(
    const std::optional<std::string>& name, platform::Millis now) {
  if (!active() || name == lastName_) return std::nullopt;
  // The refused name is not stored, so it still differs from lastName_ and a later sample can send
  // it.
  if (lastAt_ && now - *lastAt_ < kMinGap) return std::nullopt;
  lastName_ = name;
  lastAt_ = now;
  return proto::ClientActivity{name};
}

std::optional<proto::ClientActivity> ActivityReporter::setEnabled(bool enabled,
                                                                  platform::Millis now) {
  enabled_ = enabled;
  // An empty activity is sent only to withdraw a name already reported on a live link.
  if (enabled || !lastName_ || !linkReady_ || !supported_) return std::nullopt;
  lastName_.reset();
  lastAt_ = now;
  return proto::ClientActivity{};
}

proto::UserStatus myStatusOf(bool dnd, std::optional<platform::Millis> idle, bool inCall,
                             bool busy) {
  if (dnd) return proto::UserStatus::dnd;
  // An unknown idle time counts as present. Without a call or activity, away begins exactly at
  // kAwayAfter; dnd has already won above.
  if (!idle || *idle < kAwayAfter || inCall || busy) return proto::UserStatus::online;
  return proto::UserStatus::away;
}

Presence::Presence(PresenceHost host, platform::Clock& clock, bool shareActivity)
    : host_(std::move(host)),
      clock_(clock),
      reporter_(shareActivity),
      self_(std::make_shared<Presence*>(this)) {}

Presence::~Presence() {
  *self_ = nullptr;
}

void Presence::onReady(bool activitiesSupported, bool statusesSupported) {
  reporter_.connected(activitiesSupported);
  activityTimerFollow();
  // Stopping also clears sentStatus_, so the check below sends the status even when it has not
  // changed since the last link.
  statusTimerStop();
  if (statusesSupported) {
    statusTimerStart();
    checkStatus();
  }
}

void Presence::onLinkLost() {
  reporter_.disconnected();
  activityTimerFollow();
  statusTimerStop();
}

void Presence::checkStatus() {
  if (!host_.world()->statusesSupported || !host_.linkReady()) return;
  if (!host_.idle) {
    decideStatus(std::nullopt);
    return;
  }
  // The system-wide idle time is asked of the desktop; the answer may come a moment later.
  [](std::shared_ptr<Presence*> self, platform::IdleSource* source) -> QCoro::Task<> {
    const auto idle = co_await source->idle();
    if (Presence* presence = *self) presence->decideStatus(idle);
  }(self_, host_.idle);
}

void Presence::decideStatus(std::optional<platform::Millis> idle) {
  // Tested again because the link may have gone while the idle time was awaited.
  if (!host_.world()->statusesSupported || !host_.linkReady()) return;
  bool busy = reporter_.lastName() || sampledActivity_;
  // Until the first sample arrives, a configured sampler counts as busy, so away is not reported
  // too early; sampled then checks again.
  if (!busy) busy = host_.sample && !activitySampled_;
  const auto status = myStatusOf(host_.dnd(), idle, host_.inCall(), busy);
  if (status == sentStatus_) return;
  sentStatus_ = status;
  host_.send(proto::ClientStatus{status});
  kLog.info("status: " + proto::WireValue<proto::UserStatus>::write(status).get<std::string>());
  host_.changed();
}

void Presence::setShareActivity(bool on) {
  if (const auto frame = reporter_.setEnabled(on, clock_.now())) host_.send(*frame);
  activityTimerFollow();
}

void Presence::inputSeen() {
  // Only the return from away is hurried; other changes wait for the next timer check.
  if (sentStatus_ == proto::UserStatus::away) checkStatus();
}

void Presence::statusTimerStart() {
  statusTimer_ = clock_.startRepeating(kCheckEvery, [this] { checkStatus(); });
  activityTimerFollow();
}

void Presence::statusTimerStop() {
  statusTimer_.cancel();
  sentStatus_.reset();
  activityTimerFollow();
}

void Presence::activityTimerFollow() {
  // The status needs samples too, so sampling runs while the status timer does, even if the
  // reporter is not active.
  const bool wanted = host_.sample && (reporter_.active() || statusTimer_.active());
  if (wanted && !activityTimer_.active()) {
    activityTimer_ = clock_.startRepeating(kSampleEvery, [this] { sampleActivity(); });
    sampleActivity();
  } else if (!wanted && activityTimer_.active()) {
    activityTimer_.cancel();
  }
}

void Presence::sampleActivity() {
  if (!host_.sample) return;
  // The cell and the sampler are parameters, not captures: a coroutine's frame keeps its
  // parameters, while captures would die with the temporary lambda.
  [](std::shared_ptr<Presence*> self,
     std::function<QCoro::Task<std::optional<std::string>>()> sample) -> QCoro::Task<> {
    std::optional<std::string> name;
    std::exception_ptr failure;
    try {
      name = co_await sample();
    } catch (...) {
      // Kept until the object is known to be alive, since the logging below uses its flag.
      failure = std::current_exception();
    }
    Presence* presence = *self;
    if (!presence) co_return;
    if (failure) {
      // The first failure is a warning and later ones are debug lines; a success in between does
      // not reset this.
      const bool loud = !std::exchange(presence->sampleFailureLogged_, true);
      std::string text;
      try {
        std::rethrow_exception(failure);
      } catch (const std::exception& e) {
        text = e.what();
      } catch (...) {
      }
      kActivityLog.log(loud ? base::LogLevel::warn : base::LogLevel::debug,
                       "activity sample failed: " + log::errorTypeName(failure) + " " + text);
    }
    // After a failure the name is empty, so the sample counts as no activity.
    presence->sampled(std::move(name));
  }(self_, host_.sample);
}

void Presence::sampled(std::optional<std::string> sample) {
  const bool first = !activitySampled_;
  sampledActivity_ = sample;
  activitySampled_ = true;
  // Runs after both fields are set, because decideStatus reads them.
  if (first) checkStatus();
  if (!reporter_.active()) return;
  if (const auto frame = reporter_.sampled(sample, clock_.now())) {
    kLog.info("activity: " + frame->name.value_or("nothing"));
    host_.send(*frame);
    host_.changed();
  }
}

proto::UserStatus Presence::myStatus() const {
  const auto world = host_.world();
  if (world->me && world->statusesSupported && host_.linkReady())
    return world->statusOf(world->me->id);
  // Without the server's view, the last status sent is used, then the local dnd setting.
  if (sentStatus_) return *sentStatus_;
  return host_.dnd() ? proto::UserStatus::dnd : proto::UserStatus::online;
}

std::optional<std::string> Presence::myActivityShown() const {
  const auto world = host_.world();
  if (world->me && world->activitiesSupported && host_.linkReady())
    return world->playing(world->me->id);
  return reporter_.lastName();
}

}  // namespace orvel::controller

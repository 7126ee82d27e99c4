/*
 * Runs a microphone check as coroutines and a timer on the event loop. The start reads the default
 * devices and their state and then listens: a probe runs while the timer takes readings, until
 * enough voice was heard or the time is up. Finishing either picks a microphone or shows what may
 * be in the way, from where the user can listen again. A shared alive flag and closed_ are checked
 * after waits, since the model may be destroyed or closed during them.
 */
#include "app/voice/setup_check_model.hpp"

#include <algorithm>
#include <chrono>

#include "app/log/logging.hpp"

namespace orvel::voice {

namespace {

const log::Logger& setupLog() {
  static const log::Logger log("setup");
  return log;
}

// Lower than the second of voice that shortens the listening, so a microphone with 600 ms can
// still be picked when the full time runs out.
constexpr std::int64_t kPickVoiceMs = 500;

std::int64_t wallNowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

std::optional<MicPick> pickMic(const std::vector<native::ProbeLevel>& levels,
                               const std::optional<std::string>& defaultInput) {
  std::vector<const native::ProbeLevel*> candidates;
  for (const auto& l : levels)
    if (!l.failed && l.voiceMs >= kPickVoiceMs) candidates.push_back(&l);
  if (candidates.empty()) return std::nullopt;
  // The default wins even against more voice: at 600 ms it is kept over another microphone with
  // 3000 ms. The pick then has no id, which stands for the system default.
  for (const auto* c : candidates)
    if (defaultInput && c->id == *defaultInput) return MicPick{std::nullopt, c->name};
  const native::ProbeLevel* best = candidates.front();
  for (const auto* c : candidates)
    if (c->voiceMs > best->voiceMs) best = c;
  return MicPick{best->id, best->name};
}

SetupCheckModel::SetupCheckModel(SetupCheck::Deps deps, std::shared_ptr<HealthIo> io,
                                 platform::Clock& clock, QObject* parent)
    : QObject(parent), deps_(std::move(deps)), io_(std::move(io)), clock_(clock) {}

// Waiting coroutines hold their own copy of the flag and learn from it that the members are gone.
// The probe is stopped here unless closing or disposing already did so, and the done hook is not
// called.
SetupCheckModel::~SetupCheckModel() {
  *alive_ = false;
  if (!closed_) {
    closed_ = true;
    io_->probeStop();
  }
}

void SetupCheckModel::notify() {
  if (!closed_) emit changed();
}

QCoro::Task<> SetupCheckModel::start() {
  // These copies stay valid if the model is destroyed during a wait. For the same reason *alive is
  // tested before closed_, which is a member.
  const auto alive = alive_;
  const auto io = io_;
  auto input = co_await io->defaultInputDevice();
  if (!*alive || closed_) co_return;
  defaultInput_ = std::move(input);
  auto output = co_await io->defaultOutputDevice();
  if (!*alive || closed_) co_return;
  defaultOutput_ = std::move(output);
  const auto microphones = co_await io->captureEndpoints();
  if (!*alive || closed_) co_return;
  bluetoothPresent_ = std::any_of(microphones.begin(), microphones.end(),
                                  [](const native::EndpointHealth& e) { return e.bluetooth; });
  co_await readWindows();
  if (!*alive || closed_) co_return;
  co_await listen(false);
}

// Both results wait in locals and are stored together, so closing halfway leaves the earlier state
// whole. A device without a default id ends up empty and yields no lines.
QCoro::Task<> SetupCheckModel::readWindows() {
  const auto alive = alive_;
  const auto io = io_;
  std::optional<native::EndpointHealth> mic;
  std::optional<native::EndpointHealth> speaker;
  if (defaultInput_) {
    std::string id = *defaultInput_;
    mic = co_await io->endpointHealth(std::move(id), true);
    if (!*alive || closed_) co_return;
  }
  if (defaultOutput_) {
    std::string id = *defaultOutput_;
    speaker = co_await io->endpointHealth(std::move(id), false);
    if (!*alive || closed_) co_return;
  }
  micEndpoint_ = std::move(mic);
  speakerEndpoint_ = std::move(speaker);
  rebuildItems();
}

void SetupCheckModel::rebuildItems() {
  const FindingSubjects subjects{.mic = micEndpoint_ ? micEndpoint_->name : "",
                                 .speaker = speakerEndpoint_ ? speakerEndpoint_->name : "",
                                 .toggle = blockedToggle_};
  std::vector<HealthLineModel> items;
  const auto add = [&](HealthFinding finding) {
    // Nothing clears this set, so a dismissed finding stays hidden through later listens and fixes
    // of this check.
    if (dismissed_.contains(finding)) return;
    items.push_back(HealthLineModel{.finding = finding, .text = findingText(finding, subjects),
                                    .fix = finding == HealthFinding::handsFree ? std::nullopt : fixLabel(finding)});
  };
  if (micEndpoint_) {
    // Mute hides a zero volume. Once unmuted, the fresh read brings up the volume line if it still
    // applies.
    if (micEndpoint_->muted) {
      add(HealthFinding::micMuted);
    } else if (micEndpoint_->volume <= kVolumeZero) {
      add(HealthFinding::micVolumeZero);
    }
  }
  if (speakerEndpoint_) {
    if (speakerEndpoint_->muted) {
      add(HealthFinding::speakerMuted);
    } else if (speakerEndpoint_->volume <= kVolumeZero) {
      add(HealthFinding::speakerVolumeZero);
    }
  }
  if (micEndpoint_ && micEndpoint_->handsFree) add(HealthFinding::handsFree);
  if (blocked_) add(HealthFinding::micBlocked);
  items_ = std::move(items);
  notify();
}

QCoro::Task<> SetupCheckModel::listen(bool handsFree) {
  const auto alive = alive_;
  const auto io = io_;
  // Each listen takes a new number. An older one still waiting for its probe to start finds that
  // the number has moved on and leaves the levels and the timer to the newer one.
  const std::int64_t generation = ++generation_;
  timer_.cancel();
  elapsed_ = platform::Millis(0);
  stopAt_.reset();
  step_ = SetupStep::listening;
  notify();
  std::vector<native::ProbeLevel> microphones;
  try {
    microphones = co_await io->probeStart(handsFree, {});
  } catch (const std::exception& error) {
    if (*alive) setupLog().warning("probe did not start: " + log::errorTypeName(error));
  }
  if (!*alive || closed_) {
    // Closed while the probe started: it stops as soon as the start returns.
    co_await io->probeStop();
    co_return;
  }
  if (generation != generation_) co_return;
  levels_ = std::move(microphones);
  // A probe that failed to start also arrives here with no levels, and ends as having heard
  // nothing.
  if (levels_.empty()) {
    finish();
    co_return;
  }
  for (const auto& l : levels_) names_[l.id] = {l.bluetooth, l.name};
  notify();
  timer_ = clock_.startRepeating(kRead, [this] { read(); });
}

void SetupCheckModel::read() {
  if (closed_) return;
  // Time is counted in reads rather than measured: 75 reads of 200 ms make up the 15 s.
  elapsed_ += kRead;
  auto readings = io_->probeRead();
  for (auto& r : readings) {
    if (!r.name.empty()) continue;
    // A reading without a name gets the name and Bluetooth flag noted for its id when the probe
    // started.
    if (const auto it = names_.find(r.id); it != names_.end()) {
      r.bluetooth = it->second.first;
      r.name = it->second.second;
    }
  }
  levels_ = std::move(readings);
  // Two more seconds once some microphone heard a whole second of voice.
  if (!stopAt_ && std::any_of(levels_.begin(), levels_.end(),
                              [](const native::ProbeLevel& l) { return l.voiceMs >= kVoiceHeardMs; }))
    stopAt_ = elapsed_ + kAfterVoice;
  // If a microphone reaches 1000 ms of voice at 3200 ms, listening ends at 5200 ms. Reached at
  // 14000 ms, the stop would be 16000 ms, so the 15 s limit ends it first.
  if ((stopAt_ && elapsed_ >= *stopAt_) || elapsed_ >= kListen) {
    finish();
  } else {
    notify();
  }
}

void SetupCheckModel::finish() {
  // Lets each listen finish once. Generations start at 1, so the initial -1 matches none.
  if (closed_ || finished_ == generation_) return;
  finished_ = generation_;
  timer_.cancel();
  io_->probeStop();
  const auto pick = pickMic(levels_, defaultInput_);
  std::vector<std::string> lines;
  for (const auto& l : levels_) {
    std::string line = l.name + ": voice " + std::to_string(l.voiceMs) + " ms, sound " + std::to_string(l.soundMs) + " ms";
    if (l.onlyZeros) line += ", only zeros";
    if (l.failed) line += ", failed";
    if (l.bluetooth) line += ", Bluetooth";
    lines.push_back(std::move(line));
  }
  if (!pick) {
    step_ = SetupStep::heardNothing;
    const native::Consent consent = io_->consent();
    // Blocked access is reported only when no microphone delivered anything but zeros and a
    // consent toggle is denied. An empty list counts as dead too, since all_of is true for it.
    const bool dead = std::all_of(levels_.begin(), levels_.end(),
                                  [](const native::ProbeLevel& l) { return l.onlyZeros || l.failed; });
    blocked_ = dead && consent.deniedToggle().has_value();
    blockedToggle_ = consent.deniedToggle().value_or("");
    // This also notifies, so the new step needs no notify of its own on this path.
    rebuildItems();
    lines.push_back("microphone: " + (micEndpoint_ ? micEndpoint_->text() : std::string("-")));
    lines.push_back(consent.text());
    if (deps_.report) deps_.report("heard nothing", "setup check: heard nothing", std::move(lines));
    return;
  }
  if (deps_.chooseInput) deps_.chooseInput(pick->id);
  result_ = "Using " + pick->name + ". Friends will hear you.";
  step_ = SetupStep::result;
  if (deps_.report)
    deps_.report("picked", "setup check: " + pick->name + (pick->id ? " (saved)" : " (System default)"),
                 std::move(lines));
  notify();
}

// Keeps the headset choice: after tryHeadset, later retries include hands-free microphones as
// well.
QCoro::Task<> SetupCheckModel::retry() {
  if (closed_ || step_ == SetupStep::listening) co_return;
  co_await listen(handsFreeIncluded_);
}

QCoro::Task<> SetupCheckModel::tryHeadset() {
  if (closed_ || !offersHeadset()) co_return;
  // Set before listening, which withdraws the headset offer for the rest of the check.
  handsFreeIncluded_ = true;
  co_await listen(true);
}

QCoro::Task<> SetupCheckModel::fixItem(HealthLineModel item) {
  if (closed_) co_return;
  const auto alive = alive_;
  const auto io = io_;
  const HealthFinding finding = item.finding;
  if (finding == HealthFinding::micBlocked) {
    io->openPage(native::SystemPage::micPrivacy);
    co_return;
  }
  const bool onMic = finding == HealthFinding::micMuted || finding == HealthFinding::micVolumeZero;
  const bool unmute = finding == HealthFinding::micMuted || finding == HealthFinding::speakerMuted;
  const bool turnUp = finding == HealthFinding::micVolumeZero || finding == HealthFinding::speakerVolumeZero;
  // A copy, because the member can be replaced by another read while the change is under way. The
  // change record below needs the volume from before it.
  const auto endpoint = onMic ? micEndpoint_ : speakerEndpoint_;
  if ((!unmute && !turnUp) || !endpoint) co_return;
  settings::WindowsChange change;
  change.device = endpoint->id;
  change.label = endpoint->name;
  std::string id = endpoint->id;
  try {
    if (unmute) {
      change.kind = onMic ? settings::WindowsChangeKind::micUnmute
                          : settings::WindowsChangeKind::speakerUnmute;
      change.before = true;
      change.after = false;
      co_await io->setMute(std::move(id), false);
    } else {
      change.kind = onMic ? settings::WindowsChangeKind::micVolume
                          : settings::WindowsChangeKind::speakerVolume;
      change.before = endpoint->volume;
      change.after = kTurnUpVolume;
      co_await io->setVolume(std::move(id), kTurnUpVolume);
    }
  } catch (const std::exception& error) {
    if (*alive) setupLog().warning("setup fix failed: " + log::errorTypeName(error));
    co_return;
  }
  // The system setting has changed by now, so the change is recorded even if the check was closed
  // meanwhile. Only the fresh read is skipped then.
  if (!*alive) co_return;
  change.at = wallNowMs();
  if (deps_.recordChange) deps_.recordChange(change);
  if (closed_) co_return;
  co_await readWindows();
}

void SetupCheckModel::dismissItem(const HealthLineModel& item) {
  if (closed_) return;
  dismissed_.insert(item.finding);
  rebuildItems();
}

// Ends the check for the user. The done hook runs last, and no member is touched after it.
void SetupCheckModel::close() {
  if (closed_) return;
  closed_ = true;
  timer_.cancel();
  io_->probeStop();
  if (deps_.done) deps_.done();
}

// Ends the check for its owner: the done hook is not called and all listeners are cut off. It also
// works after a close, and a second call does nothing.
void SetupCheckModel::dispose() {
  if (disposed_) return;
  disposed_ = true;
  if (!closed_) {
    closed_ = true;
    io_->probeStop();
  }
  timer_.cancel();
  disconnect(this, nullptr, nullptr, nullptr);
}

// The clock is held by reference and must outlive the factory and its checks. Without an io the
// factory gives no check.
SetupCheckFactory setupCheckFactory(std::shared_ptr<HealthIo> io, platform::Clock& clock) {
  return [io = std::move(io), &clock](SetupCheck::Deps deps) -> std::shared_ptr<SetupCheck> {
    if (!io) return nullptr;
    return std::make_shared<SetupCheckModel>(std::move(deps), io, clock);
  };
}

}  // namespace orvel::voice

/*
 * Runs a health check on the call's audio devices between start() and stop() and turns what it
 * sees into one line for the user, with a fix, another microphone or an undo where there is one. A
 * repeating tick reads the endpoints and consent and feeds rules_, whose finding becomes device_;
 * conflicts come from the tick, the duck listener and mixer() and sit in conflict_. A fix that
 * writes to Windows is recorded for undo() and ends its finding in resolved(). Ended findings go
 * through end(), which reports them with the timeline kept by note(). Coroutines that touch
 * members after a suspension copy alive_ first and test it on waking, because the watch may be
 * gone by then.
 */
#include "app/voice/health_watch.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "app/log/logging.hpp"
#include "app/native/native_bridge.hpp"
#include "proto/wire.hpp"

namespace orvel::voice {

namespace {

const log::Logger& healthLog() {
  static const log::Logger log("health");
  return log;
}

// One digit after the point, so -12.34 gives "-12.3". A very large double needs more than 63
// characters, and snprintf cuts it there instead of writing past the buffer.
std::string oneDecimal(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.1f", value);
  return text;
}

std::string kindName(settings::WindowsChangeKind kind) {
  return std::string(proto::wireText(kind));
}

std::string member(HealthFinding finding) { return std::string(findingName(finding)); }

std::string resultName(settings::UndoResult result) {
  switch (result) {
    case settings::UndoResult::undone:
      return "undone";
    case settings::UndoResult::changedSince:
      return "changedSince";
    case settings::UndoResult::failed:
      return "failed";
  }
  // Reached only by a value outside the enumerators. The switch has no default, so a compiler can
  // warn when a new result is added.
  return "";
}

// A value of the output-selection record as it goes into a context line.
std::string plain(const proto::Json& value) {
  // Strings are returned bare because dump() would put them in quotes.
  if (value.is_string()) return value.get<std::string>();
  return value.dump();
}

constexpr const char* kDuckLabel = "Other sounds during calls";
// Only printed, as the "(1/5)" in the log line. The rule is not given this number, so changing it
// here does not change when a cut is raised.
constexpr int kGameCutSamples = 5;

}  // namespace

HealthWatch::HealthWatch(Deps deps, platform::Clock& clock, QObject* parent)
    : QObject(parent), deps_(std::move(deps)), clock_(clock), sleeps_(clock) {
  // Runs in the body because newRule() reads deps_, which the initialiser list has filled by then.
  gameCutRule_ = newRule();
}

// The flag goes false before wakeAll(), since the coroutines woken there test it before they touch
// a member. Open findings are not reported from here; stop() does that.
HealthWatch::~HealthWatch() {
  *alive_ = false;
  if (ducks_) ducks_->cancel();
  // Whatever waits on a sleep of this watch ends without touching it.
  sleeps_.wakeAll();
}

// Builds a rule with no samples from an earlier run. The callback captures nothing, so it stays
// valid for as long as the rule lives. Without ownPid the process id is passed as 0.
std::unique_ptr<GameCutRule> HealthWatch::newRule() {
  const std::int64_t own = deps_.ownPid ? deps_.ownPid() : 0;
  return std::make_unique<GameCutRule>(
      [](const GameCut& cut) {
        healthLog().info("game cut watch: " + cut.process + " " + oneDecimal(cut.sessionDb) + " dB, mix " +
                         oneDecimal(cut.mixDb) + " dB, master " + oneDecimal(cut.masterDb) + " dB, Orvel silent (1/" +
                         std::to_string(kGameCutSamples) + ")");
      },
      own);
}

// --- start and stop --------------------------------------------------------------------------

void HealthWatch::start() {
  // A second start() during a run changes nothing, so current findings and dismissals survive it.
  if (running_) return;
  running_ = true;
  dismissed_.clear();
  selectedAgain_ = false;
  restartFailed_ = false;
  // As the calls in tick() show, the first flag goes with the microphone and the second with the
  // speaker.
  rules_.rearm(true, true);
  gameCutRule_ = newRule();
  cutGame_.reset();
  gameHeardAgain_ = false;
  speakerEndpoint_.reset();
  // The watch for a game's return is armed only when this run follows a restart that names a game.
  // Both values must therefore be set before start(); stop() clears them.
  if (afterRestart && restartGame && !restartGame->empty()) {
    gameGone_.emplace(deps_.ownPid ? deps_.ownPid() : 0, *restartGame);
  } else {
    gameGone_.reset();
  }
  conflict_.reset();
  conflictAlternative_.reset();
  ducks_ = deps_.io->ducks();
  // The callback holds a bare this, so the listener has to be cancelled in both stop() and the
  // destructor.
  ducks_->listen([this](bool ducked) { onDuck(ducked); });
  lastMicId_.reset();
  lastSpeakerId_.reset();
  lastTransmitting_ = false;
  // The seconds in note() and the kGoneWatch limit in mixer() both count from this moment.
  startedAt_ = clock_.now();
  timeline_.clear();
  timer_ = clock_.startRepeating(kTick, [this] { tick(); });
  // Takes the first reading at once. If the timer fires while it is still running, reading_ turns
  // that tick away.
  tick();
}

void HealthWatch::stop() {
  if (!running_) return;
  // Set first, so that coroutines resuming after this point see the run is over and raise or show
  // nothing more.
  running_ = false;
  timer_.cancel();
  recheck_.cancel();
  fixedTimer_.cancel();
  fixedFinding_.reset();
  fixedText_.reset();
  lastChange_.reset();
  // The exchange empties device_ before the report goes out, so a probe or recheck still holding
  // this finding no longer matches it.
  if (auto device = std::exchange(device_, nullptr)) {
    alternative_.reset();
    end(*device, device->dismissed ? "dismissed" : "still there at the end");
  }
  if (auto conflict = std::exchange(conflict_, nullptr)) {
    // A game cut was already reported when it was raised, so only the other conflicts are reported
    // here.
    if (!conflict->reported) end(*conflict, conflict->dismissed ? "dismissed" : "still there at the end");
  }
  if (ducks_) ducks_->cancel();
  ducks_.reset();
  conflictAlternative_.reset();
  afterRestart = false;
  restartGame.reset();
  gameGone_.reset();
  restartFailed_ = false;
  // Silences the probe without waiting for it. probing_ stays set until probeAlt() comes out of
  // its own sleep and clears it.
  if (probing_) deps_.io->probeStop();
  emit changed();
}

// --- the tick --------------------------------------------------------------------------------

QCoro::Task<> HealthWatch::tick() {
  // One reading at a time: a tick that fires while a slow endpoint call is pending is dropped, not
  // queued.
  if (reading_ || !running_) co_return;
  reading_ = true;
  const auto alive = alive_;
  const auto io = deps_.io;
  try {
    const auto micId = deps_.micId();
    const auto speakerId = deps_.speakerId();
    const bool transmitting = deps_.transmitting();
    // Taken before the first suspension. fix() and resolved() raise the number, and a difference
    // afterwards means these readings are out of date.
    const std::int64_t generation = generation_;
    // A new speaker rearms only the speaker side and leaves the microphone's progress alone. On
    // the first tick the last ids are empty, so a chosen device counts as new.
    if (speakerId != lastSpeakerId_) rules_.rearm(false, true);
    if (micId != lastMicId_) {
      rules_.rearm(true);
    } else if (transmitting && !lastTransmitting_) {
      // The same microphone starting to transmit begins a fresh observation, so silence from
      // before the call does not count against it.
      rules_.restart();
    }
    lastMicId_ = micId;
    lastSpeakerId_ = speakerId;
    lastTransmitting_ = transmitting;

    std::optional<CaptureCounters> counters;
    if (const auto health = io->captureHealth()) counters = CaptureCounters{health->first, health->second};
    std::optional<native::EndpointHealth> mic;
    if (micId) {
      std::string id = *micId;
      mic = co_await io->endpointHealth(std::move(id), true);
    }
    if (!*alive) co_return;
    std::optional<native::EndpointHealth> speaker;
    if (speakerId) {
      std::string id = *speakerId;
      speaker = co_await io->endpointHealth(std::move(id), false);
    }
    if (!*alive) co_return;
    bool noMicrophones = false;
    // The endpoints are listed only when no microphone is chosen, so noMicrophones stays false in
    // every other case.
    if (!micId) noMicrophones = (co_await io->captureEndpoints()).empty();
    if (!*alive) co_return;
    const native::Consent consent = io->consent();

    // A fix or a resolution while reading: these readings tell the old story.
    if (running_ && generation == generation_) {
      // Stored before the rules are fed, because set() and the line texts take device names and
      // ids from these members.
      micEndpoint_ = mic;
      speakerEndpoint_ = speaker;
      consent_ = consent;
      // Not awaited: it goes on by itself past its first suspension, which is why it takes its own
      // copy of the reading.
      if (mic) checkHandsFree(*mic);
      const auto finding = rules_.feed(HealthSample{.at = clock_.now(),
                                                    .transmitting = transmitting,
                                                    .capture = counters,
                                                    .mic = mic,
                                                    .speaker = speaker,
                                                    .consent = consent,
                                                    .noMicrophones = noMicrophones});
      // With a blocked microphone on record, a plain loss of sound hints that consent may be back.
      // recheck() tests consent itself and does nothing while it is still denied.
      if (finding == HealthFinding::micNoAudio && device_ && device_->finding == HealthFinding::micBlocked) {
        recheck(device_);
      } else if (finding == HealthFinding::micNoAudio && !selectedAgain_) {
        // The first loss of sound in a call is answered by selecting the microphone again.
        selectedAgain_ = true;
        note("no sound from " + (micEndpoint_ ? micEndpoint_->name : std::string("the microphone")) +
             ": selected again");
        healthLog().info("no sound from the microphone: selecting it again");
        // The silence counted so far belongs to the old selection; without the restart the same
        // finding could return at once.
        rules_.restart();
        if (deps_.selectAgain) co_await deps_.selectAgain();
        if (!*alive) co_return;
      } else {
        set(finding);
      }
    }
  } catch (const std::exception& error) {
    if (!*alive) co_return;
    healthLog().fine("health reading failed: " + log::errorTypeName(error));
  }
  // Also reached after a caught error, so one failed reading does not block later ticks. The early
  // returns above skip it because the watch no longer exists then.
  reading_ = false;
}

// Makes the given finding the current device finding, or clears it on nullopt. The old one is
// ended and reported first, so each report holds only the lines up to its own end.
void HealthWatch::set(std::optional<HealthFinding> finding) {
  if (device_ && device_->writing) return;
  const std::optional<HealthFinding> current =
      device_ ? std::optional<HealthFinding>(device_->finding) : std::nullopt;
  // A repeated finding keeps its start time, its alternative and its dismissal, and sends no
  // signal.
  if (current == finding) return;
  const ActivePtr old = std::exchange(device_, nullptr);
  if (old) {
    // A dismissal outranks the button: a finding that was both fixed and dismissed ends as
    // "dismissed".
    end(*old, old->dismissed ? "dismissed" : old->fixed ? "fixed by the button" : "went away by itself");
    alternative_.reset();
    recheck_.cancel();
  }
  // The confirmation needs a pressed button, no dismissal and no new finding. For example, fix()
  // on micNoAudio opens Sound settings and sets fixed; when sound returns the rules give nullopt
  // and "Fixed." appears.
  if (old && old->fixed && !old->dismissed && !finding) showFixed(old->finding);
  if (finding) {
    // Only these two findings concern the speaker; the rest take their name and id from the
    // microphone reading.
    const bool speaker = *finding == HealthFinding::speakerMuted || *finding == HealthFinding::speakerVolumeZero;
    const auto& endpoint = speaker ? speakerEndpoint_ : micEndpoint_;
    device_ = std::make_shared<Active>(Active{
        .finding = *finding,
        .since = clock_.now(),
        .label = endpoint ? endpoint->name : std::string(),
        .deviceId = endpoint ? std::optional<std::string>(endpoint->id) : std::nullopt,
    });
    // Written once device_ is set, so that the report sent at the end carries the readings as they
    // were when the finding began.
    note("finding " + member(*finding) + ": " + lineFor(*finding).text);
    note("microphone: " + (micEndpoint_ ? micEndpoint_->text() : std::string("-")));
    note("speaker: " + (speakerEndpoint_ ? speakerEndpoint_->text() : std::string("-")));
    note(consent_.text());
    healthLog().info("health: " + member(*finding));
    if (*finding == HealthFinding::micNoAudio || *finding == HealthFinding::micSilent) probeAlt(device_);
    if (*finding == HealthFinding::micBlocked) {
      // The timer carries the finding it was started for, and recheck() ignores it once device_ is
      // another one.
      recheck_ = clock_.startRepeating(kRecheck, [this, active = device_] { recheck(active); });
    }
  }
  emit changed();
}

// --- the line --------------------------------------------------------------------------------

FindingSubjects HealthWatch::subjects() const {
  return FindingSubjects{
      .mic = micEndpoint_ ? micEndpoint_->name : "",
      .speaker = speakerEndpoint_ ? speakerEndpoint_->name : "",
      .toggle = consent_.deniedToggle().value_or(""),
      .game = "",
  };
}

// A dismissed finding stays in device_ until the rules drop it, but it no longer hides a conflict
// behind it.
bool HealthWatch::shownDevice() const { return device_ && !dismissed_.contains(device_->finding); }

// Picks one line by priority: the fixed message, then the device finding, then the conflict.
// dismiss() follows the same order, so it closes the line the user sees.
std::optional<HealthLineModel> HealthWatch::line() const {
  if (fixedFinding_)
    return HealthLineModel{.finding = *fixedFinding_,
                           .text = fixedText_.value_or("Fixed."),
                           .undo = lastChange_.has_value(),
                           .fixed = true};
  if (shownDevice()) return lineFor(device_->finding);
  if (conflict_ && !dismissed_.contains(conflict_->finding)) return conflictLine(*conflict_);
  return std::nullopt;
}

HealthLineModel HealthWatch::lineFor(HealthFinding finding) const {
  HealthLineModel line{.finding = finding};
  // Conflicts need their label and the restart state, so conflictLine() builds their text and only
  // the finding is filled in here.
  if (isConflict(finding)) return line;
  line.text = findingText(finding, subjects());
  line.fix = fixLabel(finding);
  if ((finding == HealthFinding::micNoAudio || finding == HealthFinding::micSilent) && alternative_)
    line.alt = "Use " + alternative_->second;
  return line;
}

HealthLineModel HealthWatch::conflictLine(const Active& conflict) const {
  HealthLineModel line{.finding = conflict.finding};
  switch (conflict.finding) {
    case HealthFinding::gameCut:
      // No fix label is set here or in the next branch, and fixConflict() refuses to act under the
      // same two conditions. Keep them in step.
      if (restartFailed_) {
        line.text = "Orvel could not restart. Close it and open it again.";
      } else if (afterRestart && !gameHeardAgain_) {
        // The restart was already tried and the game has not been heard in the mix since, so
        // another restart is not offered.
        line.text = conflict.label + "'s sound is cut by the system because of another program.";
      } else {
        line.text = findingText(HealthFinding::gameCut, FindingSubjects{.game = conflict.label});
        line.fix = fixLabel(HealthFinding::gameCut);
      }
      break;
    case HealthFinding::duck:
      line.text = findingText(HealthFinding::duck, {});
      line.fix = fixLabel(HealthFinding::duck);
      break;
    case HealthFinding::handsFree:
      line.text = findingText(HealthFinding::handsFree, {});
      // A hands-free conflict has no fix button, only the switch to another microphone once
      // checkHandsFree() has found one.
      if (conflictAlternative_) line.alt = "Use " + conflictAlternative_->second;
      break;
    default:
      break;
  }
  return line;
}

// --- fixes -----------------------------------------------------------------------------------

QCoro::Task<> HealthWatch::fix() {
  // Makes a tick that is in the middle of reading throw its values away, as they describe the
  // state before this fix.
  ++generation_;
  if (!shownDevice()) {
    co_await fixConflict();
    co_return;
  }
  const ActivePtr active = device_;
  const auto io = deps_.io;
  const HealthFinding finding = active->finding;
  if (finding == HealthFinding::micBlocked) {
    // Opening the page changes nothing yet. The flag credits the button if the finding ends later,
    // and the finding stays current until a reading shows it gone.
    active->fixed = true;
    note("opened Windows microphone privacy");
    io->openPage(native::SystemPage::micPrivacy);
    co_return;
  }
  if (finding == HealthFinding::micNoAudio) {
    active->fixed = true;
    note("opened Sound settings");
    io->openPage(native::SystemPage::soundControlPanel);
    co_return;
  }
  const bool onMic = finding == HealthFinding::micMuted || finding == HealthFinding::micVolumeZero;
  const bool unmute = finding == HealthFinding::micMuted || finding == HealthFinding::speakerMuted;
  const bool turnUp = finding == HealthFinding::micVolumeZero || finding == HealthFinding::speakerVolumeZero;
  const auto endpoint = onMic ? micEndpoint_ : speakerEndpoint_;
  // Stops findings that no mute or volume write can solve, and those whose device has not been
  // read.
  if ((!unmute && !turnUp) || !endpoint) co_return;
  // Named values only: the compiler mishandles temporaries inside a co_await expression.
  const std::string id = endpoint->id;
  std::string label = endpoint->name;
  settings::WindowsChangeKind kind{};
  settings::ChangeValue before;
  settings::ChangeValue after;
  std::function<QCoro::Task<>()> writing;
  if (unmute) {
    kind =
        onMic ? settings::WindowsChangeKind::micUnmute : settings::WindowsChangeKind::speakerUnmute;
    before = true;
    after = false;
    // Captures copies, because writeInner() calls it later, outside this scope.
    writing = [io, id] { return io->setMute(id, false); };
  } else {
    kind =
        onMic ? settings::WindowsChangeKind::micVolume : settings::WindowsChangeKind::speakerVolume;
    // The volume from the last accepted reading is kept as the earlier value of the recorded
    // change.
    before = endpoint->volume;
    after = kTurnUpVolume;
    writing = [io, id] { return io->setVolume(id, kTurnUpVolume); };
  }
  std::optional<std::string> device = id;
  co_await write(active, kind, std::move(device), std::move(label), std::move(before), std::move(after),
                 std::move(writing));
}

QCoro::Task<> HealthWatch::fixConflict() {
  if (!conflict_ || dismissed_.contains(conflict_->finding)) co_return;
  const ActivePtr active = conflict_;
  const auto alive = alive_;
  if (active->finding == HealthFinding::gameCut) {
    if ((afterRestart && !gameHeardAgain_) || restartFailed_) co_return;
    active->fixed = true;
    note("Restart Orvel");
    std::string failure;
    try {
      // Empty when the cut process was known only by its number; see raiseGameCut().
      std::optional<std::string> game = cutGame_;
      if (deps_.restart) co_await deps_.restart(std::move(game));
    } catch (const std::exception& error) {
      failure = log::errorTypeName(error);
    }
    // An empty failure means the restart call returned without an error, and nothing is left to do
    // here.
    if (!*alive || failure.empty()) co_return;
    healthLog().warning("health: restart failed: " + failure);
    note("restart failed: " + failure);
    // From here on conflictLine() asks the user to restart by hand and the button is gone.
    restartFailed_ = true;
    // This is a second report for the same conflict, as raiseGameCut() sent one when it appeared.
    // The conflict itself stays current so that its line remains.
    end(*active, "restart failed");
    emit changed();
  } else if (active->finding == HealthFinding::duck) {
    const auto io = deps_.io;
    const auto preference = io->duckingPreference();
    settings::ChangeValue before;
    // Without a stored preference the earlier value stays default-constructed, which keeps
    // "absent" apart from any number.
    if (preference) before = *preference;
    settings::ChangeValue after = std::int64_t{kDuckingNothing};
    std::string label = kDuckLabel;
    // Left empty because ducking is a system preference and belongs to no single device.
    std::optional<std::string> device;
    std::function<QCoro::Task<>()> writing = [io] {
      return io->setDuckingPreference(std::int64_t{kDuckingNothing});
    };
    co_await write(active, settings::WindowsChangeKind::ducking, std::move(device),
                   std::move(label), std::move(before), std::move(after), std::move(writing));
  }
}

QCoro::Task<> HealthWatch::write(ActivePtr active, settings::WindowsChangeKind kind,
                                 std::optional<std::string> deviceId, std::string label,
                                 settings::ChangeValue before, settings::ChangeValue after,
                                 std::function<QCoro::Task<>()> writing) {
  const auto alive = alive_;
  // The time is 0 until the change has landed; writeInner() fills it in before recording.
  settings::WindowsChange change{
      kind, std::move(deviceId), std::move(label), std::move(before), std::move(after), 0};
  // No tick replaces or ends the finding while its fix is being written.
  active->writing = true;
  co_await writeInner(active, std::move(change), std::move(writing));
  // Touches only the finding, which the shared pointer keeps alive, so it needs no alive test even
  // if the watch was destroyed during the write.
  active->writing = false;
}

QCoro::Task<> HealthWatch::writeInner(ActivePtr active, settings::WindowsChange change,
                                      std::function<QCoro::Task<>()> writing) {
  const auto alive = alive_;
  const auto io = deps_.io;
  const std::string kind = kindName(change.kind);
  bool timedOut = false;
  std::string failure;
  try {
    co_await writing();
  } catch (const native::EndpointTimeout&) {
    // A timeout does not say whether Windows applied the change, so it is kept apart from a real
    // failure and settled by reading the value back.
    timedOut = true;
  } catch (const native::TimeLimitError&) {
    timedOut = true;
  } catch (const std::exception& error) {
    failure = log::errorTypeName(error);
  }
  if (!*alive) co_return;
  if (!failure.empty()) {
    note(kind + " failed: " + failure);
    healthLog().warning("health fix failed: " + failure);
    co_return;
  }
  if (timedOut) {
    note(kind + " timed out; reading it again");
    if (!running_) co_return;
    const bool slept = co_await sleeps_.sleep(kReadBack);
    // A sleep cut short comes from the destructor's wakeAll(), and the watch may not be touched
    // after it.
    if (!slept || !*alive) co_return;
    bool holds = false;
    if (running_) {
      holds = co_await settings::changeHolds(change, *io);
      if (!*alive) co_return;
    }
    // After stop() nothing is read back, and the change counts as not landed.
    if (!holds || !running_) {
      note(kind + " failed: it did not land");
      healthLog().warning("health fix failed: timed out");
      co_return;
    }
    note(kind + " landed after the timeout");
  }
  change.at = deps_.wallNow ? deps_.wallNow() : 0;
  // Recorded before the running_ test: the change is real in Windows even when the watch stopped
  // during the write. Only the line and its undo are skipped then.
  if (deps_.recordChange) deps_.recordChange(change);
  if (!running_) co_return;
  // Must precede resolved(), which sends changed(); line() offers the undo only while lastChange_
  // holds a value.
  lastChange_ = change;
  note("changed in Windows: " + change.describe());
  active->fixed = true;
  resolved(active);
}

// Ends a finding at once instead of waiting for the next tick. It may be the device finding or the
// conflict, told apart by pointer, and one that is neither by now is still reported.
void HealthWatch::resolved(const ActivePtr& active) {
  ++generation_;
  if (active == conflict_) {
    conflict_.reset();
    conflictAlternative_.reset();
  }
  if (active == device_) {
    device_.reset();
    alternative_.reset();
    recheck_.cancel();
  }
  // Clears what the rules have gathered, so that samples from before the fix do not raise the same
  // finding again.
  rules_.restart();
  end(*active, active->fixed ? "fixed by the button" : "went away by itself");
  showFixed(active->finding);
}

void HealthWatch::showFixed(HealthFinding finding) {
  fixedFinding_ = finding;
  // An empty text makes line() fall back to "Fixed."; undo() puts its own message here when it
  // could not restore the value.
  fixedText_.reset();
  holdFixed();
}

void HealthWatch::holdFixed() {
  fixedTimer_ = clock_.start(kFixedShown, [this] {
    fixedFinding_.reset();
    fixedText_.reset();
    // The undo offer ends together with the message, so lastChange_ is dropped here too.
    lastChange_.reset();
    emit changed();
  });
  emit changed();
}

// Sends no signal itself; dismiss() does that after calling it.
void HealthWatch::clearFixed() {
  fixedTimer_.cancel();
  fixedFinding_.reset();
  fixedText_.reset();
  lastChange_.reset();
}

QCoro::Task<> HealthWatch::recheck(ActivePtr active) {
  // A timer or tick may still hold a finding that has been replaced, and such a call must not
  // resolve the new one.
  if (!active || active != device_) co_return;
  if (deps_.io->consent().denied()) co_return;
  const auto alive = alive_;
  recheck_.cancel();
  // This uses up the one silent reselection of the run, so a later loss of sound is shown straight
  // away.
  selectedAgain_ = true;
  note("consent allowed again: microphone selected again");
  // Comes before the wait because it changes members; after the wait nothing of the watch is
  // touched.
  resolved(active);
  if (deps_.selectAgain) co_await deps_.selectAgain();
  (void)alive;
}

QCoro::Task<> HealthWatch::undo() {
  if (!lastChange_) co_return;
  // A copy, because the display timer can clear lastChange_ while the undo is still waiting.
  const settings::WindowsChange change = *lastChange_;
  const auto alive = alive_;
  const auto io = deps_.io;
  const settings::UndoResult result = co_await settings::undoChange(change, *io);
  if (!*alive) co_return;
  note("undo " + kindName(change.kind) + ": " + resultName(result));
  // The record is dropped when the value was restored and also when someone changed it since, as
  // it no longer describes Windows. After a failure it is kept.
  if (result != settings::UndoResult::failed && deps_.forgetChange) deps_.forgetChange(change);
  if (!running_) co_return;
  lastChange_.reset();
  rules_.restart();
  if (result == settings::UndoResult::undone) {
    fixedTimer_.cancel();
    fixedFinding_.reset();
    fixedText_.reset();
    emit changed();
    co_return;
  }
  // The line stays with a new text and, with lastChange_ cleared, offers no second undo.
  // holdFixed() then gives it a full display time.
  fixedText_ = result == settings::UndoResult::changedSince
                   ? "Changed in the system since; left as it is."
                   : "Could not undo it.";
  holdFixed();
}

// --- alternatives ----------------------------------------------------------------------------

QCoro::Task<> HealthWatch::alt() {
  std::optional<std::pair<std::string, std::string>> alternative;
  ActivePtr finding;
  // Takes the alternative that belongs to the line on screen: the probed one for a device finding,
  // the listed one for a conflict.
  if (shownDevice()) {
    alternative = alternative_;
    finding = device_;
  } else {
    alternative = conflictAlternative_;
    finding = conflict_;
  }
  if (!alternative) co_return;
  const auto alive = alive_;
  // Set before the switch, so that a tick ending the finding meanwhile credits the button.
  if (finding) finding->fixed = true;
  note("switched to " + alternative->second);
  std::optional<std::string> id = alternative->first;
  if (deps_.switchMicrophone) co_await deps_.switchMicrophone(std::move(id));
  // The new microphone is judged from zero, without the silence of the old one.
  if (*alive && running_) rules_.restart();
}

QCoro::Task<> HealthWatch::probeAlt(ActivePtr active) {
  if (probing_) co_return;
  probing_ = true;
  const auto alive = alive_;
  const auto io = deps_.io;
  try {
    std::vector<std::string> exclude;
    // The microphone in use is the one in doubt, so it may not be offered as its own replacement.
    if (const auto mic = deps_.micId()) exclude.push_back(*mic);
    co_await io->probeStart(false, exclude);
    if (!*alive) {
      // The probe already runs in io and has to be stopped even though the watch is gone; the
      // local copy of io makes that possible.
      co_await io->probeStop();
      co_return;
    }
    const bool slept = co_await sleeps_.sleep(kProbeListen);
    if (!slept || !*alive) {
      co_await io->probeStop();
      co_return;
    }
    auto levels = io->probeRead();
    std::erase_if(levels, [](const native::ProbeLevel& l) { return l.failed || l.onlyZeros || l.soundMs < 1; });
    // More voice wins and the peak only breaks ties. With 300 ms at -20 dB, 300 ms at -12 dB and 0
    // ms at -5 dB, the second comes first and the last stays last. Full ties keep the order io
    // gave.
    std::stable_sort(levels.begin(), levels.end(), [](const native::ProbeLevel& a, const native::ProbeLevel& b) {
      if (a.voiceMs != b.voiceMs) return a.voiceMs > b.voiceMs;
      return a.peakDb > b.peakDb;
    });
    // The finding may have ended or changed while the probe listened, and the result must not
    // attach to another one.
    if (!levels.empty() && active == device_) {
      alternative_ = std::pair{levels.front().id, levels.front().name};
      note("another microphone hears: " + levels.front().name);
      emit changed();
    }
  } catch (const std::exception& error) {
    if (*alive) healthLog().fine("probe failed: " + log::errorTypeName(error));
  }
  // Runs after a normal pass and after a caught error alike, so the probe does not stay on.
  co_await io->probeStop();
  if (*alive) probing_ = false;
}

// --- dismissal -------------------------------------------------------------------------------

void HealthWatch::dismiss() {
  if (fixedFinding_) {
    clearFixed();
  } else {
    ActivePtr target;
    if (shownDevice()) {
      target = device_;
    } else if (conflict_ && !dismissed_.contains(conflict_->finding)) {
      target = conflict_;
    }
    if (target) {
      // The flag selects the ending text of this finding, while the set keeps its kind hidden
      // until the next start().
      target->dismissed = true;
      dismissed_.insert(target->finding);
      // This dismissal is also handed out under a key for the microphone, which checkHandsFree()
      // looks up before raising the conflict again.
      if (target->finding == HealthFinding::handsFree && target->deviceId && deps_.dismissKey)
        deps_.dismissKey("handsFree|" + *target->deviceId);
      note("dismissed");
    }
  }
  emit changed();
}

// --- conflicts -------------------------------------------------------------------------------

QCoro::Task<> HealthWatch::checkHandsFree(native::EndpointHealth mic) {
  if (!mic.handsFree) co_return;
  // This method runs on each accepted reading, so a conflict already on record must not be raised
  // again, dismissed or not.
  if (conflict_ && conflict_->finding == HealthFinding::handsFree) co_return;
  if (deps_.dismissedKeys && deps_.dismissedKeys().contains("handsFree|" + mic.id)) co_return;
  const auto active = std::make_shared<Active>(Active{
      .finding = HealthFinding::handsFree, .since = clock_.now(), .label = mic.name, .deviceId = mic.id});
  if (!raiseConflict(active)) co_return;
  const auto alive = alive_;
  const auto io = deps_.io;
  const auto endpoints = co_await io->captureEndpoints();
  // Another conflict may have taken over during the listing, and the alternative would then belong
  // to the wrong line.
  if (!*alive || conflict_ != active) co_return;
  for (const auto& e : endpoints) {
    // Bluetooth microphones are passed over altogether, and the first remaining endpoint is taken.
    if (e.bluetooth || e.id == mic.id) continue;
    conflictAlternative_ = std::pair{e.id, e.name};
    break;
  }
  emit changed();
}

bool HealthWatch::raiseConflict(const ActivePtr& active) {
  // An undismissed conflict keeps its place and the newcomer is dropped. Only a game cut pushes
  // others aside, and it goes through raiseGameCut() instead.
  if (!running_ || (conflict_ && !conflict_->dismissed) || dismissed_.contains(active->finding)) return false;
  // A dismissed conflict it replaces sends nothing.
  conflict_ = active;
  conflictAlternative_.reset();
  note("conflict " + member(active->finding) + ": " + active->label);
  healthLog().info("health: " + member(active->finding));
  emit changed();
  return true;
}

void HealthWatch::onDuck(bool ducked) {
  if (!ducked || !running_) return;
  const auto preference = deps_.io->duckingPreference();
  const std::string text = "Windows ducked other sounds (preference " +
                           (preference ? std::to_string(*preference) : std::string("absent")) + ")";
  note(text);
  healthLog().info(text);
  // With this preference already set, the fix would write the value that is there. An absent
  // preference does not compare equal, so it still raises the conflict.
  if (preference == kDuckingNothing) return;
  raiseConflict(std::make_shared<Active>(
      Active{.finding = HealthFinding::duck, .since = clock_.now(), .label = kDuckLabel}));
}

void HealthWatch::mixer(const MixerSnapshot& snapshot) {
  if (!running_) return;
  const std::optional<std::string> speakerId = deps_.speakerId();
  // Unknown, rather than "not muted", as long as no speaker reading has been stored.
  const std::optional<bool> speakerMuted =
      speakerEndpoint_ ? std::optional<bool>(speakerEndpoint_->muted) : std::nullopt;
  const platform::Millis now = clock_.now();
  // A cut is checked first and ends this pass, so one snapshot cannot report a game as both cut
  // and heard again.
  if (const auto cut = gameCutRule_->feed(snapshot, speakerId, now, speakerMuted)) {
    raiseGameCut(*cut, snapshot);
    return;
  }
  if (!gameGone_) return;
  // Gives up quietly when the game has not been heard within kGoneWatch of start().
  if (startedAt_ && now - *startedAt_ > kGoneWatch) {
    gameGone_.reset();
    return;
  }
  if (gameGone_->feed(snapshot, speakerId, now, speakerMuted)) {
    const std::string game = gameGone_->game();
    gameGone_.reset();
    // Marks the restart as successful: a later cut is then a new one, and conflictLine() offers
    // the restart again.
    gameHeardAgain_ = true;
    reportGone(game);
  }
}

void HealthWatch::raiseGameCut(const GameCut& cut, const MixerSnapshot& snapshot) {
  // A game cut stays in conflict_ until stop(), so further cuts in the same run are ignored.
  if (!running_ || (conflict_ && conflict_->finding == HealthFinding::gameCut)) return;
  const auto speakerId = deps_.speakerId();
  if (auto old = std::exchange(conflict_, nullptr)) {
    if (!old->reported) end(*old, old->dismissed ? "dismissed" : "replaced by game cut");
    conflictAlternative_.reset();
  }
  conflict_ = std::make_shared<Active>(
      Active{.finding = HealthFinding::gameCut, .since = clock_.now(), .label = cut.process, .deviceId = speakerId});
  // A label such as "pid 1234" is no program name that could be looked for after a restart, so
  // none is passed on.
  cutGame_ = cut.process.starts_with("pid ") ? std::nullopt : std::optional<std::string>(cut.process);
  // True when the cut persists after a restart without the game having been heard in between. It
  // selects the report key below.
  const bool again = afterRestart && !gameHeardAgain_;
  gameGone_.reset();
  note("game cut " + cut.signature + ": " + cut.process + " at " + oneDecimal(cut.sessionDb) + " dB, mix " +
       oneDecimal(cut.mixDb) + " dB" + (afterRestart ? " (after Restart Orvel)" : ""));
  if (cut.signature == "S2") {
    std::string samples;
    // Joins the samples with spaces, each as session/mix/master, for example "-12.0/-60.5/-14.2".
    for (const auto& s : cut.samples) {
      if (!samples.empty()) samples += " ";
      samples += oneDecimal(s.sessionDb) + "/" + oneDecimal(s.mixDb) + "/" + oneDecimal(s.masterDb);
    }
    note("samples: " + samples + " (session/mix/master dB)");
  }
  note("mixer:");
  for (const auto& line : describeMixer(snapshot, deps_.ownPid ? deps_.ownPid() : 0)) note("  " + line);
  healthLog().warning("health: " + cut.process + " cut by Windows");
  // Reported now, while its line stays until the watch stops.
  conflict_->reported = true;
  if (again) {
    end(*conflict_, "cut again after a restart", "gameCutAgain|" + speakerId.value_or(""));
  } else {
    end(*conflict_, "cut by Windows");
  }
  emit changed();
}

void HealthWatch::reportGone(const std::string& game) {
  const auto speakerId = deps_.speakerId();
  // A local finding that never enters conflict_, so it is reported without showing a line. It
  // starts now, which makes its duration practically zero.
  Active gone{.finding = HealthFinding::gameCut, .since = clock_.now(), .label = game, .deviceId = speakerId};
  const std::string text = note("game cut gone: " + game + " plays in the mix after Restart Orvel");
  healthLog().info("health: " + game + " plays in the mix after Restart Orvel");
  gone.reported = true;
  // The shared timeline stays with a finding that is still current.
  std::optional<std::vector<std::string>> own;
  // With another finding current, the report gets just this note and the ending. Otherwise end()
  // sends the whole timeline and clears it.
  if (device_ || conflict_) own = std::vector<std::string>{text};
  end(gone, "played in the mix after Restart Orvel", "gameCutGone|" + speakerId.value_or(""), std::move(own));
}

// --- notes and reports -----------------------------------------------------------------------

diag::HealthOutcome healthReportOf(const HealthOutcome& outcome) {
  return diag::HealthOutcome{.finding = member(outcome.finding),
                             .key = outcome.key,
                             .subjectLabel = outcome.device,
                             .subjectId = outcome.deviceId,
                             .ended = outcome.ending,
                             .lasted = outcome.duration,
                             .trail = outcome.lines,
                             .context = outcome.context};
}

// Reports a finding but leaves device_ and conflict_ to the caller.
void HealthWatch::end(const Active& active, const std::string& ending, std::optional<std::string> key,
                      std::optional<std::vector<std::string>> ownLines) {
  // Noted before the lines are copied, so the ending is the last line of the report.
  const std::string ended = note(member(active.finding) + " ended: " + ending);
  std::vector<std::string> lines;
  if (ownLines) {
    lines = std::move(*ownLines);
    lines.push_back(ended);
  } else {
    lines.assign(timeline_.begin(), timeline_.end());
  }
  HealthOutcome outcome{.key = std::move(key),
                        .finding = active.finding,
                        .device = active.label,
                        .deviceId = active.deviceId,
                        .ending = ending,
                        .duration = clock_.now() - active.since,
                        .lines = std::move(lines),
                        .context = context()};
  // The next report starts with an empty timeline. When the caller brought its own lines, the
  // shared ones stay for the finding still current.
  if (!ownLines) timeline_.clear();
  if (deps_.report) deps_.report(std::move(outcome));
}

std::vector<std::string> HealthWatch::context() const {
  std::vector<std::string> items;
  if (deps_.outputSelection) {
    if (const auto selection = deps_.outputSelection(); selection && selection->is_object()) {
      const auto add = [&](const char* key, const char* name) {
        // The lookup is on a const object and requires the key to exist, so it is tested first and
        // missing fields are left out.
        if (selection->contains(key)) items.push_back(std::string(name) + "=" + plain((*selection)[key]));
      };
      add("when", "when");
      add("result", "result");
      add("index", "index");
      add("moduleCount", "modules");
      // Printed as 32-bit hex whatever the sign: -2147024891 and 2147942405 both become
      // com=0x80070005. The mask drops the sign extension of the 64-bit value.
      if (selection->contains("com") && (*selection)["com"].is_number_integer()) {
        char com[32];
        std::snprintf(com, sizeof com, "com=0x%08x",
                      static_cast<unsigned>(static_cast<std::uint64_t>((*selection)["com"].get<std::int64_t>()) &
                                            0xffffffffu));
        items.push_back(com);
      }
      add("error", "error");
    }
  }
  std::string selectionLine = "output selection";
  if (items.empty()) {
    selectionLine += " none";
  } else {
    for (const auto& item : items) selectionLine += " " + item;
  }
  const auto micId = deps_.micId ? deps_.micId() : std::nullopt;
  const auto speakerId = deps_.speakerId ? deps_.speakerId() : std::nullopt;
  return {"mic id " + micId.value_or("none"), "speaker id " + speakerId.value_or("none"), selectionLine};
}

// Returns the stamped entry so that callers can put the same text into a report.
std::string HealthWatch::note(const std::string& text) {
  const auto seconds =
      startedAt_ ? std::chrono::duration_cast<std::chrono::seconds>(clock_.now() - *startedAt_).count() : 0;
  // Whole seconds, rounded down: 75.9 s after start gives "75s". Before the first start() the
  // stamp is "0s".
  std::string entry = std::to_string(seconds) + "s " + text;
  // Makes room before adding, so the timeline holds at most kTimeline entries and loses its oldest
  // first.
  if (timeline_.size() > kTimeline - 1) timeline_.pop_front();
  timeline_.push_back(entry);
  return entry;
}

}  // namespace orvel::voice

/*
 * Runs one session's voice calls: builds the media transport, cue output and call controller from
 * the kit, then turns user actions and server frames into calls on them. Changes of the call come
 * back through callChanged, which drives the mixer watch, the health watch, the saved last call,
 * the notice and the keys, and then signals the views. Settings are read afresh through deps_ and
 * written back through write. Coroutines hold a copy of alive_ and test it after a wait, before
 * they touch members. Once close sets closed_, most entry points return at once.
 */
#include "app/voice/voice_session.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <coroutine>
#include <stdexcept>

#include "app/log/logging.hpp"
#include "app/settings/windows_change_undo.hpp"
#include "app/voice/audio_watch.hpp"
#include "app/voice/rejoin.hpp"

namespace orvel::voice {

namespace {

const log::Logger& voiceLog() {
  // A function-local static, so the logger is made at its first use, whichever function logs
  // first.
  static const log::Logger log("voice");
  return log;
}

// The default for Deps::wallNow. Wall time is needed because the saved last call carries a time
// that is compared again in a later session.
std::int64_t systemNowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// Builds without a media room: a call reaches the server and waits at the room until its
// connect limit or a disconnect ends the wait.
class NoMediaTransport final : public MediaTransport {
 public:
  // Parks the caller until endAll resumes it, and then throws, so a connect here ends in an error
  // and not in a connected room.
  QCoro::Task<> connect(std::string, std::string, std::optional<std::string>,
                        std::optional<std::string>) override {
    // Shared between this coroutine and pending_. The copy in the coroutine frame keeps the raw
    // pointer inside Wait valid after endAll has emptied the list.
    auto pending = std::make_shared<Pending>();
    pending_.push_back(pending);
    Wait wait{pending.get()};
    co_await wait;
    throw std::runtime_error("no media transport");
  }
  // Ends the waits before it returns itself, so a parked connect has already thrown into its task
  // by the time the caller goes on.
  QCoro::Task<> disconnect() override {
    endAll();
    co_return;
  }
  ~NoMediaTransport() override { endAll(); }
  QCoro::Task<> ensureSubscribed() override { co_return; }
  QCoro::Task<> setMicEnabled(bool) override { co_return; }
  QCoro::Task<> setEchoCancellation(bool) override { co_return; }
  QCoro::Task<> setInputDevice(std::optional<std::string>) override { co_return; }
  QCoro::Task<> setOutputDevice(std::optional<std::string>) override { co_return; }
  void setVolume(std::int64_t, double) override {}
  void setPlaybackEnabled(bool) override {}
  void setLevelling(bool) override {}
  std::map<std::int64_t, settings::LevelMemory> levelMemory() const override { return {}; }
  void seedLevels(const std::map<std::int64_t, settings::LevelMemory>&) override {}
  void setSenderLevels(std::map<std::int64_t, int>) override {}
  std::optional<proto::Json> outputSelection() const override { return std::nullopt; }
  bool cameraAllowed() const override { return false; }
  QCoro::Task<> setCameraEnabled(bool on, std::optional<std::string>) override {
    // Thrown inside a coroutine, so it reaches the caller when the task is awaited. Switching the
    // camera off succeeds, as there is nothing to stop.
    if (on) throw CameraUnavailable(CameraProblem::failed);
    co_return;
  }
  void setCameraPaused(bool) override {}
  void switchCamera() override {}
  void setCamerasSubscribed(bool) override {}
  void setCameraHidden(std::int64_t, bool) override {}
  void setCameraQuality(std::int64_t, CameraQuality) override {}

 private:
  struct Pending {
    bool ended = false;
    std::coroutine_handle<> waiting;
  };
  struct Wait {
    Pending* pending;
    // A wait that has already ended does not suspend, since nobody would be left to resume it.
    bool await_ready() const noexcept { return pending->ended; }
    void await_suspend(std::coroutine_handle<> h) noexcept { pending->waiting = h; }
    void await_resume() const noexcept {}
  };
  void endAll() {
    // The list is emptied before any coroutine is resumed. Resumed code may call connect or
    // disconnect again, which would otherwise change the vector during the loop.
    for (const auto& p : std::exchange(pending_, {})) {
      p->ended = true;
      // The handle is taken out before the resume, so a nested endAll cannot resume the same
      // coroutine twice.
      if (auto h = std::exchange(p->waiting, nullptr)) h.resume();
    }
  }
  std::vector<std::shared_ptr<Pending>> pending_;
};

// Picks the one cue that stands for a whole group in previewSound; the connection group, for
// example, is previewed with the disconnected cue.
sound::Cue sampleOf(settings::SoundGroup group) {
  switch (group) {
    case settings::SoundGroup::myJoins:
      return sound::Cue::joined;
    case settings::SoundGroup::friendJoins:
      return sound::Cue::friendJoined;
    case settings::SoundGroup::friendLive:
      return sound::Cue::friendLive;
    case settings::SoundGroup::mute:
      return sound::Cue::muted;
    case settings::SoundGroup::deafen:
      return sound::Cue::deafened;
    case settings::SoundGroup::pushToTalk:
      return sound::Cue::pttOn;
    case settings::SoundGroup::messages:
      return sound::Cue::message;
    case settings::SoundGroup::connection:
      return sound::Cue::disconnected;
  }
  // Reached only by a value outside the cases above. The switch has no default, so a compiler can
  // warn when a new group lacks a case.
  return sound::Cue::joined;
}

}  // namespace

// Builds in order of dependence: the transport adapter needs media_, and the call needs the
// adapter. The hooks capture this and read members when they run, so they see later values and not
// those of construction.
VoiceSession::VoiceSession(Deps deps, platform::Clock& clock, QObject* parent)
    : QObject(parent),
      deps_(std::move(deps)),
      clock_(clock),
      queue_([](const std::string& name, std::exception_ptr error) {
        // Errors of queued device work end here as a log line with the error's type name.
        voiceLog().warning(name + " failed: " + log::errorTypeName(error));
      }) {
  if (!deps_.wallNow) deps_.wallNow = systemNowMs;
  if (!deps_.kit) deps_.kit = std::make_shared<VoiceKit>();
  const VoiceKit& kit = *deps_.kit;
  hook_ = kit.pttHook ? kit.pttHook : std::make_shared<native::NoPttHook>();
  chain_ = kit.captureChain;

  if (kit.newTransport) media_ = kit.newTransport();
  // Covers both a kit with no factory and a factory that returned null. media_ is dereferenced
  // without a check from here on.
  if (!media_) media_ = std::make_unique<NoMediaTransport>();

  if (kit.cuePlayerFactory) {
    try {
      // call_ is tested because the cue output is made before the call; until then the answer is
      // not deafened.
      cues_ = kit.cuePlayerFactory([this] { return call_ && call_->deafened(); });
    } catch (const std::exception& error) {
      // A failing cue player costs only the sounds. The session goes on with cues_ empty.
      voiceLog().warning("cue player not made: " + log::errorTypeName(error));
      cues_.reset();
    }
  }
  // Made even when cues_ is null, so the call's cue hook and playCue can use switched_ unchecked.
  // The switches are read through the settings and not copied here.
  switched_ = std::make_unique<SwitchedCues>(cues_.get(), [this] { return deps_.settings().soundsOff; });
  if (cues_) {
    cues_->setVolume(deps_.settings().soundsVolume);
    // Cues play where the call's sound does: the output the user chose, else the default.
    cues_->followOutput([this] { return deps_.settings().outputDevice; });
  }

  // Callbacks given to the kit can outlive this session, because the kit is shared. They capture
  // this flag by value and test it before using this.
  const auto alive = alive_;
  transport_ = std::make_unique<SessionTransport>(
      *media_,
      SessionTransport::Hooks{
          .pickDevices = [this] { return pickDevices(); },
          .friendVolumes =
              [this] {
                std::map<std::int64_t, double> volumes;
                for (const auto& [user, volume] : deps_.settings().friendVolume)
                  volumes[user] = volume;
                return volumes;
              },
          .levelVoices = [this] { return deps_.settings().levelVoices; },
          .friendLevels =
              [this] {
                // One snapshot serves both the levels and the server they are looked up for, so
                // the two cannot come from different states of the settings.
                const settings::AppSettings s = deps_.settings();
                std::map<std::int64_t, settings::LevelMemory> levels;
                for (const auto& [user, memory] : s.levelsFor(s.server)) levels[user] = memory;
                return levels;
              },
          .echoCancellation = [this] { return echoCancellation(); },
          .micStarted = [this](std::optional<std::string> input) { micStarted(input); },
          .micTick = [this] { micTick(); },
          .micEnabled =
              [this](bool on) {
                if (chain_) chain_->setLearning(on);
              },
          .persistLevels =
              [this](std::map<std::int64_t, settings::LevelMemory> levels) {
                persistLevels(levels);
              },
      },
      clock_);

  call_ = std::make_unique<CallController>(
      CallController::Deps{
          .channelName = deps_.channelName,
          .livekitUrl = deps_.livekitUrl,
          .myVoiceChannel = deps_.myVoiceChannel,
          .userName = deps_.userName,
          .send = deps_.send,
          .cue = [this](sound::Cue cue) { switched_->play(cue); },
      },
      *transport_, clock_);

  if (kit.phone && kit.watchLifecycle) {
    // Ignored after close as well as after destruction, since the listener stays registered with
    // the platform.
    kit.watchLifecycle([this, alive](bool hidden) {
      if (*alive && !closed_) call_->setBackground(hidden);
    });
  }

  // The mode and release delay are set before changed is connected, so setting them up does not
  // run callChanged on a half-built session.
  call_->setMode(sendMode());
  call_->setPttReleaseDelay(platform::Millis(deps_.settings().pttReleaseMs));
  connect(call_.get(), &CallController::changed, this, &VoiceSession::callChanged);
  configureChain();

  const settings::AppSettings settings = deps_.settings();
  const std::int64_t now = deps_.wallNow();
  // Reads the call saved by an earlier session. The offer holds only the channel id; the saved
  // record stays in the settings until it is replaced or cleared.
  offer_ = rejoinOfferOf(settings.lastCall, settings.server, now);
  if (offer_) {
    // The time left of the offer, held at zero or above. If the offer ends at 90000 and now is
    // 60000, the timer runs 30000 ms; if now is 95000, it fires with no delay.
    const platform::Millis left{std::max<std::int64_t>(0, rejoinEndOf(*settings.lastCall) - now)};
    offerEnd_ = clock_.start(left, [this] {
      if (!offer_) return;
      offer_.reset();
      notify();
    });
  }

  if (kit.healthAccess) health_ = std::make_unique<HealthRestartMark>();
  // The mixer watch is the app's; the session that is open hands its snapshots to its call's
  // health watch.
  if (kit.audioWatch && kit.healthIo) {
    // There is one callback slot, so the session built last receives the snapshots. Those that
    // arrive while no health watch exists are dropped.
    kit.audioWatch->onMixer = [this, alive](const MixerSnapshot& snapshot) {
      if (*alive && !closed_ && healthWatch_) healthWatch_->mixer(snapshot);
    };
  }
}

// Marks the session dead for waiting coroutines and kit callbacks, then cuts the signals of the
// call and the device lists, so that nothing they emit while being destroyed runs a slot here.
VoiceSession::~VoiceSession() {
  *alive_ = false;
  if (call_) QObject::disconnect(call_.get(), nullptr, this, nullptr);
  if (devices_) QObject::disconnect(devices_.get(), nullptr, this, nullptr);
}

void VoiceSession::write(const settings::AppSettings& settings) {
  deps_.writeSettings(settings);
}

void VoiceSession::write(const settings::AppSettings::With& changes) {
  // Applies the changes to the settings as they are now, so fields that were written since the
  // caller last read them are kept.
  deps_.writeSettings(deps_.settings().copyWith(changes));
}

// --- the call -------------------------------------------------------------------------------

void VoiceSession::callChanged() {
  if (closed_) return;
  const CallPhase phase = call_->phase();
  // The mixer watch starts at connected and stops at idle. Any phase in between leaves it as it
  // is, so a short loss of the connection does not restart it.
  if (const auto& loop = deps_.kit->audioWatch) {
    if (phase == CallPhase::connected && !loop->running())
      loop->start();
    else if (phase == CallPhase::idle && loop->running())
      loop->stop();
  }
  followHealth(phase);
  trackLastCall();
  // A changed message is shown even if the previous one was dismissed, and a new one replaces the
  // session's own notice. When the message merely goes away, the own notice stays.
  if (call_->message() != lastCallMessage_) {
    lastCallMessage_ = call_->message();
    noticeDismissed_ = false;
    if (lastCallMessage_) ownNotice_.reset();
  }
  syncKeys();
  notify();
}

// The health watch reads the devices while the call is connected and ends with the call.
void VoiceSession::followHealth(CallPhase phase) {
  const auto& io = deps_.kit->healthIo;
  if (!io) return;
  if (phase == CallPhase::idle) {
    if (healthWatch_) {
      healthWatch_->stop();
      healthWatch_.reset();
      notify();
    }
    return;
  }
  // One watch serves the whole call. Later changes while connected find it and return, and a phase
  // that is neither connected nor idle keeps it.
  if (phase != CallPhase::connected || healthWatch_) return;
  healthWatch_ = std::make_unique<HealthWatch>(
      HealthWatch::Deps{
          .io = io,
          .micId = [this] { return currentMic_; },
          .speakerId = [this] { return currentSpeaker_; },
          .transmitting = [this] { return call_->transmitting(); },
          .selectAgain = [this] { return selectMicrophoneAgain(); },
          .switchMicrophone =
              [this](std::optional<std::string> id) { return setInputDevice(std::move(id)); },
          .recordChange =
              [this](settings::WindowsChange change) {
                settings::AppSettings::With changes;
                auto kept = deps_.settings().windowsChanges;
                // The new change is appended to a copy and the whole list is written, so earlier
                // recorded changes survive.
                kept.push_back(std::move(change));
                changes.windowsChanges = std::move(kept);
                write(changes);
              },
          .forgetChange =
              [this](settings::WindowsChange change) {
                settings::AppSettings::With changes;
                changes.windowsChanges =
                    settings::withoutChange(deps_.settings().windowsChanges, change);
                write(changes);
              },
          .report =
              [this](HealthOutcome outcome) {
                if (onHealthReport) onHealthReport(healthReportOf(outcome), "audio-health");
              },
          .outputSelection = [this] { return media_->outputSelection(); },
          .ownPid =
              [this] {
                const auto& loop = deps_.kit->audioWatch;
                // Zero stands for no known process when there is no mixer watch.
                return loop ? loop->ownPid() : std::int64_t{0};
              },
          .restart = [this](std::optional<std::string> game) -> QCoro::Task<> {
            if (onRestartAndRejoin) co_await onRestartAndRejoin(std::move(game));
          },
          .dismissedKeys = [this] { return deps_.settings().healthDismissed; },
          .dismissKey =
              [this](std::string key) {
                settings::AppSettings::With changes;
                auto dismissed = deps_.settings().healthDismissed;
                dismissed.insert(std::move(key));
                changes.healthDismissed = std::move(dismissed);
                write(changes);
              },
          .wallNow = deps_.wallNow,
      },
      clock_);
  // The restart marks must be on the watch before start, so that its first work already knows of
  // them.
  if (health_) {
    healthWatch_->afterRestart = health_->afterRestart;
    healthWatch_->restartGame = health_->restartGame;
  }
  connect(healthWatch_.get(), &HealthWatch::changed, this, [this] { notify(); });
  healthWatch_->start();
}

// Keeps the saved last call in step with the call. It is run on each change of the call and on
// each microphone tick, so the record's time advances during a quiet call too.
void VoiceSession::trackLastCall() {
  if (closed_) return;
  const settings::AppSettings settings = deps_.settings();
  const auto channel = call_->channel();
  if (call_->phase() != CallPhase::idle && channel) {
    wasInCall_ = true;
    const std::int64_t now = deps_.wallNow();
    // The same channel on the same server is rewritten only after kLastCallRefreshMs: a record
    // 45000 ms old is left alone, one 60000 ms old is replaced. Another channel or server is
    // written at once.
    if (const auto& last = settings.lastCall;
        last && last->channel == *channel && last->server == settings.server) {
      // A record from the future (the clock was set back) is written again.
      const std::int64_t age = now - last->at;
      if (age >= 0 && age < kLastCallRefreshMs) return;
    }
    settings::AppSettings::With changes;
    changes.lastCall = settings::LastCall{settings.server, *channel, now};
    write(changes);
    return;
  }
  // Without this test, a change while idle before the first call would erase the record that the
  // rejoin offer was made from.
  if (!wasInCall_) return;
  wasInCall_ = false;
  if (settings.lastCall) {
    settings::AppSettings::With changes;
    changes.lastCall = std::nullopt;
    write(changes);
  }
}

// Withdraws the offer and its timer only. The saved last call is left alone, which is what sets it
// apart from dismissRejoin.
void VoiceSession::dropOffer() {
  offer_.reset();
  offerEnd_.cancel();
}

QCoro::Task<> VoiceSession::join(std::int64_t channelId) {
  if (closed_) co_return;
  // Joining the channel the call is already in does nothing; another channel goes through to the
  // call as a switch.
  if (call_->phase() != CallPhase::idle && call_->channel() == channelId) co_return;
  const auto alive = alive_;
  dropOffer();
  noticeDismissed_ = false;
  if (!deps_.kit->askMicPermission) {
    watchDevices();
    co_await call_->join(channelId);
    co_return;
  }
  // A later join during the ask only replaces the channel it will take.
  pendingJoin_ = channelId;
  // Only one permission question is open at a time. If join(5) is asking and join(7) comes in, the
  // second returns here and the first goes on to join 7.
  if (asking_) co_return;
  asking_ = true;
  ownNotice_.reset();
  bool granted = false;
  try {
    granted = co_await deps_.kit->askMicPermission();
  } catch (const std::exception& error) {
    // An ask that throws leaves granted false and is handled as a refusal.
    voiceLog().warning("microphone permission not asked: " + log::errorTypeName(error));
  }
  // The session may have been destroyed while the user was answering, so this must come before any
  // member is touched.
  if (!*alive) co_return;
  asking_ = false;
  const auto pending = std::exchange(pendingJoin_, std::nullopt);
  if (closed_ || !pending) co_return;
  if (!granted) {
    ownNotice_ = kMicRefused;
    noticeDismissed_ = false;
    notify();
    co_return;
  }
  notify();
  // The call may have moved on during the ask, so the test made at the start is repeated with the
  // channel now wanted.
  if (call_->phase() == CallPhase::idle || call_->channel() != *pending) {
    watchDevices();
    co_await call_->join(*pending);
  }
}

// Unlike close, this leaves the session open, so the call's change to idle reaches trackLastCall
// and clears the saved call.
QCoro::Task<> VoiceSession::leave() { co_await call_->leave(); }

void VoiceSession::toggleMute() {
  if (call_->deafened())
    call_->setMuteDeafen();
  else
    call_->setMuted(!call_->muted());
}

void VoiceSession::toggleDeafen() { call_->setDeafened(!call_->deafened()); }

QCoro::Task<> VoiceSession::toggleCamera() {
  if (closed_) co_return;
  // Switching off needs no permission, so it comes before the ask.
  if (call_->cameraOn()) {
    co_await call_->setCamera(false);
    co_return;
  }
  if (!deps_.kit->askCameraPermission) {
    const auto device = deps_.settings().cameraDevice;
    co_await call_->setCamera(true, device);
    co_return;
  }
  const auto alive = alive_;
  bool granted = false;
  try {
    granted = co_await deps_.kit->askCameraPermission();
  } catch (const std::exception& error) {
    voiceLog().warning("camera permission not asked: " + log::errorTypeName(error));
  }
  if (!*alive || closed_) co_return;
  if (!granted) {
    call_->reportCameraProblem();
    co_return;
  }
  // Read after the ask, so a camera chosen while the question was open is the one used.
  const auto device = deps_.settings().cameraDevice;
  co_await call_->setCamera(true, device);
}

void VoiceSession::switchCamera() {
  if (closed_) return;
  media_->switchCamera();
}

void VoiceSession::onServer(const proto::ServerMsg& frame) {
  if (closed_) return;
  // Counted before handling, so frames whose handling throws are included.
  ++framesSeen_;
  try {
    call_->onServer(frame);
  } catch (const std::exception& error) {
    // One frame that cannot be handled is logged and dropped; the error does not reach whoever
    // delivers the frames.
    voiceLog().warning("frame not handled: " + log::errorTypeName(error));
  }
}

void VoiceSession::onReadyAgain() {
  if (closed_) return;
  call_->onReadyAgain();
}

void VoiceSession::playCue(sound::Cue cue) {
  if (closed_) return;
  try {
    switched_->play(cue);
  } catch (const std::exception& error) {
    voiceLog().warning("cue not played: " + log::errorTypeName(error));
  }
}

std::optional<std::string> VoiceSession::notice() const {
  if (noticeDismissed_) return std::nullopt;
  if (ownNotice_) return ownNotice_;
  return call_->message();
}

void VoiceSession::dismissNotice() {
  if (noticeDismissed_) return;
  // Hides the call's message without removing it from the call. The flag is cleared by a new call
  // message or by the next join.
  noticeDismissed_ = true;
  ownNotice_.reset();
  notify();
}

std::optional<std::int64_t> VoiceSession::rejoinOffer() const {
  if (call_->phase() != CallPhase::idle) return std::nullopt;
  return offer_;
}

void VoiceSession::rejoin() {
  // The id is passed by value, so join can clear offer_ while it runs. The task is not awaited; a
  // QCoro task starts when it is called.
  if (offer_) join(*offer_);
}

void VoiceSession::dismissRejoin() {
  if (!offer_) return;
  dropOffer();
  settings::AppSettings::With changes;
  // Clears the saved record too, so the same call is not offered again by the next session.
  changes.lastCall = std::nullopt;
  write(changes);
  notify();
}

// --- volumes, levels and sounds -------------------------------------------------------------

double VoiceSession::volumeOf(std::int64_t userId) const {
  const auto settings = deps_.settings();
  const double* volume = settings.friendVolume.get(userId);
  return volume ? *volume : 1.0;
}

void VoiceSession::setVolume(std::int64_t userId, double volume) {
  if (closed_) return;
  // NaN is tested first because clamp cannot bring it into range. The rest is held to 0 to 2,
  // where 1 is the default volumeOf gives: 2.7 becomes 2, and -1 becomes 0.
  volume = std::isnan(volume) ? 1.0 : std::clamp(volume, 0.0, 2.0);
  media_->setVolume(userId, volume);
  settings::AppSettings settings = deps_.settings();
  settings.friendVolume.set(userId, volume);
  write(settings);
  notify();
}

void VoiceSession::setLevelVoices(bool on) {
  if (closed_) return;
  media_->setLevelling(on);
  if (deps_.settings().levelVoices != on) {
    settings::AppSettings::With changes;
    changes.levelVoices = on;
    write(changes);
  }
  notify();
}

double VoiceSession::soundsVolume() const { return deps_.settings().soundsVolume; }

void VoiceSession::setSoundsVolume(double volume) {
  // NaN is ignored here and not replaced, so the present volume stays. Other values are held to 0
  // to 1.
  if (closed_ || std::isnan(volume)) return;
  volume = std::clamp(volume, 0.0, 1.0);
  if (deps_.settings().soundsVolume != volume) {
    settings::AppSettings::With changes;
    changes.soundsVolume = volume;
    write(changes);
  }
  if (cues_) cues_->setVolume(volume);
  notify();
}

void VoiceSession::setSound(settings::SoundGroup group, bool on) {
  if (closed_) return;
  settings::AppSettings settings = deps_.settings();
  // soundsOff lists the groups that are switched off, so a group is on when it is absent. With on
  // true and the group absent, false differs from true and there is nothing to change.
  if (settings.soundsOff.contains(group) != on) return;
  if (on)
    settings.soundsOff.erase(group);
  else
    settings.soundsOff.insert(group);
  write(settings);
  notify();
}

void VoiceSession::previewSound(settings::SoundGroup group) {
  if (closed_ || !cues_) return;
  try {
    // Goes straight to the output and past the switches, so a group that is switched off can still
    // be heard in a preview.
    cues_->play(sampleOf(group));
  } catch (const std::exception& error) {
    voiceLog().warning("cue not played: " + log::errorTypeName(error));
  }
}

// --- voice processing, levels and the microphone tick ---------------------------------------

settings::VoiceProcessing VoiceSession::voiceProcessing() const {
  return deps_.settings().voice;
}

void VoiceSession::configureChain(const std::optional<settings::VoiceProcessing>& processing) {
  if (!chain_) return;
  const settings::PttMode mode = sendMode();
  // Takes the given processing, else the saved one. setVoiceProcessing passes its value in because
  // it calls this before saving, when the settings still hold the old one.
  chain_->configure(
      processing.value_or(deps_.settings().voice),
      mode == settings::PttMode::voiceActivity || mode == settings::PttMode::pushToMute);
}

void VoiceSession::setVoiceProcessing(const settings::VoiceProcessing& processing) {
  if (closed_) return;
  const settings::VoiceProcessing old = deps_.settings().voice;
  if (processing == old) return;
  configureChain(processing);
  if (chain_ && processing.echoCancel != old.echoCancel) {
    // The transport and the switch are parameters and not captures: parameters are kept in the
    // coroutine's frame, while captures would go with the temporary lambda at its first
    // suspension. The task is not awaited, so errors are caught inside.
    [](MediaTransport& media, bool on) -> QCoro::Task<> {
      try {
        co_await media.setEchoCancellation(on);
      } catch (const std::exception& error) {
        voiceLog().warning("echo cancellation not switched: " + log::errorTypeName(error));
      }
    }(*media_, processing.echoCancel);
  }
  settings::AppSettings::With changes;
  changes.voice = processing;
  write(changes);
  notify();
}

std::optional<CaptureChainState> VoiceSession::captureChainState() const {
  return chain_ ? chain_->state() : std::nullopt;
}

std::optional<StrongState> VoiceSession::strongState() const {
  return chain_ ? chain_->strongState() : std::nullopt;
}

bool VoiceSession::echoCancellation() const {
  // Without a capture chain the answer is true whatever the settings say; the saved switch counts
  // only when there is a chain.
  return !chain_ || deps_.settings().voice.echoCancel;
}

// Called by the transport's hook and by close. Nothing is written unless at least one friend's
// level differs enough from the saved one for changedFrom to say so.
void VoiceSession::persistLevels(const std::map<std::int64_t, settings::LevelMemory>& levels) {
  if (closed_ || levels.empty()) return;
  const settings::AppSettings settings = deps_.settings();
  auto saved = settings.levelsFor(settings.server);
  const bool changed = std::any_of(levels.begin(), levels.end(), [&](const auto& entry) {
    const settings::LevelMemory* before = saved.get(entry.first);
    return entry.second.changedFrom(before ? std::optional<settings::LevelMemory>(*before)
                                           : std::nullopt);
  });
  if (!changed) return;
  // Once one level has changed, all the given ones are stored. Friends of this server who are not
  // in the map keep their saved level.
  for (const auto& [user, memory] : levels) saved.set(user, memory);
  write(settings.withLevels(settings.server, saved));
}

void VoiceSession::micTick() {
  saveGain();
  reportLevel();
  trackLastCall();
}

void VoiceSession::reportLevel() {
  if (!chain_ || closed_) return;
  const auto error = chain_->levelError();
  const auto state = chain_->state();
  std::optional<int> levelled;
  // A level counts only when frames have passed since the microphone started and the error is a
  // finite number; otherwise none is reported, which replaces an earlier value.
  if (state && framesAtMicStart_ && state->frames > *framesAtMicStart_ && error &&
      std::isfinite(*error))
    levelled = static_cast<int>(std::clamp(std::round(*error), -24.0, 24.0));
  call_->setLevelled(levelled);
}

std::optional<proto::Json> VoiceSession::outputSelection() const {
  return media_->outputSelection();
}

// --- close ----------------------------------------------------------------------------------

QCoro::Task<> VoiceSession::close() {
  if (closed_) co_return;
  const auto alive = alive_;
  // Must come before closed_ is set, because persistLevels does nothing on a closed session.
  persistLevels(media_->levelMemory());
  // Tracking stops before the call is left, so a logout or quit keeps the last call.
  closed_ = true;
  dropOffer();
  // The changes that leaving causes no longer reach callChanged, so the mixer watch and the health
  // watch are stopped by hand below.
  QObject::disconnect(call_.get(), nullptr, this, nullptr);
  if (const auto& loop = deps_.kit->audioWatch; loop && loop->running()) loop->stop();
  if (healthWatch_) {
    healthWatch_->stop();
    healthWatch_.reset();
  }
  // The task starts running here and is awaited further down, so the keys and device signals are
  // shut off without waiting for the leave to finish.
  auto leaving = call_->leave();
  if (!stopWatch() && capturing_) hook_->stop();
  if (devices_) QObject::disconnect(devices_.get(), nullptr, this, nullptr);
  recheck_.cancel();
  try {
    co_await std::move(leaving);
  } catch (const std::exception& error) {
    voiceLog().warning("leave failed: " + log::errorTypeName(error));
  }
  if (!*alive) co_return;
  // Disposed only after the leave has ended, whether it succeeded or threw, as the leave still
  // uses the call.
  call_->dispose();
  if (cues_) {
    try {
      cues_->dispose();
    } catch (const std::exception& error) {
      voiceLog().warning("cue player dispose failed: " + log::errorTypeName(error));
    }
  }
  // Cuts off every listener of changed, so a view that is still connected hears nothing more from
  // the closed session.
  QObject::disconnect(this, &VoiceSession::changed, nullptr, nullptr);
}

}  // namespace orvel::voice

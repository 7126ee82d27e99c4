#include "voice/voice_session.hpp"

#include <algorithm>
#include <chrono>

#include "boot/logging.hpp"
#include "voice/rejoin.hpp"

namespace orvel::voice {

namespace {

const Logger& voiceLog() {
  static const Logger log("voice");
  return log;
}

std::int64_t systemNowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

VoiceSession::VoiceSession(Deps deps, Clock& clock, QObject* parent)
    : QObject(parent), deps_(std::move(deps)), clock_(clock) {
  if (!deps_.wallNow) deps_.wallNow = systemNowMs;
  if (deps_.kit && deps_.kit->cuePlayerFactory) {
    try {
      cues_ = deps_.kit->cuePlayerFactory([this] { return call_ && call_->deafened(); });
      if (cues_) {
        cueVolume_ = deps_.settings().soundsVolume;
        cues_->setVolume(*cueVolume_);
      }
    } catch (const std::exception& error) {
      voiceLog().warning("cue player not made: " + errorTypeName(error));
      cues_.reset();
    }
  }
  call_ = std::make_unique<CallController>(CallController::Deps{
      .channelName = deps_.channelName,
      .livekitUrl = deps_.livekitUrl,
      .userName = deps_.userName,
      .send = deps_.send,
      .cue = [this](sound::Cue cue) { playCue(cue); },
  });
  connect(call_.get(), &CallController::changed, this, &VoiceSession::callChanged);

  const AppSettings settings = deps_.settings();
  const std::int64_t now = deps_.wallNow();
  offer_ = rejoinOfferOf(settings.lastCall, settings.server, now);
  if (offer_) {
    const Millis left{std::max<std::int64_t>(0, rejoinEndOf(*settings.lastCall) - now)};
    offerEnd_ = clock_.start(left, [this] {
      if (!offer_) return;
      offer_.reset();
      emit changed();
    });
  }
  if (deps_.kit && deps_.kit->healthAccess) health_ = std::make_unique<HealthWatch>();
}

VoiceSession::~VoiceSession() {
  if (call_) QObject::disconnect(call_.get(), nullptr, this, nullptr);
}

void VoiceSession::write(const AppSettings::With& changes) {
  deps_.writeSettings(deps_.settings().copyWith(changes));
}

void VoiceSession::callChanged() {
  if (closed_) return;
  if (call_->phase() == CallPhase::idle) {
    trackingTick_.cancel();
  } else if (!trackingTick_.active()) {
    trackingTick_ = clock_.startRepeating(kTrackingTick, [this] { trackLastCall(); });
  }
  trackLastCall();
  emit changed();
}

void VoiceSession::trackLastCall() {
  if (closed_) return;
  const AppSettings settings = deps_.settings();
  const auto channel = call_->channel();
  if (call_->phase() != CallPhase::idle && channel) {
    wasInCall_ = true;
    const std::int64_t now = deps_.wallNow();
    if (const auto& last = settings.lastCall;
        last && last->channel == *channel && last->server == settings.server) {
      // A record from the future (the clock was set back) is written again.
      const std::int64_t age = now - last->at;
      if (age >= 0 && age < kLastCallRefreshMs) return;
    }
    AppSettings::With changes;
    changes.lastCall = LastCall{settings.server, *channel, now};
    write(changes);
    return;
  }
  if (!wasInCall_) return;
  wasInCall_ = false;
  if (settings.lastCall) {
    AppSettings::With changes;
    changes.lastCall = std::nullopt;
    write(changes);
  }
}

void VoiceSession::dropOffer() {
  offer_.reset();
  offerEnd_.cancel();
}

QCoro::Task<> VoiceSession::join(std::int64_t channelId) {
  if (closed_) co_return;
  if (call_->phase() != CallPhase::idle && call_->channel() == channelId) co_return;
  dropOffer();
  auto joining = call_->join(channelId);
  co_await std::move(joining);
}

QCoro::Task<> VoiceSession::leave() {
  auto leaving = call_->leave();
  co_await std::move(leaving);
}

void VoiceSession::onServer(const proto::ServerMsg& frame) {
  if (closed_) return;
  ++framesSeen_;
  try {
    call_->onServer(frame);
  } catch (const std::exception& error) {
    voiceLog().warning("frame not handled: " + errorTypeName(error));
  }
}

void VoiceSession::onReadyAgain() {
  if (closed_) return;
  call_->onReadyAgain();
}

void VoiceSession::playCue(sound::Cue cue) {
  if (closed_ || !cues_) return;
  try {
    const AppSettings settings = deps_.settings();
    if (settings.soundsOff.contains(sound::soundGroupOf(cue))) return;
    if (cueVolume_ != settings.soundsVolume) {
      cueVolume_ = settings.soundsVolume;
      cues_->setVolume(*cueVolume_);
    }
    cues_->play(cue);
  } catch (const std::exception& error) {
    voiceLog().warning("cue not played: " + errorTypeName(error));
  }
}

std::optional<std::int64_t> VoiceSession::rejoinOffer() const {
  if (call_->phase() != CallPhase::idle) return std::nullopt;
  return offer_;
}

void VoiceSession::rejoin() {
  if (offer_) join(*offer_);
}

void VoiceSession::dismissRejoin() {
  if (!offer_) return;
  dropOffer();
  AppSettings::With changes;
  changes.lastCall = std::nullopt;
  write(changes);
  emit changed();
}

void VoiceSession::setInputDevice(std::optional<std::string> deviceId) {
  if (closed_ || deviceId == deps_.settings().inputDevice) return;
  AppSettings::With changes;
  changes.inputDevice = deviceId;
  write(changes);
  // The microphone switch waits for the media transport.
  emit changed();
}

std::optional<std::string> VoiceSession::inputDeviceLabel() const {
  const auto saved = deps_.settings().inputDevice;
  if (!saved) return std::nullopt;
  const auto found = inputLabels_.find(*saved);
  if (found == inputLabels_.end()) return std::nullopt;
  return found->second;
}

void VoiceSession::noteInputLabels(
    const std::vector<std::pair<std::string, std::string>>& devices) {
  for (const auto& [id, label] : devices)
    if (!label.empty()) inputLabels_[id] = label;
}

QCoro::Task<> VoiceSession::close() {
  if (closed_) co_return;
  // Tracking stops before the call is left, so a logout or quit keeps the last call.
  closed_ = true;
  dropOffer();
  trackingTick_.cancel();
  QObject::disconnect(call_.get(), nullptr, this, nullptr);
  try {
    auto leaving = call_->leave();
    co_await std::move(leaving);
  } catch (const std::exception& error) {
    voiceLog().warning("leave failed: " + errorTypeName(error));
  }
  call_->dispose();
  if (auto cues = std::move(cues_)) {
    try {
      cues->dispose();
    } catch (const std::exception& error) {
      voiceLog().warning("cue player dispose failed: " + errorTypeName(error));
    }
  }
}

}  // namespace orvel::voice

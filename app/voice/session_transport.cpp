/*
 * Carries a session's settings into the media transport and holds back cues of switched-off
 * groups. Devices, volumes, levelling and echo setting are applied before the media connects, and
 * a repeating tick then saves the voice levels. Disconnecting stops the tick and saves once more
 * before the media goes.
 */
#include "app/voice/session_transport.hpp"

namespace orvel::voice {

QCoro::Task<> SessionTransport::connect(std::string url, std::string token) {
  DevicePair devices;
  if (hooks_.pickDevices) devices = co_await hooks_.pickDevices();
  if (hooks_.friendVolumes)
    for (const auto& [user, volume] : hooks_.friendVolumes()) media_.setVolume(user, volume);
  media_.setLevelling(hooks_.levelVoices ? hooks_.levelVoices() : true);
  if (hooks_.friendLevels) media_.seedLevels(hooks_.friendLevels());
  co_await media_.setEchoCancellation(hooks_.echoCancellation ? hooks_.echoCancellation() : true);
  // The old timer goes first, so connecting again leaves one tick. It starts before the media
  // connects and keeps running if that throws, until disconnect cancels it.
  tick_.cancel();
  tick_ = clock_.startRepeating(kTick, [this] {
    persist();
    if (hooks_.micTick) hooks_.micTick();
  });
  if (hooks_.micStarted) hooks_.micStarted(devices.first);
  co_await media_.connect(std::move(url), std::move(token), devices.first, devices.second);
}

QCoro::Task<> SessionTransport::disconnect() {
  tick_.cancel();
  persist();
  if (hooks_.micTick) hooks_.micTick();
  co_await media_.disconnect();
}

QCoro::Task<> SessionTransport::setMicEnabled(bool on) {
  if (hooks_.micEnabled) hooks_.micEnabled(on);
  co_await media_.setMicEnabled(on);
}

void SessionTransport::persist() {
  if (hooks_.persistLevels) hooks_.persistLevels(media_.levelMemory());
}

void SwitchedCues::play(sound::Cue cue) const {
  if (switchedOff_ && switchedOff_().contains(sound::soundGroupOf(cue))) return;
  if (player_) player_->play(cue);
}

}  // namespace orvel::voice

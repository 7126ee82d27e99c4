/*
 * Answers the default microphone and playback device from the shared DefaultDevices source, or
 * none when the object was built without one.
 */
#include "app/voice/voice_health_io.hpp"

namespace orvel::voice {

QCoro::Task<std::optional<std::string>> NativeVoiceHealth::defaultInputDevice() {
  if (!defaults_) co_return std::nullopt;
  co_return co_await defaults_->defaultInputDevice();
}

QCoro::Task<std::optional<std::string>> NativeVoiceHealth::defaultOutputDevice() {
  if (!defaults_) co_return std::nullopt;
  co_return co_await defaults_->defaultOutputDevice();
}

}  // namespace orvel::voice

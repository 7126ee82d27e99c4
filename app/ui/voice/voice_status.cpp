/*
 * Turns the state of a call into what the voice views show: a status line, whether that line is
 * good news, a count of cameras and a picture quality. It keeps no state of its own. CallLook
 * copies a call's answers once, so the text and its colour can be worked out from the same values.
 */
#include "app/ui/voice/voice_status.hpp"

namespace orvel::ui::voice {

CallLook CallLook::of(const CallController& call) {
  return {call.phase(), call.reconnecting(), call.micFailed(), call.mode(), call.muted(),
          call.deafened()};
}

QString voiceStatus(const CallLook& call, const std::optional<std::string>& keyLabel,
                    bool keyUnavailable) {
  const auto key = [&] {
    return keyLabel ? QString::fromStdString(*keyLabel) : QStringLiteral("no key set");
  };
  switch (call.phase) {
    case CallPhase::idle: return {};
    case CallPhase::joining:
    case CallPhase::connecting: return QStringLiteral("Connecting…");
    case CallPhase::resuming: return QStringLiteral("Reconnecting…");
    case CallPhase::connected: break;
  }
  // The first match wins, so the order is the rank: someone both deafened and muted reads as
  // Deafened, and a failed microphone is named before either.
  if (call.reconnecting) return QStringLiteral("Reconnecting…");
  if (call.micFailed) return QString::fromUtf8(kMicUnavailable);
  if (call.deafened) return QString::fromUtf8(kDeafened);
  if (call.muted) return QString::fromUtf8(kMuted);
  const bool keyed =
      call.mode == settings::PttMode::pushToTalk || call.mode == settings::PttMode::pushToMute;
  // A missing key matters just in the two modes that use one.
  if (keyed && keyUnavailable) return QString::fromUtf8(kKeyUnavailable);
  switch (call.mode) {
    case settings::PttMode::pushToTalk:
      return QStringLiteral("Push to talk: ") + key();
    case settings::PttMode::pushToMute:
      return QStringLiteral("Push to mute: ") + key();
    case settings::PttMode::voiceActivity:
      return QStringLiteral("Voice activity");
    case settings::PttMode::open:
      break;
  }
  return QStringLiteral("Connected");
}

bool statusFine(const CallLook& call, const QString& status) {
  // The key's trouble is not part of CallLook, so it is recognised by the text; pass the status
  // that voiceStatus() gave for the same call.
  return call.phase == CallPhase::connected && !call.reconnecting && !call.muted &&
         !call.deafened && status != QString::fromUtf8(kKeyUnavailable) &&
         status != QString::fromUtf8(kMicUnavailable);
}

int cameraCount(const CallController& call) {
  if (call.phase() == CallPhase::idle) return 0;
  return static_cast<int>(call.cameras().size()) + (call.cameraOn() ? 1 : 0);
}

CameraQuality qualityForWidth(double width) {
  if (width < 320) return CameraQuality::low;
  if (width < 720) return CameraQuality::medium;
  return CameraQuality::high;
}

}  // namespace orvel::ui::voice

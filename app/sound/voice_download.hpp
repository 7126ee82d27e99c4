#pragma once

// Downloads a voice message's file with the app's shared HTTP client.

#include <QNetworkAccessManager>
#include <stdexcept>

#include "app/platform/clock.hpp"
#include "app/sound/voice_player.hpp"

namespace orvel::sound {

class VoiceDownloadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr platform::Millis kVoiceDownloadLimit{15000};

// A GET of the message's address: status 200 gives the body; another status fails with
// "voice message: HTTP <status>", no answer within `limit` or a broken connection with a
// VoiceDownloadError of its own text.
sound::VoiceDownload httpVoiceDownload(QNetworkAccessManager& http, platform::Clock& clock,
                                       platform::Millis limit = kVoiceDownloadLimit);

}  // namespace orvel::sound

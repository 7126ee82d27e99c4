#pragma once

// Surviving the app going away during a call: the offer to rejoin the last call of the last
// ten minutes, and the mark that a restart for rejoining leaves in the settings. Also the media
// room's participant identities ("u" and the user id).

#include <qcoro/qcorotask.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/settings/app_settings.hpp"

namespace orvel::voice {

// How long after its last refresh a call is offered again.
inline constexpr std::int64_t kRejoinWindowMs = 600000;

// The channel of the record when it belongs to `server` and is 0..600000 ms old at `nowMs`.
std::optional<std::int64_t> rejoinOfferOf(const std::optional<settings::LastCall>& lastCall,
                                          const std::string& server, std::int64_t nowMs);

// When the offer of the record ends (ms since the epoch).
std::int64_t rejoinEndOf(const settings::LastCall& lastCall);

struct AutoRejoinStep {
  std::optional<std::string> game;  // the game the health watch looks for again
  settings::AppSettings settings;   // the settings to keep
  bool rejoin = false;
};

// The mark is used up whether or not there is an offer to take.
AutoRejoinStep autoRejoinStep(const settings::AppSettings& settings, bool offered);

using RestartOperation = std::function<QCoro::Task<>()>;
using SettingsSave = std::function<QCoro::Task<>(settings::AppSettings)>;

// Saves the mark (with the game), then restarts. A failed restart clears the mark again, best
// effort, and is thrown on.
QCoro::Task<> restartAndRejoin(std::optional<std::string> game, RestartOperation restart,
                               SettingsSave save, settings::AppSettings settings);

// The user id of a media-room identity "u<digits>", or none.
std::optional<std::int64_t> userOfIdentity(std::string_view identity);

}  // namespace orvel::voice

/*
 * Decides whether a recent call can be rejoined, and carries that wish across an app restart in
 * the saved settings. `restartAndRejoin` sets the flag and the game before restarting;
 * `autoRejoinStep` reads them and answers settings with both cleared, so that one restart leads to
 * one rejoin at most once these are saved.
 */
#include "app/voice/rejoin.hpp"

#include <charconv>
#include <exception>

#include "app/log/logging.hpp"

namespace orvel::voice {

std::optional<std::int64_t> rejoinOfferOf(const std::optional<settings::LastCall>& lastCall,
                                          const std::string& server, std::int64_t nowMs) {
  if (!lastCall || lastCall->server != server) return std::nullopt;
  const std::int64_t age = nowMs - lastCall->at;
  // A negative age means the clock now reads earlier than the call's time, and gives no offer; an
  // age of exactly the window still does.
  if (age < 0 || age > kRejoinWindowMs) return std::nullopt;
  return lastCall->channel;
}

std::int64_t rejoinEndOf(const settings::LastCall& lastCall) {
  return lastCall.at + kRejoinWindowMs;
}

AutoRejoinStep autoRejoinStep(const settings::AppSettings& settings, bool offered) {
  if (!settings.autoRejoin) return {std::nullopt, settings, false};
  settings::AppSettings::With cleared;
  cleared.autoRejoin = false;
  cleared.autoRejoinGame = std::nullopt;
  return {offered ? settings.autoRejoinGame : std::nullopt, settings.copyWith(cleared), offered};
}

QCoro::Task<> restartAndRejoin(std::optional<std::string> game, RestartOperation restart,
                               SettingsSave save, settings::AppSettings settings) {
  static const log::Logger log("restart");
  settings::AppSettings::With marked;
  marked.autoRejoin = true;
  marked.autoRejoinGame = game;
  // Saved before the restart begins; if saving throws, no restart is attempted.
  auto saving = save(settings.copyWith(marked));
  co_await std::move(saving);

  std::exception_ptr failure;
  try {
    auto restarting = restart();
    co_await std::move(restarting);
  } catch (const std::exception& error) {
    log.warning("restart failed: " + log::errorTypeName(error));
    // Kept for later because `co_await` is not allowed inside a handler, and clearing the flag
    // needs one.
    failure = std::current_exception();
  }
  if (!failure) co_return;

  settings::AppSettings::With cleared;
  cleared.autoRejoin = false;
  cleared.autoRejoinGame = std::nullopt;
  try {
    auto clearing = save(settings.copyWith(cleared));
    co_await std::move(clearing);
  } catch (const std::exception& error) {
    // Only logged, so the caller still receives the restart's own failure.
    log.warning("restart flag not cleared: " + log::errorTypeName(error));
  }
  std::rethrow_exception(failure);
}

std::optional<std::int64_t> userOfIdentity(std::string_view identity) {
  if (identity.size() < 2 || identity.front() != 'u') return std::nullopt;
  const std::string_view digits = identity.substr(1);
  // `from_chars` would accept a minus sign, so digits are checked first: "u42" gives 42, "u-5" and
  // "u4x" give none, as does a number too large for 64 bits.
  for (const char c : digits)
    if (c < '0' || c > '9') return std::nullopt;
  std::int64_t id = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return id;
}

}  // namespace orvel::voice

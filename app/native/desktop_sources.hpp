#pragma once

// The user's idle time and the game being played, from the whole desktop through the native
// library.

#include <qcoro/qcorotask.h>

#include <optional>
#include <string>

#include "app/platform/idle_source.hpp"

namespace orvel::native {

// Idle time since the last input anywhere in the session. A failure answers none; the first
// in a run is logged.
class NativeIdleSource final : public platform::IdleSource {
 public:
  QCoro::Task<std::optional<platform::Millis>> idle() override;

 private:
  bool failureLogged_ = false;
};

// The game being played now, or none; throws when the sample fails.
QCoro::Task<std::optional<std::string>> sampleNativeActivity();

}  // namespace orvel::native

#pragma once

// How long the user has been idle: the controller marks the user away after a long idle time.

#include <qcoro/qcorotask.h>

#include <optional>

#include "app/platform/clock.hpp"

namespace orvel::platform {

class IdleSource {
 public:
  virtual ~IdleSource() = default;
  // The time since the user's last input, or none when unknown. A system-wide source asks the
  // desktop, so the answer may take a moment.
  virtual QCoro::Task<std::optional<Millis>> idle() = 0;
};

// Idle time from the app's own input, for builds without a system-wide source. Time spent off
// screen counts as idle: input is not counted then, and coming back on screen counts as input.
class AppInputIdle final : public IdleSource {
 public:
  explicit AppInputIdle(Clock& clock) : clock_(clock), lastInput_(clock.now()) {}

  QCoro::Task<std::optional<Millis>> idle() override { co_return idleNow(); }
  Millis idleNow() const { return clock_.now() - lastInput_; }
  // Every pointer or key input of the views.
  void noteInput() {
    if (!hidden_) lastInput_ = clock_.now();
  }
  // The window was hidden (true) or shown (false).
  void offScreen(bool hidden) {
    if (hidden == hidden_) return;
    hidden_ = hidden;
    if (!hidden) lastInput_ = clock_.now();
  }
  bool hidden() const { return hidden_; }

 private:
  Clock& clock_;
  Millis lastInput_;
  bool hidden_ = false;
};

}  // namespace orvel::platform

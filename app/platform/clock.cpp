/*
 * Cancelling empties the handle first; the local slot keeps the stop function alive while the
 * clock drops its own reference.
 */
#include "app/platform/clock.hpp"

namespace orvel::platform {

Timer& Timer::operator=(Timer&& other) noexcept {
  if (this != &other) {
    cancel();
    slot_ = std::move(other.slot_);
  }
  return *this;
}

void Timer::cancel() {
  if (!slot_) return;
  auto slot = std::move(slot_);
  if (slot->active) {
    slot->active = false;
    if (slot->stop) slot->stop();
  }
}

}  // namespace orvel::platform

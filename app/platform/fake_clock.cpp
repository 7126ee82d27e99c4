/*
 * Simulates time for tests: timers wait in pending_ and advance() steps from one due time to the
 * next, running callbacks synchronously. Cancelling only clears the slot's active flag, and
 * advance() sweeps such entries out before choosing the next.
 */
#include "app/platform/fake_clock.hpp"

#include <algorithm>

namespace orvel::platform {

Timer FakeClock::start(Millis delay, std::function<void()> fire) {
  return schedule(std::max(delay, Millis::zero()), Millis::zero(), std::move(fire));
}

Timer FakeClock::startRepeating(Millis interval, std::function<void()> fire) {
  interval = std::max(interval, Millis(1));
  return schedule(interval, interval, std::move(fire));
}

Timer FakeClock::schedule(Millis delay, Millis interval, std::function<void()> fire) {
  auto slot = std::make_shared<detail::TimerSlot>();
  slot->fire = std::move(fire);
  pending_.push_back({now_ + delay, nextOrder_++, interval, slot});
  return Timer(std::move(slot));
}

void FakeClock::advance(Millis by) {
  const Millis until = now_ + std::max(by, Millis::zero());
  for (;;) {
    std::erase_if(pending_, [](const Pending& p) { return !p.slot->active; });
    const auto next = std::min_element(pending_.begin(), pending_.end(), [](const auto& a, const auto& b) {
      return a.due != b.due ? a.due < b.due : a.order < b.order;
    });
    if (next == pending_.end() || next->due > until) break;
    now_ = next->due;
    auto slot = next->slot;  // kept alive while its callback runs
    // The entry is rescheduled or removed before the callback, which may add timers and so
    // invalidate `next`. With an interval of 10 ms, advance(25) from 0 fires at 10 and 20, leaves
    // 30 pending and ends at 25.
    if (next->interval > Millis::zero()) {
      next->due += next->interval;
      next->order = nextOrder_++;
    } else {
      slot->active = false;
      pending_.erase(next);
    }
    slot->fire();
  }
  now_ = until;
}

std::size_t FakeClock::pendingTimers() const {
  return static_cast<std::size_t>(
      std::count_if(pending_.begin(), pending_.end(), [](const Pending& p) { return p.slot->active; }));
}

}  // namespace orvel::platform

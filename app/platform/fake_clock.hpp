#pragma once

#include <cstdint>
#include <vector>

#include "app/platform/clock.hpp"

namespace orvel::platform {

// A clock that stands still until a test moves it. Timers fire inside advance(), in the order
// of their due times (then of their creation), with now() set to each due time as it fires.
class FakeClock final : public Clock {
 public:
  Millis now() const override { return now_; }
  Timer start(Millis delay, std::function<void()> fire) override;
  Timer startRepeating(Millis interval, std::function<void()> fire) override;

  void advance(Millis by);
  // Fires whatever is due now without moving the time.
  void runDue() { advance(Millis::zero()); }
  std::size_t pendingTimers() const;

 private:
  struct Pending {
    Millis due;
    std::uint64_t order;
    Millis interval;  // zero for a one-shot timer
    std::shared_ptr<detail::TimerSlot> slot;
  };

  Timer schedule(Millis delay, Millis interval, std::function<void()> fire);

  Millis now_{0};
  std::uint64_t nextOrder_ = 0;
  std::vector<Pending> pending_;
};

}  // namespace orvel::platform

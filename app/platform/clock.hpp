#pragma once

// The app's one source of time: every timer, delay, back-off and time limit goes through a Clock,
// so that tests can run minutes of app time in milliseconds on a FakeClock.

#include <chrono>
#include <coroutine>
#include <functional>
#include <memory>

namespace orvel::platform {

using Millis = std::chrono::milliseconds;

namespace detail {

struct TimerSlot {
  std::function<void()> fire;
  std::function<void()> stop;  // set by the clock that runs the slot
  bool active = true;
};

}  // namespace detail

// A running timer. Move-only; destroying or cancelling it stops the timer, also from inside
// its own callback.
class Timer {
 public:
  Timer() = default;
  explicit Timer(std::shared_ptr<detail::TimerSlot> slot) : slot_(std::move(slot)) {}
  Timer(Timer&&) noexcept = default;
  Timer& operator=(Timer&& other) noexcept;
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;
  ~Timer() { cancel(); }

  void cancel();
  bool active() const { return slot_ && slot_->active; }

 private:
  std::shared_ptr<detail::TimerSlot> slot_;
};

class Clock {
 public:
  class Sleep;

  virtual ~Clock() = default;

  // Monotonic time since an arbitrary origin; only differences mean anything.
  virtual Millis now() const = 0;

  // Calls `fire` once after `delay` on the app's event loop.
  virtual Timer start(Millis delay, std::function<void()> fire) = 0;

  // Calls `fire` every `interval` (at least 1 ms) until the timer is cancelled.
  virtual Timer startRepeating(Millis interval, std::function<void()> fire) = 0;

  // co_await clock.sleep(10s) inside a coroutine. Destroying the waiting coroutine cancels the
  // timer.
  Sleep sleep(Millis delay);
};

class Clock::Sleep {
 public:
  Sleep(Clock& clock, Millis delay) : clock_(clock), delay_(delay) {}

  bool await_ready() const noexcept { return delay_ <= Millis::zero(); }
  void await_suspend(std::coroutine_handle<> waiting) {
    timer_ = clock_.start(delay_, [waiting] { waiting.resume(); });
  }
  void await_resume() const noexcept {}

 private:
  Clock& clock_;
  Millis delay_;
  Timer timer_;
};

inline Clock::Sleep Clock::sleep(Millis delay) { return Sleep(*this, delay); }

}  // namespace orvel::platform

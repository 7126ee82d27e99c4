#pragma once

// Waits for a task with a time limit on the app's clock. The task runs on by itself when the
// limit passes first (its late end is dropped); the owner can end every wait early, so that no
// coroutine of a finished owner is left waiting for an end that will never come.

#include <qcoro/qcorotask.h>

#include <coroutine>
#include <exception>
#include <memory>
#include <vector>

#include "app/platform/clock.hpp"

namespace orvel::voice {

class LimitedWaits {
 public:
  enum class End { done, failed, timedOut, dropped };
  struct Outcome {
    End end = End::done;
    std::exception_ptr error;  // for failed
  };

  explicit LimitedWaits(platform::Clock& clock) : clock_(clock) {}
  ~LimitedWaits() { dropAll(); }
  LimitedWaits(const LimitedWaits&) = delete;
  LimitedWaits& operator=(const LimitedWaits&) = delete;

  // After `dropped` the caller must not touch the owner again.
  QCoro::Task<Outcome> run(platform::Millis limit, QCoro::Task<> task) {
    auto state = std::make_shared<State>();
    waits_.push_back(state);
    runInner(state, std::move(task));
    if (!state->finished) {
      std::weak_ptr<State> weak = state;
      state->timer = clock_.start(limit, [weak] {
        if (const auto s = weak.lock()) s->finish({End::timedOut, nullptr});
      });
    }
    // A named awaiter: g++ 12 destroys a temporary one of a co_await twice.
    Waiter waiter{state};
    const Outcome outcome = co_await waiter;
    if (outcome.end == End::dropped) co_return outcome;
    std::erase(waits_, state);
    co_return outcome;
  }

  // Ends every running wait with `dropped`.
  void dropAll() {
    auto waits = std::move(waits_);
    waits_.clear();
    for (const auto& w : waits) w->finish({End::dropped, nullptr});
  }

  std::size_t waiting() const { return waits_.size(); }

 private:
  struct State {
    std::coroutine_handle<> waiting;
    bool finished = false;
    Outcome outcome;
    platform::Timer timer;

    void finish(Outcome o) {
      if (finished) return;
      finished = true;
      outcome = std::move(o);
      timer.cancel();
      if (auto h = std::exchange(waiting, nullptr)) h.resume();
    }
  };

  struct Waiter {
    std::shared_ptr<State> state;
    bool await_ready() const noexcept { return state->finished; }
    void await_suspend(std::coroutine_handle<> h) noexcept { state->waiting = h; }
    Outcome await_resume() const { return state->outcome; }
  };

  static QCoro::Task<> runInner(std::shared_ptr<State> state, QCoro::Task<> task) {
    Outcome outcome;
    try {
      co_await std::move(task);
    } catch (...) {
      outcome = {End::failed, std::current_exception()};
    }
    state->finish(std::move(outcome));
  }

  platform::Clock& clock_;
  std::vector<std::shared_ptr<State>> waits_;
};

}  // namespace orvel::voice

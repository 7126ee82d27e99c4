#pragma once

// A one-time event that coroutines wait for. Copies share the event; a waiter holds it alive, so
// whoever completes it may go away first.

#include <coroutine>
#include <memory>
#include <utility>
#include <vector>

namespace orvel::stream {

class Completion {
 public:
  Completion() : state_(std::make_shared<State>()) {}

  bool done() const { return state_->done; }

  // Resumes every waiter in the order they came; later calls do nothing.
  void complete() {
    if (state_->done) return;
    state_->done = true;
    auto keep = state_;
    auto waiters = std::exchange(keep->waiters, {});
    for (auto waiter : waiters) waiter.resume();
  }

  auto wait() const {
    struct Awaiter {
      std::shared_ptr<State> state;
      bool await_ready() const noexcept { return state->done; }
      void await_suspend(std::coroutine_handle<> waiting) { state->waiters.push_back(waiting); }
      void await_resume() const noexcept {}
    };
    return Awaiter{state_};
  }

 private:
  struct State {
    bool done = false;
    std::vector<std::coroutine_handle<>> waiters;
  };
  std::shared_ptr<State> state_;
};

}  // namespace orvel::stream

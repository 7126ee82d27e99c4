#pragma once

// A stream of values on the app's event loop: the producer pushes items and ends it, with or
// without a failure; the one listener hears them in order and may cancel it. What arrives before
// the listener is kept for it. Copies share the same stream. A listener that stops caring
// cancels: a stream that neither ends nor is cancelled keeps what it holds.

#include <coroutine>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

namespace orvel::native {

template <class T>
class Stream {
 public:
  using OnItem = std::function<void(T)>;
  using OnError = std::function<void(std::exception_ptr)>;
  using OnEnd = std::function<void()>;

  Stream() : state_(std::make_shared<State>()) {}

  // A stream that carries only `error`.
  static Stream failed(std::exception_ptr error) {
    Stream s;
    s.fail(std::move(error));
    return s;
  }
  // A stream that never yields and never ends.
  static Stream silent() { return Stream(); }

  // --- listener side ---
  void listen(OnItem onItem, OnError onError = {}, OnEnd onEnd = {}) {
    auto state = state_;
    state->onItem = std::move(onItem);
    state->onError = std::move(onError);
    state->onEnd = std::move(onEnd);
    state->listening = true;
    while (!state->buffered.empty() && state->listening) {
      auto event = std::move(state->buffered.front());
      state->buffered.pop_front();
      deliver(state, std::move(event));
    }
  }
  // Stops listening; the producer's cancel action runs once. Nothing is heard afterwards.
  void cancel() {
    auto state = state_;
    if (state->cancelled) return;
    state->cancelled = true;
    state->listening = false;
    state->buffered.clear();
    state->onItem = {};
    state->onError = {};
    state->onEnd = {};
    if (auto action = std::exchange(state->onCancel, {})) action();
  }
  bool cancelled() const { return state_->cancelled; }

  // --- producer side ---
  // Runs when the listener cancels (not after the stream has ended).
  void onCancel(std::function<void()> action) { state_->onCancel = std::move(action); }
  // False once the stream ended or was cancelled.
  bool open() const { return !state_->closed && !state_->cancelled; }
  void push(T item) { put(Event{std::move(item)}); }
  void fail(std::exception_ptr error) { put(Event{std::move(error)}); }
  void end() { put(Event{std::monostate{}}); }

 private:
  using Event = std::variant<T, std::exception_ptr, std::monostate>;
  struct State {
    OnItem onItem;
    OnError onError;
    OnEnd onEnd;
    std::function<void()> onCancel;
    std::deque<Event> buffered;
    bool listening = false;
    bool closed = false;
    bool cancelled = false;
  };

  void put(Event event) {
    auto state = state_;
    if (state->closed || state->cancelled) return;
    if (event.index() != 0) {
      state->closed = true;
      state->onCancel = {};
    }
    if (!state->listening) {
      state->buffered.push_back(std::move(event));
      return;
    }
    deliver(state, std::move(event));
  }

  static void deliver(const std::shared_ptr<State>& state, Event event) {
    if (auto* item = std::get_if<0>(&event)) {
      // A copy: the handler may cancel the stream, which drops the stored one.
      if (auto handler = state->onItem) handler(std::move(*item));
      return;
    }
    state->listening = false;
    if (auto* error = std::get_if<1>(&event)) {
      if (auto handler = std::exchange(state->onError, {})) handler(*error);
    } else if (auto handler = std::exchange(state->onEnd, {})) {
      handler();
    }
    state->onItem = {};
  }

  std::shared_ptr<State> state_;
};

// co_await firstOf(stream): the first item, or none when the stream ends without one; a failure
// of the stream is thrown. The stream is cancelled once the first item is in.
template <class T>
class FirstOf {
 public:
  explicit FirstOf(Stream<T> stream) : stream_(std::move(stream)) {}
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> waiting) {
    stream_.listen(
        [this, waiting](T item) {
          result_ = std::move(item);
          stream_.cancel();
          waiting.resume();
        },
        [this, waiting](std::exception_ptr error) {
          error_ = std::move(error);
          waiting.resume();
        },
        [waiting] { waiting.resume(); });
  }
  std::optional<T> await_resume() {
    if (error_) std::rethrow_exception(error_);
    return std::move(result_);
  }

 private:
  Stream<T> stream_;
  std::optional<T> result_;
  std::exception_ptr error_;
};

template <class T>
FirstOf<T> firstOf(Stream<T> stream) {
  return FirstOf<T>(std::move(stream));
}

}  // namespace orvel::native

#pragma once

// Blocking work of the room client and the devices, run on a worker thread while the app's event
// loop goes on; the result (or the failure, as it was thrown) comes back on the loop.

#include <qcoro/qcorotask.h>

#include <QCoreApplication>
#include <QThreadPool>
#include <coroutine>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace orvel::voice {

namespace detail {

template <class Box>
struct OffThreadState {
  std::optional<Box> value;
  std::exception_ptr failure;
};

template <class F, class Box>
struct OffThreadAwaiter {
  F work;
  std::shared_ptr<OffThreadState<Box>> state;

  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> waiting) {
    QThreadPool::globalInstance()->start([work = std::move(work), state = state, waiting]() mutable {
      try {
        if constexpr (std::is_same_v<Box, std::monostate>) {
          work();
          state->value.emplace();
        } else {
          state->value.emplace(work());
        }
      } catch (...) {
        state->failure = std::current_exception();
      }
      // Back on the loop's thread.
      QMetaObject::invokeMethod(
          QCoreApplication::instance(), [waiting] { waiting.resume(); }, Qt::QueuedConnection);
    });
  }
  void await_resume() const noexcept {}
};

}  // namespace detail

template <class F, class R = std::invoke_result_t<F>>
QCoro::Task<R> offThread(F work) {
  using Box = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
  auto state = std::make_shared<detail::OffThreadState<Box>>();
  detail::OffThreadAwaiter<F, Box> awaiter{std::move(work), state};
  co_await awaiter;
  if (state->failure) std::rethrow_exception(state->failure);
  if constexpr (!std::is_void_v<R>) co_return std::move(*state->value);
}

}  // namespace orvel::voice

#pragma once

// For tests of asynchronous code: one application object for the event loop, and running a
// task to its end with its exception passed on (QCoro's waitFor alone never returns from a task
// that throws).

#include <qcoro/qcorotask.h>

#include <QCoreApplication>
#include <exception>
#include <optional>

namespace orvel::testing {

inline QCoreApplication& app() {
  static int argc = 1;
  static char name[] = "orvel_tests";
  static char* argv[] = {name, nullptr};
  static QCoreApplication instance(argc, argv);
  return instance;
}

template <class T>
T run(QCoro::Task<T> task) {
  app();
  std::exception_ptr error;
  auto guarded = [](QCoro::Task<T> inner,
                    std::exception_ptr& failure) -> QCoro::Task<std::optional<T>> {
    try {
      co_return co_await std::move(inner);
    } catch (...) {
      failure = std::current_exception();
      co_return std::nullopt;
    }
  };
  auto result = QCoro::waitFor(guarded(std::move(task), error));
  if (error) std::rethrow_exception(error);
  return std::move(*result);
}

inline void run(QCoro::Task<> task) {
  app();
  std::exception_ptr error;
  auto guarded = [](QCoro::Task<> inner, std::exception_ptr& failure) -> QCoro::Task<> {
    try {
      co_await std::move(inner);
    } catch (...) {
      failure = std::current_exception();
    }
  };
  QCoro::waitFor(guarded(std::move(task), error));
  if (error) std::rethrow_exception(error);
}

}  // namespace orvel::testing

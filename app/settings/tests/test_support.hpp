#pragma once

// What the settings tests share: an application object for the event loop, running a task to
// its end, and a scratch folder.

#include <qcoro/qcorotask.h>
#include <stdlib.h>

#include <QCoreApplication>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace orvel::testing {

inline QCoreApplication& app() {
  static int argc = 1;
  static char name[] = "orvel_settings_tests";
  static char* argv[] = {name, nullptr};
  static QCoreApplication instance(argc, argv);
  return instance;
}

// Runs the event loop until the task is done and rethrows its exception (waitFor alone would
// never return from a task that throws).
template <class T>
inline T run(QCoro::Task<T> task) {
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

inline std::filesystem::path makeTempDir(const char* prefix) {
  std::string pattern = std::string("/tmp/") + prefix + "-XXXXXX";
  return std::filesystem::path(mkdtemp(pattern.data()));
}

inline std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

inline void writeFile(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

}  // namespace orvel::testing

#pragma once

// What the stream control tests share: the event loop with bounded real-time waits, the log
// records of a test, the fake helper program with a mode, and the file it records its input in.

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTemporaryDir>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/log/logging.hpp"
#include "app/platform/fake_clock.hpp"
#include "app/stream/helper_process.hpp"
#include "app/testing/log_tap.hpp"
#include "app/testing/run_task.hpp"

namespace orvel::stream::testing {

// The tests' one application object: an existing one (the stand-in's) or run_task's.
inline QCoreApplication& ensureApp() {
  if (auto* existing = QCoreApplication::instance()) return *existing;
  return orvel::testing::app();
}

inline bool waitFor(const std::function<bool()>& done, int ms = 10000) {
  ensureApp();
  QElapsedTimer elapsed;
  elapsed.start();
  while (!done()) {
    if (elapsed.elapsed() >= ms) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 5);
  }
  return true;
}

// Real time passes for the helper processes while the fake clock stands still.
inline void settle(int ms) {
  QElapsedTimer elapsed;
  elapsed.start();
  waitFor([&] { return elapsed.elapsed() >= ms; }, ms + 1000);
}

using LogTap = orvel::testing::LogTap;

// The fake helper in one mode, recording its input in a file of its own.
class FakeHelper {
 public:
  explicit FakeHelper(std::string mode, std::map<std::string, std::string> extra = {})
      : mode_(std::move(mode)) {
    // The helper's pipes are watched by the event loop: it must exist before the first start.
    ensureApp();
    record_ = std::filesystem::path(dir_.path().toStdString()) / "input.txt";
    env_ = std::move(extra);
    env_["ORVEL_FAKE_HELPER"] = mode_;
    env_["ORVEL_FAKE_HELPER_RECORD"] = record_.string();
  }

  // Every helper a test started has ended before the next test: none is left to leak.
  ~FakeHelper() {
    waitFor([] { return runningHelpers() == 0; }, 5000);
  }

  std::shared_ptr<ProcessHelperLauncher> launcher(platform::Clock& clock) const {
    return std::make_shared<ProcessHelperLauncher>(exe(), clock, env_);
  }
  static std::filesystem::path exe() { return ORVEL_FAKE_STREAM_HELPER; }

  // The lines the helpers of this launcher read so far, in order.
  std::vector<std::string> input() const {
    std::vector<std::string> lines;
    std::ifstream in(record_);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  bool received(const std::string& part) const {
    for (const auto& line : input())
      if (line.find(part) != std::string::npos) return true;
    return false;
  }
  const std::map<std::string, std::string>& env() const { return env_; }

 private:
  std::string mode_;
  QTemporaryDir dir_;
  std::filesystem::path record_;
  std::map<std::string, std::string> env_;
};

}  // namespace orvel::stream::testing

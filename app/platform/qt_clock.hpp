#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <unordered_map>

#include "app/platform/clock.hpp"

namespace orvel::platform {

// The real clock: Qt's precise timers on the thread that owns it (the app's main thread).
class QtClock final : public QObject, public Clock {
 public:
  explicit QtClock(QObject* parent = nullptr);
  ~QtClock() override;

  Millis now() const override;
  Timer start(Millis delay, std::function<void()> fire) override;
  Timer startRepeating(Millis interval, std::function<void()> fire) override;

 protected:
  void timerEvent(QTimerEvent* event) override;

 private:
  struct Running {
    std::shared_ptr<detail::TimerSlot> slot;
    bool repeating;
  };

  Timer schedule(Millis delay, bool repeating, std::function<void()> fire);

  QElapsedTimer elapsed_;
  std::unordered_map<int, Running> running_;
};

}  // namespace orvel::platform

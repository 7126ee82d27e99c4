/*
 * Runs timers on Qt's event loop. schedule() ties a Qt timer id to a slot in running_,
 * timerEvent() finds the slot by that id and fires it, and cancelling the Timer calls the stop
 * hook, which releases both.
 */
#include "app/platform/qt_clock.hpp"

#include <QTimerEvent>
#include <algorithm>

namespace orvel::platform {

QtClock::QtClock(QObject* parent) : QObject(parent) { elapsed_.start(); }

QtClock::~QtClock() {
  // Timers that outlive the clock must not reach back into it.
  for (auto& [id, running] : running_) running.slot->stop = nullptr;
}

Millis QtClock::now() const { return Millis(elapsed_.elapsed()); }

Timer QtClock::start(Millis delay, std::function<void()> fire) {
  return schedule(std::max(delay, Millis::zero()), false, std::move(fire));
}

Timer QtClock::startRepeating(Millis interval, std::function<void()> fire) {
  return schedule(std::max(interval, Millis(1)), true, std::move(fire));
}

Timer QtClock::schedule(Millis delay, bool repeating, std::function<void()> fire) {
  auto slot = std::make_shared<detail::TimerSlot>();
  slot->fire = std::move(fire);
  const int id = startTimer(delay, Qt::PreciseTimer);
  running_.emplace(id, Running{slot, repeating});
  // Set after startTimer() because the hook needs the id.
  slot->stop = [this, id] {
    killTimer(id);
    running_.erase(id);
  };
  return Timer(std::move(slot));
}

void QtClock::timerEvent(QTimerEvent* event) {
  const auto it = running_.find(event->timerId());
  if (it == running_.end()) return;
  auto slot = it->second.slot;  // kept alive while its callback runs
  // Qt timers repeat until killed, so a one-shot is retired here, before its callback, which may
  // itself start timers and change running_. With `active` false, a later cancel() does nothing.
  if (!it->second.repeating) {
    killTimer(it->first);
    running_.erase(it);
    slot->active = false;
    slot->stop = nullptr;
  }
  slot->fire();
}

}  // namespace orvel::platform

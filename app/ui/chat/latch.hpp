#pragma once

// A one-time event a coroutine can wait for, set once from anywhere on the event loop. Unlike
// waiting on a signal of a view, it cannot be left hanging when the view goes away first.

#include <qcoro/qcorotask.h>

#include <QObject>

namespace orvel::ui::chat {

class Latch : public QObject {
  Q_OBJECT

 public:
  bool done() const { return done_; }
  void open();
  QCoro::Task<> wait();

 signals:
  void opened();

 private:
  bool done_ = false;
};

}  // namespace orvel::ui::chat

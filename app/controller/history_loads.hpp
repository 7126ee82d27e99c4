#pragma once

// The history fetches in flight across the whole app, one per (channel, older page or newest).
// Every pane that asks for the same page waits on the same fetch.

#include <qcoro/qcorotask.h>

#include <QObject>
#include <cstdint>
#include <map>
#include <memory>
#include <utility>

namespace orvel::controller {

class HistoryLoad : public QObject {
  Q_OBJECT

 public:
  bool done() const { return done_; }
  bool ok() const { return ok_; }
  // Once; later calls are ignored.
  void finish(bool ok);
  // The fetch's outcome, waiting for it when it is still running.
  QCoro::Task<bool> wait();

 signals:
  void finished(bool ok);

 private:
  bool done_ = false;
  bool ok_ = false;
};

// Keyed by (channel id, older page).
using HistoryLoads = std::map<std::pair<std::int64_t, bool>, std::shared_ptr<HistoryLoad>>;

}  // namespace orvel::controller

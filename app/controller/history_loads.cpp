/*
 * Records a fetch's outcome before signalling it, so that late callers of wait return at once
 * without suspending.
 */
#include "app/controller/history_loads.hpp"

#include <qcoro/qcorosignal.h>

namespace orvel::controller {

void HistoryLoad::finish(bool ok) {
  if (done_) return;
  done_ = true;
  ok_ = ok;
  emit finished(ok);
}

QCoro::Task<bool> HistoryLoad::wait() {
  if (!done_) co_await qCoro(this, &HistoryLoad::finished);
  co_return ok_;
}

}  // namespace orvel::controller

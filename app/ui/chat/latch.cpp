/*
 * Lets coroutines wait for one event; the flag is set before the signal, so a late waiter never
 * suspends.
 */
#include "app/ui/chat/latch.hpp"

#include <qcoro/qcorosignal.h>

namespace orvel::ui::chat {

void Latch::open() {
  if (done_) return;
  done_ = true;
  emit opened();
}

QCoro::Task<> Latch::wait() {
  if (!done_) co_await qCoro(this, &Latch::opened);
}

}  // namespace orvel::ui::chat

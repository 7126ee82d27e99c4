/*
 * Turns the signals of one reply into waits for coroutines. head, data and end differ only in
 * their condition, which is tested before suspending and again on each connected signal. Whichever
 * comes first, a signal that meets the condition or the timer, resumes the coroutine.
 */
#include "app/update/reply_watch.hpp"

namespace orvel::update {

void ReplyWatch::Wait::suspend(std::coroutine_handle<> waiting) {
  waiting_ = waiting;
  QNetworkReply* reply = &watch_.reply_;
  const auto check = [this] {
    if (ready_()) wake(false);
  };
  head_ = QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, check);
  data_ = QObject::connect(reply, &QIODevice::readyRead, reply, check);
  end_ = QObject::connect(reply, &QNetworkReply::finished, reply, check);
  timer_ = watch_.clock_.start(limit_, [this] { wake(true); });
}

void ReplyWatch::Wait::stop() {
  QObject::disconnect(head_);
  QObject::disconnect(data_);
  QObject::disconnect(end_);
  timer_.cancel();
}

// waiting_ is cleared before resuming, so a second wake does nothing. Resuming comes last because
// the coroutine may destroy this Wait as it runs on.
void ReplyWatch::Wait::wake(bool timedOut) {
  if (!waiting_) return;
  timedOut_ = timedOut;
  stop();
  std::exchange(waiting_, nullptr).resume();
}

ReplyWatch::Wait ReplyWatch::head(platform::Millis limit) {
  return Wait(*this, limit, [this] { return hasHead() || reply_.isFinished(); });
}

ReplyWatch::Wait ReplyWatch::data(platform::Millis limit) {
  return Wait(*this, limit, [this] { return reply_.bytesAvailable() > 0 || reply_.isFinished(); });
}

ReplyWatch::Wait ReplyWatch::end(platform::Millis limit) {
  return Wait(*this, limit, [this] { return reply_.isFinished(); });
}

bool ReplyWatch::hasHead() const {
  return reply_.attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid();
}

int ReplyWatch::status() const {
  return reply_.attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
}

}  // namespace orvel::update

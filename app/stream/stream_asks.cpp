/*
 * Sends requests one at a time and matches replies to the one outstanding. ask() appends to
 * queue_, next() moves the front into inFlight_, sends it and starts its timer, and answered(),
 * refused() or expire() empties that slot before calling next() again. Refusals and expiries also
 * leave an entry in ended_, which lateAnswer() consults when a token comes after its ask is gone.
 * The callbacks may call back into this object, so the slot is settled before they run.
 */
#include "app/stream/stream_asks.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include "app/log/logging.hpp"

namespace orvel::stream {

namespace {

const log::Logger& asksLog() {
  static const log::Logger log("stream.asks");
  return log;
}

template <std::size_t N>
bool among(const std::array<std::string_view, N>& codes, const std::string& code) {
  return std::find(codes.begin(), codes.end(), code) != codes.end();
}

}  // namespace

bool StreamAsks::refusesStart(const std::string& code) {
  static constexpr std::array<std::string_view, 4> codes{"already_live", "not_in_voice",
                                                         "wrong_backend", "empty_title"};
  return among(codes, code);
}

bool StreamAsks::refusesWatch(const std::string& code) {
  static constexpr std::array<std::string_view, 5> codes{
      "not_live", "peer_not_in_channel", "not_in_voice", "wrong_backend", "bad_target"};
  return among(codes, code);
}

std::optional<std::int64_t> StreamAsks::inFlightKey() const {
  if (!inFlight_) return std::nullopt;
  return inFlight_->key;
}

void StreamAsks::ask(std::int64_t key, proto::ClientMsg message) {
  if (closed_) return;
  // The serial tells apart two asks with the same key, so a timer or a re-entrant send can
  // recognise its own ask.
  queue_.push_back(Ask{.key = key, .message = std::move(message), .serial = ++serial_});
  next();
}

bool StreamAsks::cancel(std::int64_t key, std::optional<proto::ClientMsg> undo) {
  const auto queued =
      std::find_if(queue_.begin(), queue_.end(), [key](const Ask& a) { return a.key == key; });
  // With one ask for a key in flight and another waiting, the waiting one is dropped and the first
  // stays wanted.
  if (queued != queue_.end()) {
    queue_.erase(queued);
    return false;
  }
  // A given-up ask keeps its slot, since its reply may still come and would otherwise be matched
  // to the next ask.
  if (inFlight_ && inFlight_->key == key && !inFlight_->givenUp) {
    inFlight_->givenUp = true;
    inFlight_->undo = std::move(undo);
    return false;
  }
  return true;
}

bool StreamAsks::answered(std::int64_t streamer) {
  if (!inFlight_ || inFlight_->key != streamer) return false;
  const Ask ask = std::move(*inFlight_);
  retire();
  if (ask.givenUp && ask.undo) send_(*ask.undo);
  next();
  return !ask.givenUp;
}

std::optional<std::int64_t> StreamAsks::refused(const std::string& code) {
  if (!inFlight_) return std::nullopt;
  const bool start = std::holds_alternative<proto::ClientStreamStart>(inFlight_->message);
  // not_in_voice fits both kinds, but empty_title with a watch in flight matches nothing and
  // leaves that ask waiting.
  if (!(start ? refusesStart(code) : refusesWatch(code))) return std::nullopt;
  const Ask ask = std::move(*inFlight_);
  retire();
  // The code may have been meant for another request, and the token still come.
  ended(ask.key, false);
  next();
  if (ask.givenUp) return std::nullopt;
  return ask.key;
}

void StreamAsks::ended(std::int64_t key, bool takenBack) {
  ended_.push_back({.key = key, .at = clock_.now(), .takenBack = takenBack});
}

StreamAsks::Late StreamAsks::lateAnswer(std::int64_t key) {
  constexpr platform::Millis kLateAnswer{60000};
  // Entries are added as asks end, so the oldest is in front: one aged 60000 ms stays, one aged
  // 60001 ms goes.
  const platform::Millis now = clock_.now();
  while (!ended_.empty() && now - ended_.front().at > kLateAnswer) ended_.pop_front();
  const auto at = std::find_if(ended_.begin(), ended_.end(),
                               [key](const Ended& e) { return e.key == key; });
  if (at == ended_.end()) return Late::none;
  const bool takenBack = at->takenBack;
  ended_.erase(at);
  return takenBack ? Late::takenBack : Late::open;
}

void StreamAsks::reconnected() {
  // expire() also sends the next queued ask, and the clearing below drops the entry that expire()
  // has just added.
  if (inFlight_) expire();
  // Answers to what went out on the old socket never come.
  ended_.clear();
}

void StreamAsks::close() {
  closed_ = true;
  timer_.cancel();
  inFlight_.reset();
  queue_.clear();
  ended_.clear();
}

void StreamAsks::next() {
  if (closed_ || inFlight_ || queue_.empty()) return;
  inFlight_ = std::move(queue_.front());
  queue_.pop_front();
  const std::uint64_t serial = inFlight_->serial;
  send_(inFlight_->message);
  // The send may have led to a close or an answer already.
  if (!inFlight_ || inFlight_->serial != serial) return;
  // retire() cancels this timer; the serial check also keeps it from expiring a later ask with the
  // same key.
  timer_ = clock_.start(kAnswerLimit, [this, serial] {
    if (inFlight_ && inFlight_->serial == serial) expire();
  });
}

void StreamAsks::expire() {
  const Ask ask = std::move(*inFlight_);
  asksLog().warning(std::string("stream ask unanswered") + (ask.givenUp ? " (given up)" : "") +
                    "; next one goes out");
  retire();
  // Either way what the server may still do for it is taken back: by the undo, or by the asker,
  // which ends its stream or watch on expiry.
  ended(ask.key, true);
  if (ask.givenUp) {
    if (ask.undo) send_(*ask.undo);
  } else if (expired_) {
    expired_(ask.key);
  }
  next();
}

void StreamAsks::retire() {
  timer_.cancel();
  inFlight_.reset();
}

}  // namespace orvel::stream

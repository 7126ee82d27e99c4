/*
 * Plays the part of a helper process for one live stream, while the publisher behind a stream
 * channel does the work. Commands enter as text lines through `send`; a start line first goes
 * through consent and the publisher's start, and is forwarded only after both succeed. Lines from
 * the service and lines made here meet in `append`, which passes them to the listener or queues
 * them until `listen` is called. The ways to an end meet in `shut`, which acts once. A live must
 * be owned by a `shared_ptr` and opened before use, since its callbacks and coroutines take
 * references from itself.
 */
#include "app/stream/in_app_live.hpp"

#include "app/log/logging.hpp"
#include "proto/helper_lines.hpp"
#include "proto/json_text.hpp"
#include "proto/wire_union.hpp"

namespace orvel::stream {

namespace {

const log::Logger& liveLog() {
  static const log::Logger log("stream.in_app_live");
  return log;
}

std::string stopLine() {
  return proto::dumpJson(proto::writeFrame(proto::ToLiveStop{}));
}

// A line that can't be parsed counts as no end, so it still reaches the listener and the live
// stays open.
bool isEndLine(const std::string& line) {
  try {
    const auto message = proto::readUnion<proto::FromLive>(proto::parseJson(line));
    const auto* state = std::get_if<proto::FromLiveState>(&message);
    return state && state->state == proto::LiveState::ended;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

RemoteLive::RemoteLive(std::shared_ptr<platform::StreamChannel> channel, platform::Clock& clock)
    : channel_(std::move(channel)), clock_(clock) {}

// Writes this live into the slot shared by the launcher's lives, which is how `shut` can later
// tell whether it is still the newest. The handlers hold a weak reference, so the channel does not
// keep the live alive.
void RemoteLive::open(std::shared_ptr<std::weak_ptr<RemoteLive>> current) {
  current_ = std::move(current);
  *current_ = weak_from_this();
  std::weak_ptr<RemoteLive> weak = weak_from_this();
  channel_->setHandler({.line =
                            [weak](const std::string& line) {
                              if (auto self = weak.lock()) self->fromService(line);
                            },
                        .gone =
                            [weak] {
                              if (auto self = weak.lock()) self->end("lost");
                            }});
}

void RemoteLive::listen(LineListener listener) {
  listener_ = std::move(listener);
  // A listener callback may drop the last outside reference, so the live holds itself until the
  // loop and `done` are over.
  auto keep = shared_from_this();
  // The flags are read again each round because a callback may call `cancelLines`.
  while (!lines_.empty() && listener_ && !cancelled_) {
    // The line leaves the queue before the callback runs, so a nested call can't deliver it twice.
    const std::string line = std::move(lines_.front());
    lines_.pop_front();
    if (listener_->line) listener_->line(line);
  }
  // A live that closed before anyone listened reports `done` here, after its queued lines;
  // otherwise `shut` does it.
  if (closed_ && listener_ && !cancelled_ && listener_->done) listener_->done();
}

// Silences lines and `done` for good; exit waiters still run.
void RemoteLive::cancelLines() {
  cancelled_ = true;
  lines_.clear();
}

void RemoteLive::whenExited(std::function<void(int code)> exited) {
  if (exitCode_) {
    exited(*exitCode_);
    return;
  }
  exitWaiters_.push_back(std::move(exited));
}

// Parsing only picks the route: what travels on is the caller's own text, not a rewritten message.
void RemoteLive::send(const std::string& line) {
  proto::ToLive message;
  try {
    message = proto::readUnion<proto::ToLive>(proto::parseJson(line));
  } catch (const std::exception& error) {
    liveLog().warning("live line not understood: " + log::errorTypeName(error));
    return;
  }
  if (closed_) return;
  if (std::holds_alternative<proto::ToLiveStart>(message)) {
    if (starting_ || up_) return;  // one stream per live
    // The lambda captures nothing: its parameters live in the coroutine frame, so the live and the
    // text last across every suspension.
    [](std::shared_ptr<RemoteLive> self, std::string text) -> QCoro::Task<> {
      co_await self->startSequence(std::move(text));
    }(shared_from_this(), line);
    return;
  }
  if (std::holds_alternative<proto::ToLiveStop>(message)) {
    // Three cases: a running publisher gets the stop line, a start under way finds the flag in
    // `negotiate`, and a live that never started ends at once without a reason.
    stopAsked_ = true;
    if (up_)
      forward(line);
    else if (!starting_)
      end(std::nullopt);
    return;
  }
  // Changes before the publisher runs are not queued: the start line carries the settings.
  if (up_) forward(line);
}

// Once this returns, the live is either up or closed, so clearing `starting_` does not let a
// second start line through.
QCoro::Task<> RemoteLive::startSequence(std::string line) {
  auto keep = shared_from_this();
  starting_ = true;
  append(proto::dumpJson(
      proto::writeFrame(proto::FromLiveState{.state = proto::LiveState::starting})));
  try {
    co_await negotiate(line);
  } catch (const std::exception& error) {
    liveLog().warning("go live failed: " + log::errorTypeName(error));
    // Does nothing if the live closed before the exception arrived.
    end("failed");
  }
  starting_ = false;
}

// `line` refers to the string in `startSequence`'s frame, which outlives this coroutine. `closed_`
// is read again after each wait, because the service or `close` may have ended the live meanwhile.
QCoro::Task<> RemoteLive::negotiate(std::string& line) {
  const bool allowed = co_await channel_->consent();
  liveLog().info(std::string("screen capture ") + (allowed ? "allowed" : "refused"));
  if (closed_) co_return;
  if (!allowed) {
    end("refused");
    co_return;
  }
  // A stop given during the consent question ends the live before any publisher is started.
  if (stopAsked_) {
    end(std::nullopt);
    co_return;
  }
  const bool started = co_await channel_->start();
  liveLog().info(std::string("stream process ") + (started ? "up" : "failed"));
  if (closed_) co_return;
  if (!started) {
    // Must precede the end: the live controller keeps this sentence when a plain "failed" follows
    // it.
    append(proto::dumpJson(
        proto::writeFrame(proto::FromLiveError{.message = "The stream did not start."})));
    end("failed");
    co_return;
  }
  up_ = true;
  // A stop that came while the publisher was starting takes the place of the start line, so no
  // stream begins.
  forward(stopAsked_ ? stopLine() : line);
}

void RemoteLive::forward(const std::string& line) {
  channel_->line(line);
}

// The ended line has to be appended before `shut`, because `append` drops everything once
// `closed_` is set.
void RemoteLive::end(std::optional<std::string> reason) {
  if (closed_) return;
  append(proto::dumpJson(proto::writeFrame(
      proto::FromLiveState{.state = proto::LiveState::ended, .reason = std::move(reason)})));
  shut();
}

void RemoteLive::append(std::string line) {
  if (closed_ || cancelled_) return;
  if (listener_) {
    auto keep = shared_from_this();
    if (listener_->line) listener_->line(line);
    return;
  }
  lines_.push_back(std::move(line));
}

void RemoteLive::fromService(const std::string& line) {
  if (closed_) return;
  // Passed on before the check, so the listener gets the ended line ahead of `done`.
  append(line);
  if (isEndLine(line)) shut();
}

void RemoteLive::shut() {
  if (closed_) return;
  // Set before any callback runs, so a nested `shut` or `end` returns at once.
  closed_ = true;
  auto keep = shared_from_this();
  // Runs on its own with its own reference to the channel; nobody waits for it, and a failure is
  // only logged.
  [](std::shared_ptr<platform::StreamChannel> channel) -> QCoro::Task<> {
    try {
      co_await channel->stop();
    } catch (const std::exception& error) {
      liveLog().fine("stream stop: " + log::errorTypeName(error));
    }
  }(channel_);
  // A later live may have taken the service's calls already.
  if (current_ && current_->lock().get() == this) {
    channel_->setHandler({});
    current_->reset();
  }
  if (listener_ && !cancelled_ && listener_->done) listener_->done();
  if (!exitCode_) {
    exitCode_ = 0;
    // The list is emptied before the calls. A waiter that registers another one finds the exit
    // code set and has it called directly.
    for (auto& waiter : std::exchange(exitWaiters_, {})) waiter(0);
  }
  if (stopWait_) stopWait_->complete();
  shutDone_.complete();
}

// The first caller does the work; later callers wait until `shut` has finished.
QCoro::Task<> RemoteLive::close() {
  auto keep = shared_from_this();
  if (closeAsked_) {
    co_await shutDone_.wait();
    co_return;
  }
  closeAsked_ = true;
  if (up_ && !closed_) {
    forward(stopLine());
    stopWait_.emplace();
    Completion waited = *stopWait_;
    // The wait ends with whichever comes first, `shut` after the publisher's end line or this
    // timer after 5000 ms.
    platform::Timer limit = clock_.start(kStopWait, [waited]() mutable { waited.complete(); });
    co_await waited.wait();
  }
  // Without effect if the end line already closed the live. After a timeout the listener gets
  // `done` but no ended line.
  shut();
}

// Nothing is published yet: the new live takes over the service's calls and waits for a start
// line.
QCoro::Task<std::shared_ptr<HelperProcess>> InAppLiveLauncher::start(std::vector<std::string>) {
  auto live = std::make_shared<RemoteLive>(channel_, clock_);
  live->open(current_);
  co_return live;
}

QCoro::Task<std::optional<std::string>> InAppLiveLauncher::runOnce(std::vector<std::string> args) {
  if (args.empty()) co_return std::nullopt;
  if (args.front() == "probe") {
    const proto::Probe probe{.encoders = {proto::VideoCodec::h264},
                             .decoders = {proto::VideoCodec::h264}};
    proto::Json json = proto::writeValue(probe);
    json.erase("x264");  // no x264 here: the key is absent
    co_return proto::dumpJson(json);
  }
  if (args.front() == "sources") {
    // The live controller sends the chosen entry's id back as the source of its start line.
    const proto::SourceList list{.sources = {{.id = "screen",
                                              .kind = proto::SourceKind::monitor,
                                              .title = "Headset screen",
                                              .width = 1920,
                                              .height = 1080,
                                              .detected = true}}};
    co_return proto::dumpJson(proto::writeValue(list));
  }
  co_return std::nullopt;
}

}  // namespace orvel::stream

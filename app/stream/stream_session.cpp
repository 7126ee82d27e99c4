/*
 * Connects the user's own stream and the watches of others to the server, the voice call and the
 * settings. The constructor builds one ask queue and hands it to both controllers; a key equal to
 * the user's own id belongs to live_, any other to watch_. Server frames enter through onServer(),
 * which settles tokens and errors with the queue and passes other frames to both controllers.
 * callChanged() compares the call with the last state seen and ends the stream and watches when
 * the channel is left. After close() server frames, call changes and expiries are ignored.
 */
#include "app/stream/stream_session.hpp"

#include <chrono>
#include <cmath>

#include "app/log/logging.hpp"
#include "app/stream/completion.hpp"

namespace orvel::stream {

namespace {

const log::Logger& streamLog() {
  static const log::Logger log("stream");
  return log;
}

bool inVoice(voice::CallPhase phase) {
  // Resuming counts as in voice, so going from connected to resuming in the same channel is no
  // change for callChanged().
  return phase == voice::CallPhase::connected || phase == voice::CallPhase::resuming;
}

bool volumeDiffers(double a, double b) {
  return std::isnan(a) || std::isnan(b) || a != b;
}

}  // namespace

StreamSession::StreamSession(Deps deps, platform::Clock& clock)
    : deps_(std::move(deps)), clock_(clock) {
  // The defaults must be in place before the controllers copy these functions below. playCue and
  // probeRetry get none and are tested before each call instead.
  if (!deps_.call) deps_.call = [] { return CallView{}; };
  if (!deps_.livekitUrl) deps_.livekitUrl = [] { return std::optional<std::string>(); };
  if (!deps_.probe) deps_.probe = [] { return std::optional<proto::Probe>(); };
  if (!deps_.writeSettings) deps_.writeSettings = [](settings::AppSettings) {};
  if (!deps_.send) deps_.send = [](const proto::ClientMsg&) {};
  if (!deps_.settings) deps_.settings = [] { return settings::AppSettings{}; };
  if (!deps_.decoders)
    deps_.decoders = [] { return std::optional<std::vector<proto::VideoCodec>>(); };
  if (!deps_.world) deps_.world = [] { return state::emptyWorld(); };
  if (!deps_.wallNow) {
    deps_.wallNow = [] {
      return std::chrono::duration_cast<std::chrono::microseconds>(
                 std::chrono::system_clock::now().time_since_epoch())
          .count();
    };
  }
  // Both controllers share one queue because a token names just the streamer: a start and a watch
  // must not be in flight together.
  asks_ = std::make_shared<StreamAsks>(
      clock_, [this](const proto::ClientMsg& message) { deps_.send(message); },
      [this](std::int64_t key) { expired(key); });

  LiveController::Deps live;
  live.appPid = deps_.appPid;
  live.asks = asks_;
  live.inApp = deps_.inAppLive;
  live.inCall = [this] { return inVoice(deps_.call().phase); };
  live.launcher = deps_.launcher;
  live.livekitUrl = deps_.livekitUrl;
  live.probe = deps_.probe;
  live.writeSettings = deps_.writeSettings;
  live.send = deps_.send;
  live.settings = deps_.settings;
  live.world = deps_.world;
  live_ = std::make_shared<LiveController>(std::move(live), clock_);

  WatchController::Deps watch;
  watch.asks = asks_;
  watch.decoders = deps_.decoders;
  watch.livekitUrl = deps_.livekitUrl;
  watch.maxOpen = deps_.maxOpen;
  watch.myVoiceChannel = [this]() -> std::optional<std::int64_t> {
    const CallView call = deps_.call();
    if (!inVoice(call.phase)) return std::nullopt;
    return call.channel;
  };
  watch.opener = deps_.opener;
  watch.sendReport = deps_.sendWatchReport;
  watch.writeSettings = deps_.writeSettings;
  watch.send = deps_.send;
  watch.settings = deps_.settings;
  watch.world = deps_.world;
  watch.wallNow = deps_.wallNow;
  watch_ = std::make_shared<WatchController>(std::move(watch), clock_);

  // Seeds the comparison in callChanged(), so a session built during a call does not take that
  // call for a new join.
  const CallView call = deps_.call();
  lastChannel_ = call.channel;
  inVoice_ = inVoice(call.phase);
}

StreamSession::~StreamSession() {
  // The controllers share the queue, so it may outlive this object; closing it cancels the timer
  // and drops the asks whose callbacks use this session.
  asks_->close();
}

std::optional<std::int64_t> StreamSession::me() const {
  const auto world = deps_.world();
  if (!world || !world->me) return std::nullopt;
  return world->me->id;
}

void StreamSession::onServer(const proto::ServerMsg& frame) {
  if (closed_) return;
  ++framesSeen_;
  const auto id = me();
  if (const auto* state = std::get_if<proto::ServerStreamState>(&frame)) {
    // The cue is for a stream of somebody else in my own channel. While my id is unknown, every
    // streamer counts as somebody else.
    if (state->live && state->channelId && (!id || state->user != *id)) {
      const CallView call = deps_.call();
      if (call.phase == voice::CallPhase::connected && call.channel == state->channelId &&
          deps_.playCue)
        deps_.playCue(sound::Cue::friendLive);
    }
  }
  // The old ask is expired before the controllers get the ready frame, which still reaches both of
  // them below.
  if (std::holds_alternative<proto::ServerReady>(frame)) asks_->reconnected();
  if (const auto* token = std::get_if<proto::ServerStreamToken>(&frame)) {
    onToken(*token);
    return;
  }
  if (const auto* error = std::get_if<proto::ServerError>(&frame)) {
    const auto key = asks_->refused(error->code);
    // No key means the code fits no ask in flight or its ask was given up, and neither controller
    // hears of it.
    if (!key) return;
    if (id && *key == *id)
      live_->onRefused(error->code);
    else
      watch_->onRefused(*key, error->code);
    return;
  }
  live_->onServer(frame);
  watch_->onServer(frame);
}

// A token names its streamer and, through whether that is me, its kind; the server answers
// asks in order but names none. So the ask in flight takes any token of its own identity (an
// earlier ask's works as well), and a token that no ask takes is taken back only when nobody
// wants what it opened.
void StreamSession::onToken(const proto::ServerStreamToken& token) {
  const auto id = me();
  const auto flightKey = asks_->inFlightKey();
  if (flightKey == token.streamer) {
    // A given-up ask sends its undo instead.
    if (!asks_->answered(token.streamer)) return;
    if (id && token.streamer == *id)
      live_->onToken(token);
    else
      watch_->onToken(token);
    return;
  }
  // This uses up the entry, so a second token for the same streamer is judged by what is left.
  const auto late = asks_->lateAnswer(token.streamer);
  if (late == StreamAsks::Late::takenBack) {
    streamLog().fine("stream token ignored: its ask was already taken back");
    return;
  }
  // Taking the token back here would end a stream or watch that is still in use.
  if (holds(token.streamer)) {
    streamLog().fine("stream token ignored: its stream is still wanted");
    return;
  }
  // Without an ask that could have opened it, nothing of ours is open there to take back.
  if (late == StreamAsks::Late::none && flightKey) {
    streamLog().fine("stream token ignored: not the ask in flight");
    return;
  }
  // Two cases get here: an ask counted as refused whose token came after all, or a token with no
  // recorded ask while nothing is in flight.
  takeBack(token);
}

bool StreamSession::holds(std::int64_t streamer) const {
  const auto id = me();
  if (id && streamer == *id) return live_->phase() != LivePhase::idle;
  return watch_->phaseOf(streamer).has_value();
}

void StreamSession::takeBack(const proto::ServerStreamToken& token) {
  const auto id = me();
  // Without my id a stop for my own stream cannot be told from a leave for another's.
  if (!id) {
    streamLog().warning("stream token that no ask wants and no user: ignored");
    return;
  }
  if (token.streamer == *id) {
    streamLog().warning("stream token that no ask wants: ending the stream it opened");
    deps_.send(proto::ClientStreamStop{});
  } else {
    streamLog().warning("stream token that no ask wants: leaving the stream of u" +
                        std::to_string(token.streamer));
    deps_.send(proto::ClientStreamLeave{.streamer = token.streamer});
  }
}

void StreamSession::callChanged() {
  if (closed_) return;
  const CallView call = deps_.call();
  // An idle call counts as having no channel, whatever its view still carries.
  const std::optional<std::int64_t> channel =
      call.phase == voice::CallPhase::idle ? std::nullopt : call.channel;
  const bool nowInVoice = inVoice(call.phase);
  // Moving from channel 7 to 9 counts as leaving, as does 7 to none; none to 7 does not.
  const bool left = lastChannel_ && channel != lastChannel_;
  const bool changed = channel != lastChannel_ || nowInVoice != inVoice_;
  const bool joined = nowInVoice && !inVoice_;
  // Stored before the callbacks below, so a nested callChanged() compares with the new state and
  // does not end things twice.
  lastChannel_ = channel;
  inVoice_ = nowInVoice;
  if (joined && deps_.probeRetry) deps_.probeRetry();
  if (left) {
    streamLog().info("left the voice channel: ending my stream and watches");
    live_->voiceEnded();
    watch_->closeAll();
  }
  // Also fires when just the voice state changed, since inCall and myVoiceChannel depend on it.
  if (changed) {
    emit live_->changed();
    emit watch_->changed();
  }
}

void StreamSession::expired(std::int64_t key) {
  if (closed_) return;
  const auto id = me();
  if (id && key == *id)
    live_->onAskExpired();
  else
    watch_->onAskExpired(key);
}

void StreamSession::updateSettings(const settings::StreamSettings& next) {
  const settings::AppSettings current = deps_.settings();
  // Copied before the write, so the comparisons below see the values from before this update.
  const settings::StreamSettings old = current.streaming;
  settings::AppSettings::With with;
  with.streaming = next;
  deps_.writeSettings(current.copyWith(with));
  // The settings are saved even after close(); just the controllers are left alone.
  if (closed_) return;
  if (!(next.quality() == old.quality())) live_->setQuality(next.quality());
  if (next.gameAudio != old.gameAudio) live_->setGameAudio(next.gameAudio);
  if (next.showStats != old.showStats || volumeDiffers(next.watchVolume, old.watchVolume))
    watch_->prefsChanged();
}

void StreamSession::probeChanged() {
  // The controllers fetch the probe themselves through their dependency, so a signal without data
  // is enough.
  if (closed_) return;
  emit live_->changed();
  emit watch_->changed();
}

QCoro::Task<> StreamSession::close() {
  if (closed_) co_return;
  closed_ = true;
  // Closed before the controllers shut down, so no queued ask goes out during the shutdown and no
  // expiry fires.
  asks_->close();
  struct Waiting {
    int open = 2;
    Completion done;
  };
  auto waiting = std::make_shared<Waiting>();
  // The lambda captures nothing and takes its arguments by value, so each coroutine owns its
  // controller and the shared counter until it finishes.
  const auto finish = [](auto controller, std::shared_ptr<Waiting> w) -> QCoro::Task<> {
    co_await controller->shutdown();
    if (--w->open == 0) w->done.complete();
  };
  // Neither task is awaited here, so the two shutdowns can overlap; open falls from 2 to 0 in
  // whichever order they end, and the last one completes done.
  finish(live_, waiting);
  finish(watch_, waiting);
  co_await waiting->done.wait();
}

}  // namespace orvel::stream

/*
 * Drives the user's own stream from the go-live request back to idle. `goLive` asks the server,
 * the token it answers with starts a helper, and the link to that helper carries commands out and
 * state, error and statistics lines back. `generation_` is raised at each start and end, so
 * callbacks and starts belonging to an older stream recognise themselves and drop out. `stopSent_`
 * keeps the server from getting more than one stop per stream. Server frames keep track of who
 * watches with which decoders, and from that the codec is chosen again while the stream runs. The
 * controller must be owned by a `shared_ptr`.
 */
#include "app/stream/live_controller.hpp"

#include <algorithm>

#include "app/log/logging.hpp"
#include "app/stream/probe_loader.hpp"
#include "proto/json_text.hpp"

namespace orvel::stream {

namespace {

const log::Logger& liveLog() {
  static const log::Logger log("stream.live");
  return log;
}

std::string codecName(proto::VideoCodec codec) {
  return codec == proto::VideoCodec::av1 ? "av1" : codec == proto::VideoCodec::h264 ? "h264" : "?";
}

bool contains(const std::vector<std::int64_t>& ids, std::int64_t id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

}  // namespace

std::string_view livePhaseName(LivePhase phase) {
  switch (phase) {
    case LivePhase::idle:
      return "idle";
    case LivePhase::starting:
      return "starting";
    case LivePhase::live:
      return "live";
    case LivePhase::ending:
      return "ending";
  }
  return "idle";
}

// Turns the reason of an end into a sentence for the user. No value means a plain end that needs
// no notice; an unknown reason still gets a general sentence.
std::optional<std::string> endedWords(const std::optional<std::string>& reason) {
  if (!reason || *reason == "stop") return std::nullopt;
  if (*reason == "source_ended") return "The shared window or screen went away.";
  if (*reason == "disconnected") return "The stream lost its connection.";
  // The ends of a stream that the app runs itself: each a failure, none a plain end.
  if (*reason == "refused") return "Screen capture was not allowed, so the stream did not start.";
  if (*reason == "failed") return "The stream failed.";
  if (*reason == "lost") return "The stream stopped unexpectedly.";
  // A detail after this prefix is kept: "failed: no encoder" becomes "The stream failed: no
  // encoder".
  static constexpr std::string_view failed = "failed: ";
  if (reason->starts_with(failed)) return "The stream failed: " + reason->substr(failed.size());
  return "The stream ended.";
}

LiveController::LiveController(Deps deps, platform::Clock& clock)
    : deps_(std::move(deps)), clock_(clock) {}

LiveController::~LiveController() = default;

// An id here also proves that there is a world, which `viewers` and `watcherDecoders` rely on when
// they use it unchecked.
std::optional<std::int64_t> LiveController::me() const {
  const auto world = deps_.world();
  if (!world || !world->me) return std::nullopt;
  return world->me->id;
}

// False until the encoder probe has a result, so a stream can't be started before its codecs are
// known.
bool LiveController::available() const {
  if (shutDown_ || !deps_.launcher || !deps_.probe()) return false;
  const auto world = deps_.world();
  return deps_.inCall() && world && world->streamsSupported;
}

std::vector<std::int64_t> LiveController::viewers() const {
  const auto id = me();
  if (phase_ == LivePhase::idle || !id) return {};
  const auto world = deps_.world();
  if (const auto* stream = world->streams.find(*id)) return stream->viewers;
  return {};
}

bool LiveController::x264Available() const {
  const auto probe = deps_.probe();
  return probe && probe->x264;
}

// Does not notify: callers do so themselves once the rest of the state fits the new phase.
void LiveController::setPhase(LivePhase phase) {
  if (phase == phase_) return;
  liveLog().info("live phase " + std::string(livePhaseName(phase_)) + " -> " +
                 std::string(livePhaseName(phase)));
  phase_ = phase;
}

void LiveController::notify() {
  if (!shutDown_) emit changed();
}

template <class Kind>
void LiveController::sendLine(const Kind& line) {
  // Without a link the line is dropped. Settings changed before then are not lost, since the start
  // line is built from the stored values.
  if (link_) link_->send(line);
}

// --- views ---------------------------------------------------------------------------------------

QCoro::Task<std::vector<proto::SourceInfo>> LiveController::sources() {
  if (!deps_.launcher) co_return std::vector<proto::SourceInfo>{};
  // A copy of its own, so the launcher lasts until the answer is in.
  auto launcher = deps_.launcher;
  auto running = launcher->runOnce({"sources", "--app-pid", std::to_string(deps_.appPid)});
  const std::optional<std::string> line = co_await std::move(running);
  if (!line) co_return std::vector<proto::SourceInfo>{};
  try {
    const proto::Json object = proto::parseJson(*line);
    // Caught below like any other parse failure, so a malformed answer gives an empty list.
    if (!object.is_object()) proto::throwMismatch("an object", object);
    co_return proto::readValue<proto::SourceList>(object).sources;
  } catch (const std::exception& error) {
    liveLog().warning("source list not understood: " + log::errorTypeName(error));
  }
  co_return std::vector<proto::SourceInfo>{};
}

void LiveController::goLive(const proto::SourceInfo& source, const proto::StreamQuality& quality,
                            proto::StreamEncoder encoder, bool gameAudio) {
  const auto id = me();
  if (phase_ != LivePhase::idle || !available() || !id) return;
  // Anything still under way for the previous stream now carries an old number.
  ++generation_;
  source_ = source;
  quality_ = quality;
  gameAudio_ = gameAudio;
  encoder_ = encoder;
  // From here the server may hold a stream for us, so an end has to send a stop again.
  stopSent_ = false;
  viewerDecoders_.clear();
  left_.clear();
  codec_.reset();
  stats_.reset();
  notice_.reset();
  // Must come before the ask, because a token or a refusal is accepted only in the starting phase.
  setPhase(LivePhase::starting);
  // The go-live dialog preselects this source next time.
  settings::AppSettings settings = deps_.settings();
  settings::StreamSettings::With with;
  with.lastSourceTitle = source.title;
  with.lastSourceExe = source.exe;
  settings::AppSettings::With changes;
  changes.streaming = settings.streaming.copyWith(with);
  deps_.writeSettings(settings.copyWith(changes));
  deps_.asks->ask(*id, proto::ClientStreamStart{.title = source.title});
  notify();
}

void LiveController::dismissError() {
  if (!notice_) return;
  notice_.reset();
  notify();
}

// Stored in any case: a change made while the helper is still starting goes out with the start
// line.
void LiveController::setQuality(const proto::StreamQuality& quality) {
  quality_ = quality;
  if (link_ && on()) sendLine(proto::ToLiveQuality{.quality = quality});
}

void LiveController::setGameAudio(bool on) {
  gameAudio_ = on;
  // `this->` is needed because the parameter hides the method of the same name.
  if (link_ && this->on()) sendLine(proto::ToLiveGameAudio{.on_ = on});
}

// --- the token and the helper --------------------------------------------------------------------

void LiveController::onToken(const proto::ServerStreamToken& token) {
  // One token starts one helper: a second is ignored while a start is under way or a link exists.
  if (shutDown_ || phase_ != LivePhase::starting || link_ || helperStarting_ || !deps_.launcher) {
    liveLog().fine("stream token ignored (phase " + std::string(livePhaseName(phase_)) + ")");
    return;
  }
  const auto url = deps_.livekitUrl();
  if (!url) {
    // `end` also sends the server a stop, as it has already granted the stream.
    end("Streaming is not available on this server.");
    return;
  }
  // Set before the call, because the start may finish inside it, and `helperStarted` is what
  // clears the flag.
  helperStarting_ = true;
  startHelper(*url, token.token);
}

// Runs without being awaited. The generation is taken now and travels along, so the result can be
// matched with the stream that asked for it; the parameters keep everything in the coroutine's own
// frame.
void LiveController::startHelper(std::string url, std::string token) {
  [](std::shared_ptr<LiveController> self, std::uint64_t generation, std::string url,
     std::string token) -> QCoro::Task<> {
    std::shared_ptr<HelperProcess> process;
    try {
      auto launcher = self->deps_.launcher;
      auto starting = launcher->start({"live", "--app-pid", std::to_string(self->deps_.appPid)});
      process = co_await std::move(starting);
    } catch (const std::exception& error) {
      liveLog().warning("live helper did not start: " + log::errorTypeName(error));
      // A failed start of an older stream must not end the current one.
      if (self->generation_ == generation) self->end("The stream could not start.");
      co_return;
    }
    self->helperStarted(generation, std::move(process), url, token);
  }(shared_from_this(), generation_, std::move(url), std::move(token));
}

// Takes over the started process, unless its stream is already gone, and sends the start line with
// everything chosen so far.
void LiveController::helperStarted(std::uint64_t generation, std::shared_ptr<HelperProcess> process,
                                   const std::string& url, const std::string& token) {
  if (generation_ != generation || shutDown_) {
    // A start that finished after the stream had ended: that helper stops at once.
    auto stale = Link::make(std::move(process), {}, {}, clock_);
    stale->send(proto::ToLiveStop{});
    closeDetached(stale);
    return;
  }
  helperStarting_ = false;
  // Weak, so the link does not keep the controller alive through its own callbacks.
  std::weak_ptr<LiveController> weak = weak_from_this();
  // Callbacks of an older stream's helper find another generation and do nothing.
  auto link = Link::make(
      std::move(process),
      [weak, generation](const proto::FromLive& message) {
        if (auto self = weak.lock()) self->onLine(generation, message);
      },
      [weak, generation] {
        if (auto self = weak.lock()) self->onGone(generation);
      },
      clock_);
  // A process that is gone already makes `onGone` run inside `Link::make`. `end` then finds
  // `link_` still empty and can't close this link, so it is closed here.
  if (generation_ != generation) {
    // It went away while the link was being made.
    closeDetached(std::move(link));
    return;
  }
  // Stored before the start line, because `sendLine` goes through `link_`.
  link_ = std::move(link);
  // Chosen only now, so it takes in the viewers and encoders known at this moment; `recodec`
  // compares against it later.
  codec_ = chooseOwnCodec();
  proto::ToLiveStart start;
  start.url = url;
  start.token = token;
  start.source = source_ ? source_->id : std::string();
  start.quality = quality_.value_or(proto::StreamQuality{});
  start.codec = *codec_;
  start.gameAudio = gameAudio_;
  start.encoder = encoder_;
  sendLine(start);
  // The silence limit also covers a helper that never answers its start line.
  armSilence();
  notify();
}

// Every line from the current helper counts as a sign of life, whatever it says. Lines of an older
// generation change nothing.
void LiveController::onLine(std::uint64_t generation, const proto::FromLive& message) {
  if (generation != generation_) return;
  armSilence();
  if (const auto* state = std::get_if<proto::FromLiveState>(&message)) {
    if (state->state == proto::LiveState::live) {
      // Only a starting stream goes live; a late live line can't bring back one that is ending.
      if (phase_ == LivePhase::starting) {
        setPhase(LivePhase::live);
        notify();
      }
    } else if (state->state == proto::LiveState::ended) {
      std::optional<std::string> words;
      // An end we asked for needs no explanation, so the words stay empty.
      if (phase_ != LivePhase::ending) {
        words = endedWords(state->reason);
        // A plain "failed" right after the stream's own error line keeps that sentence.
        if (notice_ && state->reason == "failed") words = notice_;
      }
      end(std::move(words));
    }
  } else if (const auto* error = std::get_if<proto::FromLiveError>(&message)) {
    // An error line alone does not end the stream; the ended line or the helper's exit does.
    notice_ = error->message;
    notify();
  } else if (const auto* stats = std::get_if<proto::FromLiveStats>(&message)) {
    stats_ = *stats;
    notify();
  }
}

// An ended line has already raised the generation through `end`, so the exit that follows it is
// ignored. What gets here is a helper that left without one.
void LiveController::onGone(std::uint64_t generation) {
  if (generation != generation_) return;
  if (phase_ != LivePhase::ending) {
    liveLog().warning("live helper exited without ending");
    end("The stream stopped unexpectedly.");
  } else {
    end(std::nullopt);
  }
}

void LiveController::armSilence() {
  silenceTimer_.cancel();
  // While ending, the shorter limit set in `toEnding` takes over.
  if (phase_ == LivePhase::ending) return;
  silenceTimer_ = clock_.start(kSilenceLimit, [this] {
    if (!link_ || phase_ == LivePhase::ending) return;
    liveLog().warning("live helper silent for 45 s");
    // Sent before `end`, which gives up the link.
    sendLine(proto::ToLiveStop{});
    end("The stream stopped answering and was closed.");
  });
}

// --- ends ----------------------------------------------------------------------------------------

void LiveController::endOwn(bool tellServer) {
  if (phase_ == LivePhase::idle || phase_ == LivePhase::ending) return;
  // Marking the stop as sent is how the server is kept out of it: every later `sendStop` then does
  // nothing.
  if (!tellServer) stopSent_ = true;
  // With a helper running, the end is only requested. The phase stays at ending until the helper's
  // ended line, its exit or the time limit calls `end`.
  if (link_) {
    sendStop();
    sendLine(proto::ToLiveStop{});
    toEnding();
    return;
  }
  const auto id = me();
  // Only the request is out so far, so it is withdrawn, with the stop handed along as its undo. A
  // false result marks the stop as sent, so `end` adds none.
  if (!helperStarting_ && id) {
    std::optional<proto::ClientMsg> undo;
    if (tellServer) undo = proto::ClientStreamStop{};
    if (!deps_.asks->cancel(*id, std::move(undo))) stopSent_ = true;
  }
  // If a helper is still starting, this raises the generation, and `helperStarted` stops the
  // process as soon as it arrives.
  end(std::nullopt);
}

void LiveController::toEnding() {
  setPhase(LivePhase::ending);
  silenceTimer_.cancel();
  // Bounds the wait for the helper, so the controller gets back to idle even if it never answers.
  endTimer_ = clock_.start(kEndLimit, [this] {
    if (phase_ != LivePhase::ending) return;
    liveLog().warning("live helper did not end within 5 s");
    end(std::nullopt);
  });
  notify();
}

// The single way back to idle while the controller is in use. It tells the server unless that has
// been done, gives up the link and clears what belonged to this stream. An empty notice also
// removes an older one.
void LiveController::end(std::optional<std::string> notice) {
  sendStop();
  silenceTimer_.cancel();
  endTimer_.cancel();
  // `link_` is emptied before the close begins, so nothing more is sent through it.
  if (auto old = std::exchange(link_, nullptr)) closeDetached(std::move(old));
  helperStarting_ = false;
  // Cuts off the old link's callbacks and any start still on its way.
  ++generation_;
  source_.reset();
  codec_.reset();
  stats_.reset();
  viewerDecoders_.clear();
  left_.clear();
  notice_ = std::move(notice);
  setPhase(LivePhase::idle);
  notify();
}

// Sends at most one stop per stream; `goLive` makes the next one possible.
void LiveController::sendStop() {
  if (stopSent_) return;
  stopSent_ = true;
  deps_.send(proto::ClientStreamStop{});
}

void LiveController::endedByServer() {
  // While only the request is out, the server rightly shows no stream of ours, so that ends
  // nothing.
  if (!on() || (!link_ && !helperStarting_)) return;
  // The server already knows, so no stop goes back to it.
  stopSent_ = true;
  if (!link_) {
    end(std::nullopt);
    return;
  }
  sendLine(proto::ToLiveStop{});
  toEnding();
}

void LiveController::onRefused(const std::string& code) {
  // A refusal counts only while waiting for the token. Once a helper is starting or linked, the
  // stream has been granted.
  if (!StreamAsks::refusesStart(code) || phase_ != LivePhase::starting || link_ || helperStarting_)
    return;
  // The refused stream does not exist on the server, so there is nothing to stop.
  stopSent_ = true;
  std::string notice;
  if (code == "already_live")
    notice = "You are already live, maybe on another device.";
  else if (code == "not_in_voice")
    notice = "Join a voice channel to go live.";
  else if (code == "empty_title")
    notice = "Pick a window or screen with a name.";
  else
    notice = "Streaming is not available on this server.";
  end(notice);
}

void LiveController::onAskExpired() {
  if (phase_ != LivePhase::starting || link_ || helperStarting_) return;
  liveLog().warning("no stream token");
  // Unlike a refusal, this leaves open whether the server took the request, so `end` still sends a
  // stop.
  end("The server did not answer. Try again.");
}

// --- viewers and the codec -----------------------------------------------------------------------

void LiveController::onServer(const proto::ServerMsg& frame) {
  if (shutDown_) return;
  const auto id = me();
  if (const auto* state = std::get_if<proto::ServerStreamState>(&frame)) {
    if (id && state->user == *id && !state->live) endedByServer();
  } else if (const auto* ready = std::get_if<proto::ServerReady>(&frame)) {
    // A frame without a stream list says nothing about our stream, so nothing changes.
    if (!ready->streams) return;
    const proto::LiveStream* mine = nullptr;
    for (const auto& stream : *ready->streams)
      if (id && stream.user == *id) mine = &stream;
    // A list without our stream means the server has dropped it.
    if (!mine) {
      endedByServer();
      return;
    }
    if (!on()) return;
    // Known decoders are kept only for viewers still in the list. Since the list is fresh, the
    // marks of those who left are no longer needed.
    std::erase_if(viewerDecoders_,
                  [&](const auto& entry) { return !contains(mine->viewers, entry.first); });
    left_.clear();
    recodec();
    notify();
  } else if (const auto* watch = std::get_if<proto::ServerStreamWatch>(&frame)) {
    if (!on()) return;
    viewerDecoders_[watch->viewer] = watch->decoders;
    // A viewer who comes back counts again at once.
    left_.erase(watch->viewer);
    recodec();
  } else if (const auto* leave = std::get_if<proto::ServerStreamLeave>(&frame)) {
    if (!on()) return;
    viewerDecoders_.erase(leave->viewer);
    // The world's viewer list may still hold this viewer, so the mark keeps them out of the codec
    // choice until a new list arrives.
    left_.insert(leave->viewer);
    recodec();
  } else if (const auto* viewers = std::get_if<proto::ServerStreamViewers>(&frame)) {
    if (!id || viewers->streamer != *id || !on()) return;
    std::erase_if(viewerDecoders_,
                  [&](const auto& entry) { return !contains(viewers->viewers, entry.first); });
    // A mark goes once the list no longer has the viewer; otherwise it would hide them if they
    // returned.
    std::erase_if(left_, [&](std::int64_t viewer) { return !contains(viewers->viewers, viewer); });
    recodec();
    notify();
  }
}

// Gives one decoder list per viewer, from the world's list and the watch frames together, without
// those who left. Example: world 3 and 5, known 5 and 8, left 3 gives the lists of 5 and 8. A
// viewer whose decoders are unknown adds an empty list.
std::vector<std::vector<proto::VideoCodec>> LiveController::watcherDecoders() const {
  std::set<std::int64_t> ids;
  if (const auto id = me()) {
    const auto world = deps_.world();
    if (const auto* stream = world->streams.find(*id))
      ids.insert(stream->viewers.begin(), stream->viewers.end());
  }
  for (const auto& [viewer, decoders] : viewerDecoders_) ids.insert(viewer);
  std::vector<std::vector<proto::VideoCodec>> lists;
  for (std::int64_t viewer : ids) {
    if (left_.count(viewer)) continue;
    const auto known = viewerDecoders_.find(viewer);
    lists.push_back(known == viewerDecoders_.end() ? std::vector<proto::VideoCodec>{}
                                                   : known->second);
  }
  return lists;
}

// With the x264 encoder, or without a probe result, h264 is the only encoder offered to the
// choice.
proto::VideoCodec LiveController::chooseOwnCodec() const {
  std::vector<proto::VideoCodec> encoders{proto::VideoCodec::h264};
  if (encoder_ != proto::StreamEncoder::x264) {
    if (const auto probe = deps_.probe()) encoders = probe->encoders;
  }
  return chooseCodec(encoders, watcherDecoders());
}

// Called after each change to the viewers. It does nothing before the start line, which carries
// the first codec, and sends no line when the choice stays the same.
void LiveController::recodec() {
  if (!link_ || !codec_ || !on()) return;
  const proto::VideoCodec next = chooseOwnCodec();
  if (next == *codec_) return;
  liveLog().info("codec " + codecName(*codec_) + " -> " + codecName(next));
  codec_ = next;
  sendLine(proto::ToLiveCodec{.codec = next});
  notify();
}

// Ends everything for good and, unlike `end`, waits for the helper to close. Only the first call
// does the work; a later one returns without waiting.
QCoro::Task<> LiveController::shutdown() {
  if (shutDown_) co_return;
  auto keep = shared_from_this();
  if (on()) {
    // Both stops go out before the link is taken away below, since `sendLine` needs it.
    sendStop();
    sendLine(proto::ToLiveStop{});
  }
  // From here no change is signalled and no token or server frame is accepted.
  shutDown_ = true;
  silenceTimer_.cancel();
  endTimer_.cancel();
  auto old = std::exchange(link_, nullptr);
  helperStarting_ = false;
  // A helper still starting finds another generation on arrival and is stopped.
  ++generation_;
  setPhase(LivePhase::idle);
  if (old) {
    try {
      co_await old->close();
    } catch (const std::exception& error) {
      liveLog().warning("live helper close failed: " + log::errorTypeName(error));
    }
  }
}

}  // namespace orvel::stream

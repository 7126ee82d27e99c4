/*
 * Runs one live stream from its start line to the final report. A session waits for the start,
 * starts the pipeline, joins the room and publishes, then loops over live events, room events and
 * a one-second tick until one of them yields a LiveEnd. Slow operations wait in guardedWait, which
 * keeps reading the live events: an end is thrown as CutShortSignal and caught by runGuarded,
 * other events are held back for the loop. Ends before the pipeline state exists go through early,
 * later ones through finish, which hands that state to endStream.
 */
#include "helper/live/live_session.hpp"

#include <deque>
#include <future>
#include <random>
#include <thread>

#include "base/log.hpp"
#include "helper/live/adapt_tick.hpp"
#include "helper/live/game_audio_track.hpp"
#include "helper/live/pipeline.hpp"
#include "helper/shell/app_pid.hpp"
#include "helper/shell/ipc.hpp"
#include "helper/shell/named_thread.hpp"
#include "helper/shell/startup.hpp"
#include "helper/sources/source_id.hpp"
#include "rtc/connect_options.hpp"
#include "rtc/redactor.hpp"
#include "rtc/room.hpp"

namespace orvel::helper::live {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The longest a guarded operation waits before it looks at the live events again, so a stop is
// noticed within about 5 ms.
constexpr milliseconds kSlice{5};
constexpr std::chrono::seconds kJoinLimit{20};
constexpr std::chrono::seconds kPublishLimit{10};
constexpr std::chrono::seconds kUnpublishLimit{3};
constexpr std::chrono::seconds kCodecSwitchWait{2};
constexpr milliseconds kCodecSwitchPoll{20};
constexpr std::chrono::seconds kTickPeriod{1};

void log(base::LogLevel level, std::string_view message,
         std::initializer_list<base::LogField> fields = {}) {
  base::logEvent(level, kLiveTarget, message, fields);
}

// Everything but av1 reads as "h264", VideoCodec::unknown included.
std::string_view codecName(VideoCodec codec) {
  return codec == VideoCodec::av1 ? "av1" : "h264";
}

// Used for "starting" and "live", which carry no reason; the "ended" line with its reason comes
// from reportLiveEnded.
void writeState(proto::LiveState state) {
  shell::sendFromLive(shell::ipcSender(), proto::FromLive{proto::FromLiveState{state, std::nullopt}});
}

// An end event that arrived while an operation ran: the operation is given up where it stands.
struct CutShortSignal {
  LiveEnd end;
};

// An operation's outcome: done, or the failure text.
using Failure = std::optional<std::string>;

// Holds everything one stream needs. It is good for a single run, since finish moves the pipeline
// state out.
class Session {
 public:
  Session(base::Receiver<LiveEvent> events, base::Sender<LiveEvent> self, std::uint32_t appPid,
          shell::SessionRuntime& runtime)
      : events_(std::move(events)),
        self_(std::move(self)),
        appPid_(appPid),
        runtime_(runtime),
        random_(std::random_device{}()) {}

  FinishedEnd run() {
    // Up to the successful startPipeline below there is no state_, so these exits use early; from
    // there on they must use finish, or the running pipeline would not be handed to endStream.
    auto started = waitForStart();
    if (auto* end = std::get_if<LiveEnd>(&started)) return early(*end);
    const auto& start = std::get<proto::ToLiveStart>(started);

    writeState(proto::LiveState::starting);
    const auto source = sources::parseSourceId(start.source);
    if (!source) return early(failedEnd("that is not a window or screen this helper knows"));
    log(base::LogLevel::info, "live: start",
        {{"source", sources::formatSourceId(*source)},
         {"codec", codecName(start.codec)},
         {"quality", qualityText(start.quality)},
         {"game_audio", start.gameAudio}});
    // The pipeline gets the session's own sender, so its reports arrive in the same channel as the
    // app's lines.
    auto pipeline = startPipeline(*source, start, appPid_, self_);
    if (!pipeline) return early(failedEnd(pipeline.error()));
    state_ = pipeline.take();
    state_->runtime = &runtime_;

    auto joined = runGuarded([&] { return joinStreamRoom(start); });
    if (auto* end = std::get_if<LiveEnd>(&joined)) {
      // The end was thrown out of the middle of the join, so it has not been through onLiveEvent;
      // cutShort logs it and raises the app-gone flag instead.
      cutShort(*state_, *end);
      return finish(*end);
    }
    if (auto failure = std::get<Failure>(joined)) return finish(failedEnd(*failure, state_->appGone));

    // Game audio is asked for only after the video is published. Its start result comes back later
    // as a GameAudioResult event, which the loop handles.
    if (start.gameAudio) setGameAudio(*state_, true);
    return finish(loop());
  }

 private:
  // --- before the pipeline -------------------------------------------------------------------

  std::variant<proto::ToLiveStart, LiveEnd> waitForStart() {
    for (;;) {
      auto event = events_.recv();
      // No event means the channel is finished, which counts as an ordinary stop.
      if (!event) return LiveEnd{"stop", false};
      if (std::holds_alternative<shell::AppGone>(*event)) return LiveEnd{"stop", true};
      if (std::holds_alternative<shell::InputEnded>(*event)) return LiveEnd{"stop", false};
      auto* line = std::get_if<proto::ToLive>(&*event);
      // Lines other than start and stop do not end the wait, and what they asked for is not
      // remembered: a quality line sent before start has no effect on the stream.
      if (!line) continue;
      if (auto* start = std::get_if<proto::ToLiveStart>(line)) return std::move(*start);
      if (std::holds_alternative<proto::ToLiveStop>(*line)) return LiveEnd{"stop", false};
      if (std::holds_alternative<proto::ToLiveQuality>(*line) ||
          std::holds_alternative<proto::ToLiveCodec>(*line) ||
          std::holds_alternative<proto::ToLiveGameAudio>(*line)) {
        log(base::LogLevel::info, "live: a line before start; ignored", {{"kind", lineKind(*line)}});
      }
    }
  }

  // An end before anything was started: the runtime has nothing of ours to wait for.
  FinishedEnd early(LiveEnd end) {
    // With the app gone nobody is waiting for an orderly shutdown, so no instant is given and
    // runLive shuts the runtime down at once.
    if (end.appGone) return {end, std::nullopt};
    return {end, Clock::now() + shell::kRuntimeShutdownWait};
  }

  // Must be the last step of run: state_ is empty afterwards, and the loop's operations
  // dereference it unchecked. It also works when the join failed, as roomEvents_ may be null here.
  FinishedEnd finish(LiveEnd end) {
    roomEvents_.reset();
    return endStream(std::move(state_), std::move(end));
  }

  // --- guarded operations --------------------------------------------------------------------

  bool coin() { return (random_() & 1u) != 0; }

  // Takes one event that arrived while an operation runs: an end stops the operation, anything
  // else waits its turn.
  void holdBack(LiveEvent event) {
    // Thrown rather than returned so that it leaves through however many calls lie between the
    // wait and runGuarded. Code that waits guarded must therefore run under runGuarded, and must
    // leave state_ fit for endStream at each wait.
    if (auto end = endReasonOf(event)) throw CutShortSignal{*end};
    heldBack_.push_back(std::move(event));
  }

  // Waits until `poll` (given how long it may wait) says the operation is done, reading the live
  // events all the while; which of the two is looked at first is drawn each time.
  template <class Poll>
  void guardedWait(Poll&& poll) {
    // Each round looks at both sides without blocking, then blocks in poll for at most kSlice. The
    // drawn order keeps either side from always winning when a finished operation and an end are
    // there together. After an event the round starts over, so a queue of waiting events is worked
    // off before the blocking poll.
    for (;;) {
      const bool operationFirst = coin();
      if (operationFirst && poll(milliseconds(0))) return;
      if (auto event = events_.tryRecv()) {
        holdBack(std::move(*event));
        continue;
      }
      // A finished channel brings no more events, so it is turned into InputEnded here; holdBack
      // throws on that and the wait ends.
      if (events_.ended()) holdBack(LiveEvent{shell::InputEnded{}});
      if (!operationFirst && poll(milliseconds(0))) return;
      if (poll(kSlice)) return;
    }
  }

  // Runs `work` on a blocking thread and waits for it guarded, at most `limit` when one is
  // given: none when that passed (the work goes on by itself and its result is dropped).
  template <class R>
  std::optional<R> awaitBlockingFor(std::optional<milliseconds> limit, std::function<R()> work) {
    // The promise is shared with the work because the wait can be left first, by the limit or by a
    // thrown end. The work then still has a valid place to put its result. For the same reason the
    // callers' lambdas capture by value.
    auto promise = std::make_shared<std::promise<R>>();
    auto result = promise->get_future();
    bool started = false;
    runtime_.spawnBlocking(
        [promise, work](std::stop_token) {
          try {
            promise->set_value(work());
          } catch (...) {
            promise->set_exception(std::current_exception());
          }
        },
        &started);
    // Without a blocking thread the work runs right here, unguarded and without the limit: events
    // wait until it returns.
    if (!started) return work();
    const auto deadline = limit ? Clock::now() + *limit : Clock::time_point::max();
    bool late = false;
    guardedWait([&](milliseconds slice) {
      // Without a limit the deadline is time_point::max(), so the time left stays positive and
      // late stays false. With 3 ms left, the wait is 3 ms rather than the full 5 ms slice.
      const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
      if (left <= milliseconds(0)) return late = true;
      return result.wait_for(std::min(slice, left)) == std::future_status::ready;
    });
    if (late) return std::nullopt;
    // Rethrows here whatever the work threw on its own thread.
    return result.get();
  }

  template <class R>
  R awaitBlocking(std::function<R()> work) {
    // The dereference is valid because only a passed limit gives an empty optional, and no limit
    // is given.
    return *awaitBlockingFor<R>(std::nullopt, std::move(work));
  }

  template <class Operation>
  std::variant<Failure, LiveEnd> runGuarded(Operation&& operation) {
    // Catches only CutShortSignal; other exceptions pass on to the caller.
    try {
      return operation();
    } catch (const CutShortSignal& signal) {
      return signal.end;
    }
  }

  // --- join and publish ----------------------------------------------------------------------

  Failure joinStreamRoom(const proto::ToLiveStart& start) {
    auto options = rtc::connectOptions();
    if (auto* error = std::get_if<std::string>(&options)) return *error;
    const auto began = Clock::now();
    auto pending = rtc::connect(start.url, start.token, std::get<rtc::ConnectOptions>(options));
    std::optional<rtc::ConnectResult> result;
    bool late = false;
    guardedWait([&](milliseconds limit) {
      // The limit runs from before connect, not from the first poll. At 19.998 s into the join, 2
      // ms are left and poll waits 2 ms; once nothing is left, late ends the wait.
      const auto left = std::chrono::duration_cast<milliseconds>(began + kJoinLimit - Clock::now());
      if (left <= milliseconds(0)) {
        late = true;
        return true;
      }
      result = pending.wait_for(std::min(limit, left));
      return result.has_value();
    });
    if (late || !result) return std::string("joining the stream room took too long");
    if (auto* error = std::get_if<std::string>(&*result)) {
      // This text becomes the reason of the final state line, so it is passed through scrub
      // together with the token before it goes any further.
      return "could not join the stream room: " + rtc::scrub(*error, start.token);
    }
    auto joined = std::get<rtc::Joined>(std::move(*result));
    log(base::LogLevel::info, "live: joined",
        {{"room", joined.room->name()}, {"identity", joined.room->localParticipant().identity}});
    // Stored before publishing, because publishVideoTrack takes the room from state_, and because
    // an end that cuts the publishing short must find the room there for endStream.
    state_->room = std::shared_ptr<rtc::Room>(std::move(joined.room));
    roomEvents_ = std::move(joined.events);
    if (auto failure = publishVideoTrack()) {
      roomEvents_.reset();
      return failure;
    }
    // Written only now, so the app does not read "live" while the video track is still
    // unpublished. Re-publishing later does not write it again.
    writeState(proto::LiveState::live);
    return std::nullopt;
  }

  // Announces the track with what the encoder makes at this moment, taken from its stats, not with
  // the codec last asked for. The caller must have cleared an earlier track with
  // unpublishVideoTrack. A returned failure ends the stream.
  Failure publishVideoTrack() {
    auto room = state_->room;
    if (!room) return std::string("not in the stream room");
    const auto& stats = *state_->encodeStats;
    const VideoCodec codec = stats.codec.load() == VideoCodec::av1 ? VideoCodec::av1 : VideoCodec::h264;
    const std::uint32_t width = stats.width.load();
    const std::uint32_t height = stats.height.load();
    auto source = rtc::bridge::VideoTrackSource::create({width, height}, true);
    const auto track = rtc::localVideoTrack("screen", source);
    const LiveQuality quality = state_->quality;
    // The bitrate is in bits per second: 6000 kbps becomes 6000000. It is widened to 64 bits
    // first, since a large kbps value times 1000 would overflow 32 bits.
    const rtc::TrackPublishOptions options{
        .video_encoding = rtc::VideoEncoding{std::uint64_t{quality.maxKbps} * 1000,
                                             static_cast<double>(quality.fps)},
        .simulcast = false,
        .video_codec = codec == VideoCodec::av1 ? base::EncodedVideoCodec::AV1 : base::EncodedVideoCodec::H264,
        .source = static_cast<int>(rtc::TrackSource::screen_share),
        .video_encoder_backend = rtc::kEncoderBackendPreencoded};
    const auto began = Clock::now();
    auto published = awaitBlocking<rtc::PublishResult>(
        [room, track, options] { return room->publishTrack(track, options, kPublishLimit); });
    auto* publication = std::get_if<rtc::LocalTrackPublication>(&published);
    if (!publication) {
      // The room reports a timeout and a refusal alike as an error text; the time spent tells them
      // apart.
      if (Clock::now() - began >= kPublishLimit) return std::string("publishing the stream took too long");
      return "could not publish the stream: " + std::get<std::string>(published);
    }
    log(base::LogLevel::info, "live: published",
        {{"track", publication->sid},
         {"codec", codecName(codec)},
         {"max_kbps", quality.maxKbps},
         {"fps", quality.fps}});
    // The order matters: the pump is attached to the new source first and the keyframe asked for
    // next, because a new track can be decoded only from a keyframe on, and one that passed before
    // the attach would not reach it.
    state_->pumpControl.send(PumpCommand::attach(source, codec));
    state_->encoderCommands.send(media::RequestKeyframe{});
    state_->publishedVideo = PublishedVideo{publication->sid, codec, quality.maxKbps};
    // Counters and tick time are taken anew together, so both count from this publication and not
    // from the gap before it.
    state_->baselines = tickCounters(*state_);
    state_->lastTick = Clock::now();
    return std::nullopt;
  }

  // Stops the pump before the track goes, so nothing more is fed to it. The record in state_ is
  // cleared before the outcome is known: a failure or a cut-short wait leaves no published video
  // behind, and failures are only logged, so a re-publish goes ahead regardless.
  void unpublishVideoTrack() {
    state_->pumpControl.send(PumpCommand::detach());
    auto published = std::exchange(state_->publishedVideo, std::nullopt);
    if (!state_->room || !published) return;
    if (!state_->room->connected()) {
      log(base::LogLevel::warn, "live: unpublish failed", {{"error", "the room is gone"}});
      return;
    }
    // Bounded and guarded: the room waits at most the limit for the server's word, and a stop
    // meanwhile holds the loop no longer.
    using Kind = rtc::UnpublishResult::Kind;
    const auto done = awaitBlocking<rtc::UnpublishResult>(
        [room = state_->room, id = published->trackId] { return room->unpublishTrack(id, kUnpublishLimit); });
    if (done.kind == Kind::unpublished) {
      log(base::LogLevel::info, "live: unpublished", {{"track", published->trackId}});
    } else if (done.kind == Kind::refused) {
      log(base::LogLevel::warn, "live: unpublish failed", {{"error", done.error}});
    } else {
      log(base::LogLevel::warn, "live: unpublish took too long");
    }
  }

  // --- the loop's operations -----------------------------------------------------------------

  Failure applyQuality(const proto::StreamQuality& line) {
    log(base::LogLevel::info, "live: quality", {{"quality", qualityText(line)}});
    const LiveQuality quality = liveQualityOf(line);
    const media::Ceiling ceiling = media::ceilingForMaxHeight(line.maxHeight);
    // A frame rate of 0 is raised to 1 for the encoder and the ladder.
    const std::uint32_t fps = std::max<std::uint32_t>(quality.fps, 1);
    state_->encoderCommands.send(media::SetRung{fps, ceiling});
    state_->pumpControl.send(PumpCommand::uploadCap(quality.maxKbps));
    if (state_->ladder) state_->ladder = media::createFpsLadder(fps, ceiling);
    // Must be set before re-publishing, since publishVideoTrack reads the new cap and frame rate
    // from here.
    state_->quality = quality;
    if (state_->publishedVideo && quality.maxKbps > state_->publishedVideo->maxKbps) {
      log(base::LogLevel::info, "live: upload cap above the track's; re-publishing",
          {{"published_kbps", state_->publishedVideo->maxKbps}, {"max_kbps", quality.maxKbps}});
      unpublishVideoTrack();
      return publishVideoTrack();
    }
    return std::nullopt;
  }

  // What the encoder reports making, which can lag behind wantedCodec or differ from it. An
  // unknown codec counts as h264, just as in publishVideoTrack.
  VideoCodec codecInForce() const {
    return state_->encodeStats->codec.load() == VideoCodec::av1 ? VideoCodec::av1 : VideoCodec::h264;
  }

  Failure changeCodec(VideoCodec asked) {
    if (asked == VideoCodec::unknown) return std::nullopt;
    if (asked == VideoCodec::av1 && state_->encoderIsX264) {
      log(base::LogLevel::info, "live: x264 encodes H.264 only; codec kept", {{"asked", codecName(asked)}});
      return std::nullopt;
    }
    if (asked == state_->wantedCodec) return std::nullopt;
    state_->wantedCodec = asked;
    // Reached when the wish and the track had drifted apart. Say av1 was asked for but the encoder
    // stayed on h264, and h264 was published: asking for h264 now needs only the encoder command,
    // not a new track.
    if (state_->publishedVideo && state_->publishedVideo->codec == asked) {
      state_->encoderCommands.send(media::SetCodec{asked});
      return std::nullopt;
    }
    log(base::LogLevel::info, "live: codec change; re-publishing", {{"wanted", codecName(asked)}});
    // The old track goes before the encoder is told to switch; otherwise access units of the new
    // codec could be sent on a track announced with the old one.
    unpublishVideoTrack();
    state_->encoderCommands.send(media::SetCodec{asked});
    const auto began = Clock::now();
    // Waits until the stats show the asked codec, for at most 2 s. Only a poll that is allowed to
    // wait sleeps, so the quick looks in guardedWait stay quick.
    guardedWait([&](milliseconds limit) {
      if (codecInForce() == asked) return true;
      if (Clock::now() - began >= kCodecSwitchWait) return true;
      if (limit > milliseconds(0)) std::this_thread::sleep_for(std::min(limit, kCodecSwitchPoll));
      return codecInForce() == asked || Clock::now() - began >= kCodecSwitchWait;
    });
    // Not a failure: the stream goes on with the codec in force. Should the encoder switch later,
    // republishAfterEncoderSwitch sees the difference on a tick.
    if (codecInForce() != asked) {
      log(base::LogLevel::warn, "live: the encoder did not switch; publishing what it makes",
          {{"in_force", codecName(codecInForce())}});
    }
    return publishVideoTrack();
  }

  // Called on CodecSwitched and on every tick. Calling it twice does no harm: after the first
  // re-publish the track's codec matches and the second call returns at once.
  Failure republishAfterEncoderSwitch() {
    if (!state_->publishedVideo || state_->publishedVideo->codec == codecInForce()) return std::nullopt;
    log(base::LogLevel::warn, "live: the encoder switched codec; re-publishing",
        {{"published", codecName(state_->publishedVideo->codec)},
         {"in_force", codecName(codecInForce())}});
    unpublishVideoTrack();
    return publishVideoTrack();
  }

  // --- the loop ------------------------------------------------------------------------------

  // The end an operation's outcome brings, if any.
  std::optional<LiveEnd> settle(std::variant<Failure, LiveEnd> outcome) {
    if (auto* end = std::get_if<LiveEnd>(&outcome)) {
      cutShort(*state_, *end);
      return *end;
    }
    // A failed operation ends the stream too, with its text behind the "failed: " prefix.
    if (auto failure = std::get<Failure>(outcome)) return failedEnd(*failure, state_->appGone);
    return std::nullopt;
  }

  // Handles one live event to its end, including any re-publishing. It gets both fresh events and
  // those held back during an earlier operation, and returns a value only when the stream is to
  // end.
  std::optional<LiveEnd> onLiveEvent(LiveEvent event) {
    if (auto end = endReasonOf(event)) {
      log(base::LogLevel::info, "live: the stream ends", {{"reason", end->reason}, {"app_gone", end->appGone}});
      if (end->appGone) state_->appGone = true;
      return end;
    }
    if (auto* line = std::get_if<proto::ToLive>(&event)) {
      log(base::LogLevel::info, "live: line", {{"kind", lineKind(*line)}});
      if (std::holds_alternative<proto::ToLiveStart>(*line)) {
        log(base::LogLevel::warn, "live: already started; a second start is ignored");
      } else if (auto* quality = std::get_if<proto::ToLiveQuality>(line)) {
        return settle(runGuarded([&] { return applyQuality(quality->quality); }));
      } else if (auto* codec = std::get_if<proto::ToLiveCodec>(line)) {
        return settle(runGuarded([&] { return changeCodec(codec->codec); }));
      } else if (auto* audio = std::get_if<proto::ToLiveGameAudio>(line)) {
        setGameAudio(*state_, audio->on_);
      }
      return std::nullopt;
    }
    if (std::holds_alternative<CodecSwitched>(event)) {
      return settle(runGuarded([&] { return republishAfterEncoderSwitch(); }));
    }
    if (auto* result = std::get_if<GameAudioResult>(&event)) {
      onGameAudioStarted(*state_, std::move(*result));
    }
    return std::nullopt;
  }

  // Only a disconnect ends the stream. Reconnecting and reconnected are just logged, as the track
  // stays in place meanwhile.
  std::optional<LiveEnd> onRoomEvent(const rtc::RoomEvent& event) {
    if (const auto* gone = std::get_if<rtc::event::Disconnected>(&event)) {
      log(base::LogLevel::warn, "live: disconnected", {{"reason", rtc::disconnectReasonName(gone->reason)}});
      state_->roomLost = true;
      return LiveEnd{"disconnected", state_->appGone};
    }
    if (std::holds_alternative<rtc::event::Reconnecting>(event)) {
      log(base::LogLevel::info, "live: reconnecting");
    } else if (std::holds_alternative<rtc::event::Reconnected>(event)) {
      log(base::LogLevel::info, "live: reconnected");
    }
    return std::nullopt;
  }

  std::optional<LiveEnd> onTick() {
    adaptTick(*state_);
    return settle(runGuarded([&] { return republishAfterEncoderSwitch(); }));
  }

  // Entered only after a successful join, so state_, its room and roomEvents_ are set. The first
  // tick is due at once.
  LiveEnd loop() {
    auto nextTick = Clock::now();
    for (;;) {
      // Held-back events came before anything still in the channel, so they are worked off first.
      // Handling one may hold back more; those join at the back, which keeps the order of arrival.
      if (!heldBack_.empty()) {
        auto event = std::move(heldBack_.front());
        heldBack_.pop_front();
        if (auto end = onLiveEvent(std::move(event))) return *end;
        continue;
      }
      // The three sources in cyclic order from a drawn one; the first that is ready is taken.
      const unsigned first = random_() % 3;
      // With first = 2 the order is tick, live events, room events. The draw keeps a busy source
      // from starving the others, since only one is taken per round.
      std::optional<LiveEnd> end;
      bool took = false;
      for (unsigned i = 0; i < 3 && !took; ++i) {
        switch ((first + i) % 3) {
          case 0:
            if (auto event = events_.tryRecv()) {
              took = true;
              end = onLiveEvent(std::move(*event));
            } else if (events_.ended()) {
              took = true;
              end = onLiveEvent(LiveEvent{shell::InputEnded{}});
            }
            break;
          case 1:
            if (auto event = roomEvents_->next(milliseconds(0))) {
              took = true;
              end = onRoomEvent(*event);
            } else if (roomEvents_->ended()) {
              // The room is gone without a word.
              state_->roomLost = true;
              return LiveEnd{"disconnected", state_->appGone};
            }
            break;
          default:
            if (Clock::now() >= nextTick) {
              took = true;
              // Missed ticks are skipped, never made up.
              while (nextTick <= Clock::now()) nextTick += kTickPeriod;
              end = onTick();
            }
            break;
        }
      }
      if (end) return *end;
      if (took) continue;
      // The cast cuts off fractions, so 1 ms is added to avoid waking just before the tick: 3.4 ms
      // left gives a wait of 4 ms. The cap of 10 ms is there because this wait sees only live
      // events; room events are looked at again in the next round.
      const auto untilTick =
          std::chrono::duration_cast<milliseconds>(nextTick - Clock::now()) + milliseconds(1);
      if (auto event = events_.recvFor(std::clamp(untilTick, milliseconds(0), milliseconds(10)))) {
        if (auto ended = onLiveEvent(std::move(*event))) return *ended;
      }
    }
  }

  base::Receiver<LiveEvent> events_;
  base::Sender<LiveEvent> self_;
  std::uint32_t appPid_;
  shell::SessionRuntime& runtime_;
  std::minstd_rand random_;
  // Events that arrived during an operation, oldest first. Ends are not among them, as holdBack
  // throws those.
  std::deque<LiveEvent> heldBack_;
  // Null until the pipeline has started, and again once finish has handed it on.
  std::unique_ptr<StreamState> state_;
  std::unique_ptr<rtc::RoomEvents> roomEvents_;
};

}  // namespace

FinishedEnd runLiveSession(base::Receiver<LiveEvent> events, base::Sender<LiveEvent> self,
                           std::uint32_t appPid, shell::SessionRuntime& runtime) {
  Session session(std::move(events), std::move(self), appPid, runtime);
  return session.run();
}

void runLive(std::uint32_t appPid) {
  shell::logBanner();
  auto [events, receiver] = base::makeChannel<LiveEvent>();
  // Reader and watcher start before the runtime, each with its own copy of the sender, so a line
  // or a departure that comes early waits in the channel for the session.
  shell::spawnNamedThread(
      "live-stdin",
      [queue = events]() mutable {
        shell::liveStdinReader(
            [&queue](shell::LiveInput input) { return queue.send(liveEventOf(std::move(input))); });
      },
      "stdin thread");
  shell::watchAppPid(appPid, [queue = events]() mutable {
    queue.send(LiveEvent{shell::AppGone{}});
    // The grace period is the session's chance to end in order after AppGone. If the process is
    // still there afterwards, this thread ends it.
    std::this_thread::sleep_for(shell::kAppGoneGrace);
    // Still running: the main thread did not end the process in time.
    log(base::LogLevel::warn, "live: the orderly end took too long after the app left");
    shell::finishAndExit();
  });

  auto runtime = shell::SessionRuntime::create();
  if (!runtime) {
    reportLiveEnded(std::string(kFailedPrefix) + "no async runtime: " + runtime.error());
    return;
  }
  auto& rt = *runtime.value();
  const FinishedEnd finished = rt.blockOn(
      [&, receiver = std::make_shared<base::Receiver<LiveEvent>>(std::move(receiver)),
       sender = std::make_shared<base::Sender<LiveEvent>>(std::move(events))]() mutable {
        return runLiveSession(std::move(*receiver), std::move(*sender), appPid, rt);
      });
  if (finished.shutdownBy) {
    // Time already spent on the end is taken off: with 1.2 s to go the runtime gets at most 1.2 s,
    // and an instant already past gives 0 rather than a negative wait.
    const auto left = std::chrono::duration_cast<milliseconds>(*finished.shutdownBy - Clock::now());
    rt.shutdown(std::clamp(left, milliseconds(0), shell::kRuntimeShutdownWait));
  } else {
    rt.shutdown(std::nullopt);
  }
  runtime.value().release();  // threads let go may still use it until the process ends
  // Comes after the shutdown, so that "ended" is reported once the session's work has been stopped
  // or let go.
  reportLiveEnded(finished.end.reason);
}

}  // namespace orvel::helper::live

/*
 * Switches the game sound of a running stream on and off through tasks, so the caller does not
 * wait for them. setGameAudio moves the phase from off to starting and spawns publishGameAudio,
 * which opens the feed, publishes the track and, unless cancelled, sends one result as an event;
 * onGameAudioStarted takes that result and settles the phase as running or off. Stopping hands the
 * track to an unpublishGameAudio task kept in pendingStops. A switch-off during the start only
 * changes the recorded wish, which is looked at when the result comes in.
 */
#include "helper/live/game_audio_track.hpp"

#include <future>

#include "base/log.hpp"
#include "helper/shell/ipc.hpp"
#include "rtc/room.hpp"

namespace orvel::helper::live {

namespace {

void log(base::LogLevel level, std::string_view message,
         std::initializer_list<base::LogField> fields = {}) {
  base::logEvent(level, kAudioTarget, message, fields);
}

// Stops the feed on a blocking thread and waits for it (the stop itself is bounded).
void stopFeedBlocking(shell::SessionRuntime& runtime, GameAudioFeedParts& parts) {
  // The work holds `parts` by reference, so this call must not return while it runs; hence a limit
  // far above the 1 s the feed is given to end.
  runBlockingFor(runtime, [&parts] { stopGameAudioFeed(parts); }, std::chrono::hours(1));
}

}  // namespace

// The wait ends at `limit`, the work does not: after a false return it is still running, so what
// it holds by reference must stay alive beyond the call.
bool runBlockingFor(shell::SessionRuntime& runtime, std::function<void()> work,
                    std::chrono::milliseconds limit) {
  bool started = false;
  auto handle = runtime.spawnBlocking([work = std::move(work)](std::stop_token) { work(); }, &started);
  if (!started) {
    // No thread to be had: the work is done here.
    work();
    return true;
  }
  return handle.waitFor(limit);
}

// The sync marks win over the kind of source, and an empty feed stands for them. For a screen
// everything but the app's process tree is taken, which keeps the app's own sound out of the
// stream.
GameAudioFeed gameAudioFeedFor(const StreamState& state) {
  if (state.syncMarksSource) return {};
  if (state.source.screen) {
    return {LoopbackTarget{LoopbackTarget::Kind::allBut, state.appPid}};
  }
  return {LoopbackTarget{LoopbackTarget::Kind::process, state.source.pid.value_or(0)}};
}

void setGameAudio(StreamState& state, bool on) {
  // Stored before any early exit, as onGameAudioStarted checks the finished start against it. Off
  // and on again during the start therefore keeps the start already under way.
  state.gameAudioWanted = on;
  if (!state.room) return;
  if (state.gameAudioPhase == GameAudioPhase::off && on) {
    state.gameAudioPhase = GameAudioPhase::starting;
    auto* runtime = state.runtime;
    state.gameAudioStart = runtime->spawn(
        [feed = gameAudioFeedFor(state), room = state.room, events = state.events,
         runtime](std::stop_token stop) {
          publishGameAudio(feed, room, events, kGameAudioPublishLimit, *runtime, stop);
        });
  } else if (state.gameAudioPhase == GameAudioPhase::running && !on) {
    // Off at once, while the stop still runs in its task, so the sound can be switched on again
    // without waiting for it.
    state.gameAudioPhase = GameAudioPhase::off;
    auto* runtime = state.runtime;
    state.pendingStops.push_back(runtime->spawn(
        [audio = std::move(state.gameAudio), room = state.room, runtime](std::stop_token) mutable {
          unpublishGameAudio(std::move(audio), std::move(room), kGameAudioStopLimit, *runtime);
        }));
  }
}

void onGameAudioStarted(StreamState& state, GameAudioResult result) {
  state.gameAudioStart = {};
  if (auto* error = std::get_if<std::string>(&result.outcome)) {
    // Back to off, so that a later switch-on can try again; nothing here retries by itself.
    state.gameAudioPhase = GameAudioPhase::off;
    base::logEvent(base::LogLevel::warn, kLiveTarget, "live: game audio did not start; video only",
                   {{"error", *error}});
    shell::sendFromLive(shell::ipcSender(),
                        proto::FromLive{proto::FromLiveError{"Game audio did not start: " + *error}});
    return;
  }
  auto audio = std::get<std::shared_ptr<GameAudio>>(std::move(result.outcome));
  if (state.gameAudioWanted) {
    state.gameAudioPhase = GameAudioPhase::running;
    state.gameAudio = std::move(audio);
    return;
  }
  // Switched off while the start was under way: the track is published by now and has to be
  // withdrawn like a running one.
  state.gameAudioPhase = GameAudioPhase::off;
  if (!state.room) return;
  auto* runtime = state.runtime;
  state.pendingStops.push_back(runtime->spawn(
      [audio = std::move(audio), room = state.room, runtime](std::stop_token) mutable {
        unpublishGameAudio(std::move(audio), std::move(room), kGameAudioStopLimit, *runtime);
      }));
}

void publishGameAudio(const GameAudioFeed& feed, std::shared_ptr<rtc::Room> room,
                      base::Sender<LiveEvent> events, std::chrono::milliseconds limit,
                      shell::SessionRuntime& runtime, std::stop_token stop) {
  auto source = std::make_shared<rtc::NativeAudioSource>();
  // Stays empty when the work threw or never ran, which is told apart below from a start that
  // returned an error.
  std::optional<base::Result<GameAudioFeedParts>> opened;
  std::string abnormal;
  runBlockingFor(
      runtime,
      [&] {
        try {
          opened.emplace(startGameAudioFeed(feed, source));
        } catch (const std::exception& e) {
          abnormal = e.what();
        }
      },
      std::chrono::hours(1));

  GameAudioResult result;
  if (!opened) {
    result.outcome = "game audio: " + (abnormal.empty() ? std::string("the start was cancelled") : abnormal);
  } else if (!*opened) {
    result.outcome = opened->error();
  } else {
    auto parts = opened->take();
    const auto began = std::chrono::steady_clock::now();
    auto published = room->publishTrack(
        rtc::localAudioTrack("game-audio", source),
        media::gameSoundPublishOptions(), limit);
    if (auto* publication = std::get_if<rtc::LocalTrackPublication>(&published)) {
      log(base::LogLevel::info, "game audio published",
          {{"feed", feed.debugText()}, {"track", publication->sid}});
      result.outcome = std::make_shared<GameAudio>(
          GameAudio{std::move(parts), publication->sid, std::move(source)});
    } else {
      // A failure comes back as plain text, so the time spent decides the wording: with a limit of
      // 10 s, a failure after 10 s is reported as too long, one after 2 s with the room's own
      // text.
      const bool late = std::chrono::steady_clock::now() - began >= limit;
      stopFeedBlocking(runtime, parts);
      result.outcome = late ? std::string("publishing the game audio took too long")
                            : "could not publish the game audio: " + std::get<std::string>(published);
    }
  }
  if (stop.stop_requested()) {
    // Cancelled by the end of the stream: nobody takes the result, so nothing keeps playing.
    if (auto* audio = std::get_if<std::shared_ptr<GameAudio>>(&result.outcome)) {
      stopFeedBlocking(runtime, (*audio)->parts);
    }
    return;
  }
  events.send(LiveEvent{std::move(result)});
}

void unpublishGameAudio(std::shared_ptr<GameAudio> audio, std::shared_ptr<rtc::Room> room,
                        std::chrono::milliseconds /*limit*/, shell::SessionRuntime& runtime) {
  if (!audio) return;
  // The room client's unpublish does not wait for the server; it can only be refused here.
  if (room && room->connected()) {
    room->unpublishTrack(audio->trackId);
    log(base::LogLevel::info, "game audio unpublished", {{"track", audio->trackId}});
  } else {
    log(base::LogLevel::warn, "game audio unpublish failed", {{"error", "the room is closed"}});
  }
  stopFeedBlocking(runtime, audio->parts);
}

}  // namespace orvel::helper::live

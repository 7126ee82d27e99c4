/*
 * Takes a stream apart within a time limit and logs how that went. endStream fixes one deadline
 * and hands it to the steps that wait, each of which also has a budget of its own. With the app
 * still there the room is left first, then the game audio and the pipeline stop; with the app gone
 * the pipeline goes first and the budgets shrink. The room, the running game audio and the
 * encoders are given up with a warning when their time is over. The state is destroyed at the end,
 * and the caller gets back the end and, if the app remains, the shared limit.
 */
#include "helper/live/live_end.hpp"

#include <algorithm>
#include <thread>

#include "base/log.hpp"
#include "helper/live/game_audio_track.hpp"
#include "helper/live/pipeline.hpp"
#include "media/hw_encoder.hpp"
#include "helper/shell/ipc.hpp"
#include "rtc/room.hpp"

namespace orvel::helper::live {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

void log(base::LogLevel level, std::string_view message,
         std::initializer_list<base::LogField> fields = {}) {
  base::logEvent(level, kLiveTarget, message, fields);
}

// A moment already past gives 0, so late steps get an empty budget and not a negative wait.
milliseconds leftUntil(Clock::time_point until) {
  return std::max(std::chrono::duration_cast<milliseconds>(until - Clock::now()), milliseconds(0));
}

// With 40 ms left a budget of 150 ms becomes 40; without a deadline the budget stands.
milliseconds cut(milliseconds budget, std::optional<Clock::time_point> until) {
  return until ? std::min(budget, leftUntil(*until)) : budget;
}

// closeStreamRoom reads these texts: one that starts with "not" turns its log line into a warning,
// which "none" for an absent track does not. Keep that prefix when rewording them.
std::string unpublish(rtc::Room& room, const std::optional<std::string>& track) {
  if (!track) return "none";
  // The client takes an unpublish only from a joined room; it does not wait for the server.
  if (!room.connected()) return "not unpublished: the room is gone";
  room.unpublishTrack(*track);
  return "unpublished";
}

void closeStreamRoom(milliseconds budget, StreamState& state,
                     const std::shared_ptr<GameAudio>& running) {
  // Taken out of the state, so a second call finds no room and returns, and setGameAudio no longer
  // starts anything.
  auto room = std::move(state.room);
  if (!room) return;
  const auto published = std::exchange(state.publishedVideo, std::nullopt);
  std::optional<std::string> videoTrack;
  if (published) videoTrack = published->trackId;
  std::optional<std::string> audioTrack;
  if (running) audioTrack = running->trackId;
  if (state.roomLost) {
    log(base::LogLevel::info, "live: the room is gone; close skipped");
    return;
  }
  const auto began = Clock::now();
  const auto outcome = leaveStreamRoom(*room, videoTrack, audioTrack, began + budget);
  const auto ms = std::chrono::duration_cast<milliseconds>(Clock::now() - began).count();
  if (!outcome.closed) {
    log(base::LogLevel::warn, "live: the room did not close in time",
        {{"limit_ms", static_cast<std::int64_t>(budget.count())},
         {"video", outcome.video},
         {"game_audio", outcome.gameAudio}});
  } else if (outcome.video.starts_with("not") || outcome.gameAudio.starts_with("not")) {
    log(base::LogLevel::warn, "live: the room closed; a track was not unpublished",
        {{"ms", static_cast<std::int64_t>(ms)},
         {"video", outcome.video},
         {"game_audio", outcome.gameAudio}});
  } else {
    log(base::LogLevel::info, "live: unpublished and closed",
        {{"ms", static_cast<std::int64_t>(ms)},
         {"video", outcome.video},
         {"game_audio", outcome.gameAudio}});
  }
}

void stopGameAudioCapture(std::shared_ptr<GameAudio> running, milliseconds budget,
                          StreamState& state, std::optional<Clock::time_point> until) {
  auto pending = std::exchange(state.pendingStops, {});
  // These are the unpublish tasks of earlier switch-offs. The budget applies to each wait by
  // itself; `until`, when set, is what bounds their sum.
  for (auto& task : pending) task.waitFor(cut(budget, until));
  if (!running) return;
  // `running` is captured by value: the stop may outlast the wait, and its copy keeps the parts
  // alive until it is done.
  const bool stopped = runBlockingFor(
      *state.runtime, [running] { stopGameAudioFeed(running->parts); }, cut(budget, until));
  if (!stopped) log(base::LogLevel::warn, "live: the game audio capture did not stop in time");
}

// Where pictures fell out between the capture and the wire, over the whole stream.
void logPictureCounts(const StreamState& state) {
  const auto count = [](const std::atomic<std::uint64_t>& n) {
    return static_cast<std::uint64_t>(n.load());
  };
  const auto* capture = state.captureStats.get();
  const auto& e = *state.encodeStats;
  log(base::LogLevel::debug, "live: picture counts",
      {{"arrived", capture ? count(capture->arrived) : 0},
       {"delivered", capture ? count(capture->delivered) : 0},
       {"taken", count(e.captured)},
       {"skipped", count(e.skipped)},
       {"repeated", count(e.repeated)},
       {"encodes", count(e.encodes)},
       {"encode_ms_max", static_cast<double>(e.encode_us_max.load()) / 1000.0},
       {"sent", count(state.sendStats->framesSent)}});
}

}  // namespace

std::string cutShort(StreamState& state, const LiveEnd& end) {
  log(base::LogLevel::info, "live: cut short", {{"reason", end.reason}, {"app_gone", end.appGone}});
  // Raised here but not cleared when the app is still there, so a later end cannot undo it;
  // endStream chooses its deadline by this flag.
  if (end.appGone) state.appGone = true;
  return end.reason;
}

LeaveOutcome leaveStreamRoom(rtc::Room& room, const std::optional<std::string>& videoTrack,
                             const std::optional<std::string>& audioTrack, Clock::time_point until) {
  LeaveOutcome outcome;
  (void)room.localParticipant();
  // Both tracks are unpublished before the close, because unpublish turns away a room that is no
  // longer connected.
  outcome.video = unpublish(room, videoTrack);
  outcome.gameAudio = unpublish(room, audioTrack);
  // The room may still be connected when close returns, so the loop asks every 5 ms up to `until`;
  // `closed` tells the state found after it.
  room.close();
  while (room.connected() && Clock::now() < until) std::this_thread::sleep_for(milliseconds(5));
  outcome.closed = !room.connected();
  return outcome;
}

FinishedEnd endStream(std::unique_ptr<StreamState> state, LiveEnd end) {
  const auto began = Clock::now();
  std::optional<Clock::time_point> deadline;
  if (state->appGone) deadline = began + kAppGoneEndLimit;
  // The orderly end and the runtime's shutdown share one limit, so that the final line is out
  // well before the app stops waiting for it.
  const auto orderlyBy = began + kOrderlyEndLimit;
  const auto until = deadline ? deadline : std::optional<Clock::time_point>(orderlyBy);

  state->pumpControl.send(PumpCommand::detach());
  if (state->gameAudioStart.valid()) {
    // A start that sees the stop request at its last check sends no result and ends its own feed,
    // so it needs no place in `running`.
    state->gameAudioStart.cancel();
    state->gameAudioStart = {};
  }
  std::shared_ptr<GameAudio> running;
  if (state->gameAudioPhase == GameAudioPhase::running) running = std::move(state->gameAudio);
  state->gameAudioPhase = GameAudioPhase::off;

  if (!deadline) {
    closeStreamRoom(cut(kStepBudget, until), *state, running);
    stopGameAudioCapture(running, kStepBudget, *state, until);
    stopPipeline(*state, until, kStepBudget);
  } else {
    // The short budgets, 120 ms here and 150 ms for each of the two steps below, leave part of the
    // deadline for the encoders' shutdown.
    stopPipeline(*state, deadline, milliseconds(120));
    if (leftUntil(*deadline) < milliseconds(500)) {
      log(base::LogLevel::warn, "live: the encoder's retire wait no longer fits the budget");
    }
    closeStreamRoom(cut(milliseconds(150), deadline), *state, running);
    stopGameAudioCapture(running, milliseconds(150), *state, deadline);
  }
  const bool retired = media::waitEncodersRetired(cut(kStepBudget, until));
  if (!retired) log(base::LogLevel::warn, "live: the hardware encoder did not shut down in time");

  logPictureCounts(*state);
  log(base::LogLevel::info, "live: done",
      {{"encoded", static_cast<std::uint64_t>(state->encodeStats->access_units.load())},
       {"keyframes", static_cast<std::uint64_t>(state->encodeStats->keyframes.load())},
       {"sent", static_cast<std::uint64_t>(state->sendStats->framesSent.load())},
       {"keyframe_requests", static_cast<std::uint64_t>(state->sendStats->keyframeRequests.load())},
       {"app_gone", state->appGone},
       {"retired", retired}});
  // Copied before the state is destroyed, since the flag may have been raised there and not in
  // `end`.
  end.appGone = state->appGone;
  state.reset();
  if (end.appGone) return {end, std::nullopt};
  return {end, orderlyBy};
}

void reportLiveEnded(const std::string& reason) {
  log(base::LogLevel::info, "live: ended", {{"reason", reason}});
  shell::sendFromLive(shell::ipcSender(),
                      proto::FromLive{proto::FromLiveState{proto::LiveState::ended, reason}});
}

}  // namespace orvel::helper::live

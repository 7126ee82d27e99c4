/*
 * Keeps the viewer window's state and decides, message by message, what the window, the app and
 * the session are told. Control enters at viewerUpdate, which hands the message to the handler for
 * its type; handlers change the one ViewerState, send lines and commands through its links, and
 * return window work as tasks for the caller to carry out. Ticks drive what depends on time: the
 * status line, the wait for a picture and the close after the end. Two states are final: nothing
 * here leaves the Ended phase or clears the closing flag. No lock is taken, so calls on one state
 * must not overlap.
 */
#include "helper/watch/viewer_state.hpp"

#include <cmath>
#include <cstdio>

#include "base/log.hpp"

namespace orvel::helper::watch {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

void log(base::LogLevel level, std::string_view message, std::initializer_list<base::LogField> fields = {}) {
  base::logEvent(level, kWatchTarget, message, fields);
}

// These casts drop the fraction: 3999 ms is 3 whole seconds. The waits in onTick and
// noPictureStage are compared in such whole seconds.
long long wholeMs(Clock::duration d) { return std::chrono::duration_cast<milliseconds>(d).count(); }
long long wholeSeconds(Clock::duration d) { return std::chrono::duration_cast<seconds>(d).count(); }
double secondsOf(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Converting a double outside the target's range is undefined in C++, so the ends are cut off
// first. The negated test also turns NaN into 0, which a plain value <= 0 would let through.
std::uint32_t clampU32(double value) {
  if (!(value > 0)) return 0;
  if (value >= 4294967295.0) return 4294967295u;
  return static_cast<std::uint32_t>(value);
}
// Window positions can be negative on a monitor left of or above the main one, so this one clamps
// at both ends; NaN becomes 0.
std::int32_t clampI32(double value) {
  if (std::isnan(value)) return 0;
  if (value <= -2147483648.0) return INT32_MIN;
  if (value >= 2147483647.0) return INT32_MAX;
  return static_cast<std::int32_t>(value);
}
// A negative duration gives 0 and one too long for 32 bits gives the largest value, so neither
// wraps round.
std::uint32_t msU32(Clock::duration d) {
  const auto ms = std::chrono::duration_cast<milliseconds>(d).count();
  return ms <= 0 ? 0 : (ms >= 4294967295LL ? 4294967295u : static_cast<std::uint32_t>(ms));
}

const char* codecText(StreamCodecKind codec) {
  return codec == StreamCodecKind::av1 ? "av1" : codec == StreamCodecKind::h264 ? "h264" : "unknown";
}

// Once closeReason is set, lines are dropped, so nothing follows the closing that closeViewer
// passed to the same link.
void sendLine(ViewerState& state, const proto::FromWatch& line) {
  if (state.closeReason || !state.links.lines) return;
  state.links.lines->send(line);
}

// Unlike sendLine this does not look at closeReason: closeViewer sends Close after setting it.
void sendCommand(ViewerState& state, WatchCommand command) {
  if (state.links.command) state.links.command(command);
}

// Without a window the flag stays as it was; flipping it with no task to match would leave the
// state claiming a mode the window never got.
std::optional<WindowTask> toggleFullscreen(ViewerState& state) {
  if (!state.windowId) return std::nullopt;
  state.fullscreen = !state.fullscreen;
  return window_task::SetMode{state.fullscreen};
}

// The window line after a move or resize, once the window has stopped changing: the place the
// window system reports at two statuses in a row (a window manager applies a move, a resize or
// the way back from fullscreen a little later than the toolkit says it), else the toolkit's.
void writeWindowPlace(ViewerState& state) {
  // In fullscreen the place is not the one to remember. geometryChanged stays set, so the line is
  // written after the return to a normal window, and clearing geometrySeen makes the two equal
  // readings start afresh.
  if (!state.geometryChanged || state.fullscreen || !state.scaleKnown) {
    state.geometrySeen.reset();
    return;
  }
  if (const auto real = state.links.geometry ? state.links.geometry() : std::nullopt) {
    // With readings A, B, B at three statuses, the first two are only stored and the third writes
    // B. The comparison also fails on the first reading, when nothing has been seen yet.
    if (state.geometrySeen != real) {
      state.geometrySeen = real;
      return;
    }
    state.position = real->position;
    state.size = real->size;
    state.positionKnown = true;
  }
  // A window may report its size but no position; the change then stays pending until a position
  // is known.
  if (!state.positionKnown) return;
  state.geometryChanged = false;
  state.geometrySeen.reset();
  proto::WindowRect rect;
  // The line carries scaled pixels: position 200 at scale 1.5 is sent as 300. onScale divides by
  // the scale on the way back in.
  rect.x = clampI32(std::round(static_cast<double>(state.position.x) * state.scale));
  rect.y = clampI32(std::round(static_cast<double>(state.position.y) * state.scale));
  rect.width = clampU32(std::round(static_cast<double>(state.size.width) * state.scale));
  rect.height = clampU32(std::round(static_cast<double>(state.size.height) * state.scale));
  sendLine(state, proto::FromWatch{proto::FromWatchWindow{rect}});
}

void writeStatus(ViewerState& state, Instant now) {
  // Frames per second between picture instants, not between ticks.
  const std::uint64_t n = state.pictures - state.picturesAtStatus;
  double fps = 0;
  // Later statuses measure from the last picture of the previous status, so n pictures span n
  // intervals: 30 pictures ending 0.5 s after that one give 60 fps. The first status has no such
  // anchor and starts at the first picture, so n pictures span n - 1 intervals: 31 over 0.5 s also
  // give 60. With no new picture the rate is 0.
  if (state.pictureAtStatus) {
    if (state.lastPictureAt && n > 0 && *state.lastPictureAt > *state.pictureAtStatus) {
      fps = static_cast<double>(n) / secondsOf(*state.lastPictureAt - *state.pictureAtStatus);
    }
  } else if (state.firstPictureAt && state.lastPictureAt && n >= 2 && *state.lastPictureAt > *state.firstPictureAt) {
    fps = static_cast<double>(n - 1) / secondsOf(*state.lastPictureAt - *state.firstPictureAt);
  }
  state.fps = static_cast<float>(fps);
  state.picturesAtStatus = state.pictures;
  state.pictureAtStatus = state.lastPictureAt;

  const std::uint64_t bytes = state.links.receive ? state.links.receive->bytes.load(std::memory_order_relaxed) : 0;
  // A byte counter that went backwards counts as no traffic instead of wrapping to a huge number.
  const std::uint64_t b = bytes >= state.bytesAtStatus ? bytes - state.bytesAtStatus : 0;
  // The floor of one millisecond keeps the division finite. 750000 bytes over one second are 6000
  // kbps.
  const double t = std::max(0.001, secondsOf(now - state.lastStatus));
  state.kbps = clampU32(std::round(static_cast<double>(b) * 8.0 / t / 1000.0));
  state.bytesAtStatus = bytes;
  state.lastStatus = now;

  proto::FromWatchStatus status;
  status.width = state.picture ? state.picture->width : 0;
  status.height = state.picture ? state.picture->height : 0;
  status.fps = static_cast<float>(std::round(fps * 10.0) / 10.0);
  status.kbps = state.kbps;
  status.frames = state.pictures;
  status.freezes = state.freezes.count;
  if (state.codec != StreamCodecKind::unknown) {
    status.codec = state.codec == StreamCodecKind::av1 ? proto::VideoCodec::av1 : proto::VideoCodec::h264;
  }
  if (state.decoder != DecoderKind::unknown) {
    status.decoder = state.decoder == DecoderKind::cpu ? proto::RunningDecoder::cpu : proto::RunningDecoder::gpu;
  }
  sendLine(state, proto::FromWatch{status});
  writeWindowPlace(state);
}

// Books a decoded picture: delays, freeze check, first-picture marks, then the phase. The freeze
// check compares with the previous picture's instant, which FreezeCounter keeps for itself.
void onPicture(ViewerState& state, const DecoderEvent& event, Instant started) {
  // Time the event waited before this update began. An instant later than the start counts as no
  // wait, so the worst values never see a negative.
  const auto lag = event.at > started ? Clock::duration::zero() : started - event.at;
  state.paceWorstLag = std::max(state.paceWorstLag, lag);
  state.netWorstLag = std::max(state.netWorstLag, lag);
  ++state.paceDecodes;

  ++state.pictures;
  const std::uint64_t intervalUs = state.links.receive ? state.links.receive->frameIntervalUs.load() : 0;
  // Three frame intervals, but at least 150 ms. At 33333 us per frame three make about 100 ms, so
  // 150 holds; at 100000 us the limit is 300 ms.
  const auto limit = std::max<Clock::duration>(milliseconds(150), std::chrono::microseconds(3 * intervalUs));
  reportFreeze(state.freezes, event.at, limit);
  state.lastPictureAt = event.at;
  if (!state.firstPictureAt) {
    state.firstPictureAt = event.at;
    if (state.links.sound) state.links.sound->notePicture();
  }
  // A picture ends the outage, so the next one gets its own single resubscribe.
  state.resubscribedOnce = false;
  state.codec = event.codec;
  state.decoder = event.decoder;
  // The picture is read from the slot, not from the event. When the slot gives none, the earlier
  // picture stays on show.
  if (state.links.slot) {
    if (auto picture = media::sharedSlotGet(*state.links.slot)) {
      if (state.links.marks) {
        const auto brightness = pictureBrightness(*picture);
        // Two thresholds keep one flash from being marked twice. Pictures at 200, 120 and 200 give
        // one mark, because 120 does not rearm it; only a picture below 81 does.
        if (brightness > 159 && !state.syncFlashSeen) {
          state.syncFlashSeen = true;
          state.links.marks->videoMark(event.at);
        } else if (brightness < 81) {
          state.syncFlashSeen = false;
        }
      }
      state.picture = std::move(picture);
    }
  }
  // A picture also brings the window back from NotReaching and CannotDecode. Ended is left out, so
  // a late picture cannot revive a finished stream.
  if (state.phase == ViewerPhase::Connecting || state.phase == ViewerPhase::NotReaching ||
      state.phase == ViewerPhase::CannotDecode) {
    if (state.pictures == 1) {
      log(base::LogLevel::info, "watch: first picture",
          {{"ms", wholeMs(state.links.now() - state.windowStart)}, {"codec", codecText(state.codec)}});
    }
    state.phase = ViewerPhase::Showing;
  }
}

// Runs the time-based work. In Ended the window stays up so its text can be read; since whole
// seconds must exceed 3, the first tick at 4 s or later closes it.
void onTick(ViewerState& state, std::vector<WindowTask>& tasks) {
  if (state.closing) return;
  const auto now = state.links.now();
  if (state.phase == ViewerPhase::Ended) {
    if (wholeSeconds(now - state.endedAt) > 3) {
      if (auto task = closeViewer(state, state.endedReason)) tasks.push_back(*task);
      return;
    }
  } else if ((state.phase == ViewerPhase::Connecting || state.phase == ViewerPhase::Showing) &&
             state.noPictureSince) {
    const auto stage = noPictureStage(*state.noPictureSince, state.lastPictureAt, state.resubscribedOnce, now);
    if (stage == 1) {
      log(base::LogLevel::warn, "watch: no picture; resubscribing once", {{"secs", 8}});
      state.resubscribedOnce = true;
      // Restarting the clock gives the request its own 8 seconds; without it the next tick would
      // already see stage 2. PictureRequestHandled restarts it again when the request has been
      // dealt with.
      state.noPictureSince = now;
      sendCommand(state, WatchCommand::RequestPicture);
    } else if (stage == 2) {
      log(base::LogLevel::warn, "watch: still no picture; the stream is not reaching this PC");
      state.phase = ViewerPhase::NotReaching;
    }
  }
  if (state.links.slot) {
    if (auto picture = media::sharedSlotGet(*state.links.slot)) {
      // Takes up a picture whose message has not been handled yet. An equal generation means the
      // same picture, and the held one is kept.
      if (!state.picture || picture->generation != state.picture->generation) state.picture = std::move(picture);
    }
  }
  if (now - state.lastStatus >= seconds(1)) writeStatus(state, now);
}

// Applies what the app says. Losing the app counts as a stop, while an ended stream goes to Ended
// first, so the viewer sees why before the window closes.
void onApp(ViewerState& state, const AppCommand& command, std::vector<WindowTask>& tasks) {
  auto close = [&](const char* reason) {
    if (auto task = closeViewer(state, reason)) tasks.push_back(*task);
  };
  if (const auto* prefs = std::get_if<shell::watch_command::Prefs>(&command)) {
    state.statsShown = prefs->showStats;
    state.volume = clampVolume(prefs->volume);
    if (state.links.sound) state.links.sound->setVolume(state.volume);
  } else if (std::holds_alternative<shell::watch_command::Ended>(command)) {
    enterEnded(state, "stream ended", "ended");
  } else if (std::holds_alternative<shell::watch_command::Stop>(command) ||
             std::holds_alternative<shell::AppGone>(command)) {
    close("stop");
  } else if (std::holds_alternative<shell::watch_command::Show>(command)) {
    if (!state.windowId) {
      log(base::LogLevel::info, "watch: Show before the window exists; ignored");
    } else {
      tasks.push_back(window_task::Raise{});
    }
  } else if (std::holds_alternative<shell::watch_command::Hello>(command)) {
    log(base::LogLevel::warn, "watch: already watching; a second hello is ignored");
  } else if (std::holds_alternative<shell::watch_command::Eof>(command)) {
    close("eof");
  }
}

void onSession(ViewerState& state, const WatchEvent& event) {
  const auto now = state.links.now();
  if (std::holds_alternative<watch_event::Joined>(event)) {
    // A repeated Joined must not push the deadline back, so only the first one starts the clock.
    if (!state.noPictureSince) state.noPictureSince = now;
  } else if (std::holds_alternative<watch_event::PictureRequestHandled>(event)) {
    state.noPictureSince = now;
  } else if (std::holds_alternative<watch_event::GameAudioSubscribed>(event)) {
    state.gameSound = true;
  } else if (const auto* ended = std::get_if<watch_event::RoomEnded>(&event)) {
    // Both endings show a text and close later by tick or press; the reason given then differs,
    // \"ended\" for a finished stream and \"failed\" for a lost one.
    if (ended->streamEnded) {
      enterEnded(state, "stream ended", "ended");
    } else {
      enterEnded(state, "connection lost", "failed");
    }
  } else if (const auto* failed = std::get_if<watch_event::JoinFailed>(&event)) {
    log(base::LogLevel::warn, "watch: no stream room", {{"words", failed->text}});
    enterEnded(state, "could not connect", "failed");
  } else if (const auto* net = std::get_if<watch_event::Net>(&event)) {
    proto::FromWatchNet line;
    const auto& f = net->figures;
    line.packets = f.packets;
    line.lost = f.lost;
    line.nacks = f.nacks;
    line.plis = f.plis;
    line.jitterMs = f.jitterMs;
    line.bufferMs = f.bufferMs;
    line.rttMs = f.rttMs;
    line.route = f.route;
    line.relay = f.relay;
    line.network = f.network;
    line.afterGap = f.afterGap;
    // The window's own worst delays travel with the network figures, so a stall can be laid to one
    // side or the other. Both restart at zero here; the handling time of this very message is
    // added afterwards in viewerUpdate and so belongs to the next line.
    line.windowLagMs = msU32(state.netWorstLag);
    line.windowHandleMs = msU32(state.netWorstHandling);
    state.netWorstLag = {};
    state.netWorstHandling = {};
    sendLine(state, proto::FromWatch{line});
  }
}

void onScale(ViewerState& state, float factor, std::vector<WindowTask>& tasks) {
  state.scaleKnown = true;
  state.scale = factor;
  // The remembered place needs both the window and its scale, and is tried once. At scale 1.5 a
  // stored x of 300 becomes 200 for the toolkit. A factor of zero or less is taken as 1 for the
  // division.
  if (state.windowId && state.placePending) {
    state.placePending = false;
    const float s = factor > 0 ? factor : 1.0f;
    const auto& p = state.place;
    // The test point lies 48 pixels in from the top left corner, so that corner region must be on
    // a monitor. If it is not, the window stays where it opened.
    if (state.links.onMonitor && state.links.onMonitor(p.x + 48, p.y + 48)) {
      tasks.push_back(window_task::Move{static_cast<float>(p.x) / s, static_cast<float>(p.y) / s});
      tasks.push_back(window_task::Resize{static_cast<float>(p.width) / s, static_cast<float>(p.height) / s});
    } else {
      log(base::LogLevel::info, "watch: the remembered place is on no monitor",
          {{"rect", std::to_string(p.x) + "," + std::to_string(p.y) + " " + std::to_string(p.width) + "x" +
                        std::to_string(p.height)}});
    }
  }
  if (state.fullscreenWanted && state.windowId && !state.fullscreen) {
    state.fullscreen = true;
    state.fullscreenWanted = false;
    tasks.push_back(window_task::SetMode{true});
  }
}

void onWindow(ViewerState& state, const WindowEvent& event, std::vector<WindowTask>& tasks) {
  // Opening fills in size and position without setting geometryChanged, so a window that nobody
  // moves or resizes causes no window line.
  if (const auto* opened = std::get_if<window_event::Opened>(&event)) {
    state.size = opened->size;
    if (opened->position) {
      state.position = *opened->position;
      state.positionKnown = true;
    }
  } else if (const auto* moved = std::get_if<window_event::Moved>(&event)) {
    state.position = moved->position;
    state.positionKnown = true;
    state.geometryChanged = true;
  } else if (const auto* resized = std::get_if<window_event::Resized>(&event)) {
    state.size = resized->size;
    state.geometryChanged = true;
  } else if (const auto* rescaled = std::get_if<window_event::Rescaled>(&event)) {
    state.scaleKnown = true;
    state.scale = rescaled->factor;
  } else if (std::holds_alternative<window_event::CloseRequested>(event)) {
    if (auto task = closeViewer(state, closeReasonByPhase(state))) tasks.push_back(*task);
  }
}

}  // namespace

// Reduces a decoder's event to what the viewer needs, stamped with the caller's instant, from
// which onPicture later works out the lag. Whatever is neither a picture nor a keyframe request
// becomes cannotDecode.
DecoderEvent toDecoderEvent(const media::DecodeEvent& event, Instant at) {
  DecoderEvent out;
  out.at = at;
  if (const auto* picture = std::get_if<media::PictureEvent>(&event)) {
    out.kind = DecoderEvent::Kind::picture;
    out.codec = picture->av1 ? StreamCodecKind::av1 : StreamCodecKind::h264;
    out.decoder = picture->software ? DecoderKind::cpu : DecoderKind::gpu;
  } else if (std::holds_alternative<media::NeedKeyframe>(event)) {
    out.kind = DecoderEvent::Kind::needsKeyframe;
  } else {
    out.kind = DecoderEvent::Kind::cannotDecode;
    out.codec = StreamCodecKind::av1;
  }
  return out;
}

// Counts a gap longer than the limit once, when the picture that ends it arrives. The first
// picture has nothing before it and only sets the mark; a gap of exactly the limit is no freeze.
void reportFreeze(FreezeCounter& counter, Instant now, Clock::duration limit) {
  if (counter.last) {
    const auto gap = now - *counter.last;
    if (gap > limit) {
      ++counter.count;
      base::logEvent(base::LogLevel::debug, kWatchTarget, "watch: freeze",
                     {{"gap_ms", wholeMs(gap)}, {"limit_ms", wholeMs(limit)}});
    }
  }
  counter.last = now;
}

// Gives 0 to keep waiting, 1 to resubscribe, 2 to give up. The wait counts from the later of clock
// start and last picture: with a start at 0 s and a picture at 5 s, 12 s is still stage 0 and 13 s
// is stage 1.
std::uint8_t noPictureStage(Instant clockStart, std::optional<Instant> lastPicture, bool resubscribedOnce,
                            Instant now) {
  const auto base = lastPicture ? std::max(clockStart, *lastPicture) : clockStart;
  if (wholeSeconds(now - base) < 8) return 0;
  return resubscribedOnce ? 2 : 1;
}

ViewerStart viewerStartOf(const proto::ToWatchHello& hello) {
  return ViewerStart{hello.streamer, hello.title, hello.window, hello.volume, hello.fullscreen, hello.showStats};
}

// keepAwake is built from links, not from the moved-from parameter, so links must be declared
// before it in the class. links.now is called without a test and must be set.
ViewerState::ViewerState(ViewerStart start, ViewerLinks l)
    : links(std::move(l)), keepAwake(links.keepAwake, "while watching", links.keepAwakeEnabled) {
  const auto now = links.now();
  windowStart = lastStatus = paceStart = now;
  streamer = std::move(start.streamer);
  title = std::move(start.title);
  // Place and fullscreen are only noted here; onScale acts on them once a window exists.
  if (start.place) {
    placePending = true;
    place = *start.place;
  }
  fullscreenWanted = start.fullscreen;
  statsShown = start.showStats;
  volume = clampVolume(start.volume);
  if (links.sound) links.sound->setVolume(volume);
}

std::string viewerTitle(const ViewerState& state) {
  if (state.streamer.empty()) return "Orvel stream";
  if (state.title.empty()) return state.streamer;
  return state.streamer + " \u00B7 " + state.title;
}

// A close by the viewer's own hand still tells the app how the stream stood: closing while no
// picture arrives reports \"no_picture\", not \"user\".
std::string closeReasonByPhase(const ViewerState& state) {
  switch (state.phase) {
    case ViewerPhase::Connecting:
    case ViewerPhase::Showing:
      return "user";
    case ViewerPhase::NotReaching:
      return "no_picture";
    case ViewerPhase::CannotDecode:
      return "failed";
    case ViewerPhase::Ended:
      return state.endedReason;
  }
  return "user";
}

// The first reason wins; a second call returns no task, so the lines, the Close command and the
// watchdog are each handled once. The watchdog starts last, after the orderly close has been asked
// for.
std::optional<WindowTask> closeViewer(ViewerState& state, const std::string& reason) {
  if (state.closing) return std::nullopt;
  state.closing = true;
  log(base::LogLevel::info, "watch: closing", {{"reason", reason}});
  if (state.links.lines) state.links.lines->close(reason);
  state.closeReason = reason;
  sendCommand(state, WatchCommand::Close);
  if (state.links.startWatchdog) state.links.startWatchdog();
  return window_task::Close{};
}

// The first ending keeps its text and time. A room end after a failed join therefore neither
// replaces \"could not connect\" nor restarts the wait before closing.
void enterEnded(ViewerState& state, const std::string& text, const std::string& reason) {
  if (state.phase == ViewerPhase::Ended) return;
  log(base::LogLevel::info, "watch: the stream is over", {{"line", text}, {"close", reason}});
  state.phase = ViewerPhase::Ended;
  state.endedText = text;
  state.endedReason = reason;
  state.endedAt = state.links.now();
}

// Handles one message and returns the window's tasks in the order they are to be done. Phase,
// keep-awake and timing are settled after the handler, so no handler has to see to them.
std::vector<WindowTask> viewerUpdate(ViewerState& state, const ViewerMessage& message) {
  using namespace viewer_message;
  const auto started = state.links.now();
  std::vector<WindowTask> tasks;
  auto push = [&](std::optional<WindowTask> task) {
    if (task) tasks.push_back(*task);
  };
  std::visit(
      [&](const auto& m) {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, App>) {
          onApp(state, m.command, tasks);
        } else if constexpr (std::is_same_v<M, Session>) {
          onSession(state, m.event);
        } else if constexpr (std::is_same_v<M, Decoder>) {
          switch (m.event.kind) {
            case DecoderEvent::Kind::picture:
              onPicture(state, m.event, started);
              break;
            case DecoderEvent::Kind::needsKeyframe:
              sendCommand(state, WatchCommand::RequestKeyframe);
              break;
            case DecoderEvent::Kind::cannotDecode:
              log(base::LogLevel::warn, "watch: this PC cannot decode the stream");
              // The end of the stream outranks this. Otherwise a later picture takes the phase
              // back to Showing.
              if (state.phase != ViewerPhase::Ended) state.phase = ViewerPhase::CannotDecode;
              break;
          }
        } else if constexpr (std::is_same_v<M, Tick>) {
          onTick(state, tasks);
        } else if constexpr (std::is_same_v<M, StopWatching>) {
          push(closeViewer(state, closeReasonByPhase(state)));
        } else if constexpr (std::is_same_v<M, ToggleFullscreen>) {
          push(toggleFullscreen(state));
        } else if constexpr (std::is_same_v<M, ToggleMute>) {
          if (state.links.sound) state.links.sound->setMuted(!state.links.sound->isMuted());
        } else if constexpr (std::is_same_v<M, VolumeChanged>) {
          // Only the sound follows the slider while it moves; the app gets one line on release,
          // not one per step. 50 percent becomes 0.5.
          state.volume = clampVolume(m.percent / 100.0f);
          if (state.links.sound) state.links.sound->setVolume(state.volume);
        } else if constexpr (std::is_same_v<M, VolumeReleased>) {
          sendLine(state, proto::FromWatch{proto::FromWatchVolume{state.volume}});
        } else if constexpr (std::is_same_v<M, Pressed>) {
          if (state.phase == ViewerPhase::Ended) {
            push(closeViewer(state, state.endedReason));
          } else {
            const auto now = state.links.now();
            // Two presses less than 400 ms apart toggle fullscreen. The pair is then forgotten: of
            // presses at 0, 300 and 600 ms the second toggles and the third merely starts a new
            // pair.
            if (state.lastPress && now - *state.lastPress < milliseconds(400)) {
              state.lastPress.reset();
              push(toggleFullscreen(state));
            } else {
              state.lastPress = now;
            }
          }
        } else if constexpr (std::is_same_v<M, Escape>) {
          if (state.fullscreen && state.windowId) {
            state.fullscreen = false;
            tasks.push_back(window_task::SetMode{false});
          }
        } else if constexpr (std::is_same_v<M, WindowKnown>) {
          // The id is stored before the scale is asked for, because onScale places nothing without
          // a window.
          state.windowId = m.id;
          if (m.id) tasks.push_back(window_task::AskScale{});
        } else if constexpr (std::is_same_v<M, ScaleFactor>) {
          onScale(state, m.factor, tasks);
        } else if constexpr (std::is_same_v<M, Window>) {
          onWindow(state, m.event, tasks);
        } else if constexpr (std::is_same_v<M, Raised>) {
          log(base::LogLevel::info, "watch: raised on the app's Show", {{"front", m.front}});
        }
      },
      message);

  const auto done = state.links.now();
  const auto handling = done - started;
  state.paceWorstHandling = std::max(state.paceWorstHandling, handling);
  state.netWorstHandling = std::max(state.netWorstHandling, handling);
  if (done - state.paceStart >= seconds(10)) {
    log(base::LogLevel::info, "watch: window pace",
        {{"decodes", state.paceDecodes},
         {"max_handle_ms", wholeMs(state.paceWorstHandling)},
         {"max_lag_ms", wholeMs(state.paceWorstLag)}});
    // The new ten-second span starts with this message, whose handling time is already in the
    // figures just logged. Spans are checked only when a message arrives, so they can run longer.
    state.paceStart = started;
    state.paceWorstHandling = {};
    state.paceWorstLag = {};
    state.paceDecodes = 0;
  }
  // Set after each message from the phase alone, so leaving Showing by whatever path lets the PC
  // sleep again, and so does closing.
  state.keepAwake.setKeepAwake(state.phase == ViewerPhase::Showing && !state.closing);
  return tasks;
}

std::string phaseText(const ViewerState& state) {
  switch (state.phase) {
    case ViewerPhase::Connecting:
      return "connecting\u2026";
    case ViewerPhase::Showing:
      return "";
    case ViewerPhase::NotReaching:
      return "The stream is not reaching you";
    case ViewerPhase::CannotDecode:
      return "This PC cannot decode this stream";
    case ViewerPhase::Ended:
      return state.endedText;
  }
  return "";
}

bool liveBadgeShown(const ViewerState& state) { return state.phase != ViewerPhase::Ended; }

// Minutes are not folded into hours: 3725 seconds read 62:05. A negative time reads 0:00.
std::string timeWatched(Clock::duration watched) {
  const auto total = std::max<long long>(0, wholeSeconds(watched));
  char text[48];
  std::snprintf(text, sizeof text, "%lld:%02lld", total / 60, total % 60);
  return text;
}

// Builds for example \"1920×1080 · 60 fps · 6.0 Mbps · AV1\" from the figures of the last status,
// so the rates change with each status and not with each picture. Only CPU decoding is named.
std::string statsLine(const ViewerState& state) {
  if (!state.picture || state.picture->width == 0 || state.picture->height == 0) return "waiting for the picture";
  const double fps = std::round(static_cast<double>(state.fps));
  const auto wholeFps = fps <= 0 ? 0ull : (fps >= 4294967295.0 ? 4294967295ull : static_cast<unsigned long long>(fps));
  char text[160];
  std::snprintf(text, sizeof text, "%u\u00D7%u \u00B7 %llu fps \u00B7 %.1f Mbps", state.picture->width,
                state.picture->height, wholeFps, static_cast<double>(state.kbps) / 1000.0);
  std::string line = text;
  if (state.codec != StreamCodecKind::unknown) line += state.codec == StreamCodecKind::av1 ? " \u00B7 AV1" : " \u00B7 H.264";
  if (state.decoder == DecoderKind::cpu) line += " \u00B7 CPU";
  return line;
}

}  // namespace orvel::helper::watch

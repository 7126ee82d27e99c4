#pragma once

// The viewer window as state and messages: one state record, one update function that takes one
// message at a time and answers with window tasks, driven by the window's loop on the main
// thread. Time comes from an injected clock, so the whole behaviour runs under test without a
// window.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "media/decode_thread.hpp"
#include "media/keep_awake.hpp"
#include "helper/watch/sound_output.hpp"
#include "helper/watch/sync_mark_matcher.hpp"
#include "helper/watch/watch_types.hpp"

namespace orvel::helper::watch {

enum class ViewerPhase { Connecting, Showing, NotReaching, CannotDecode, Ended };
enum class StreamCodecKind { unknown, h264, av1 };
enum class DecoderKind { unknown, gpu, cpu };

struct DecoderEvent {
  enum class Kind { picture, needsKeyframe, cannotDecode };
  Instant at;  // when the forwarder took it from the decode thread
  Kind kind = Kind::picture;
  StreamCodecKind codec = StreamCodecKind::unknown;
  DecoderKind decoder = DecoderKind::unknown;
};

// The decode thread's event as the window takes it.
DecoderEvent toDecoderEvent(const media::DecodeEvent& event, Instant at);

struct LogicalPoint {
  float x = 0;
  float y = 0;
  bool operator==(const LogicalPoint&) const = default;
};
struct LogicalSize {
  float width = 0;
  float height = 0;
  bool operator==(const LogicalSize&) const = default;
};
// The window's inner area on the screen.
struct WindowGeometry {
  LogicalPoint position;
  LogicalSize size;
  bool operator==(const WindowGeometry&) const = default;
};

namespace window_event {
struct Opened {
  std::optional<LogicalPoint> position;
  LogicalSize size;
};
struct Moved {
  LogicalPoint position;
};
struct Resized {
  LogicalSize size;
};
struct Rescaled {
  float factor = 1;
};
struct CloseRequested {};
struct Other {};
}  // namespace window_event
using WindowEvent = std::variant<window_event::Opened, window_event::Moved, window_event::Resized,
                                 window_event::Rescaled, window_event::CloseRequested, window_event::Other>;

namespace viewer_message {
struct App {
  AppCommand command;
};
struct Session {
  WatchEvent event;
};
struct Decoder {
  DecoderEvent event;
};
struct Tick {};
struct StopWatching {};
struct ToggleFullscreen {};
struct ToggleMute {};
struct VolumeChanged {
  float percent = 0;
};
struct VolumeReleased {};
struct Pressed {};
struct Escape {};
struct WindowKnown {
  std::optional<std::uint64_t> id;
};
struct ScaleFactor {
  float factor = 1;
};
struct Window {
  WindowEvent event;
};
struct Raised {
  bool front = false;
};
}  // namespace viewer_message

using ViewerMessage =
    std::variant<viewer_message::App, viewer_message::Session, viewer_message::Decoder, viewer_message::Tick,
                 viewer_message::StopWatching, viewer_message::ToggleFullscreen, viewer_message::ToggleMute,
                 viewer_message::VolumeChanged, viewer_message::VolumeReleased, viewer_message::Pressed,
                 viewer_message::Escape, viewer_message::WindowKnown, viewer_message::ScaleFactor,
                 viewer_message::Window, viewer_message::Raised>;

namespace window_task {
struct Move {
  float x = 0;
  float y = 0;
  bool operator==(const Move&) const = default;
};
struct Resize {
  float width = 0;
  float height = 0;
  bool operator==(const Resize&) const = default;
};
struct SetMode {
  bool fullscreen = false;
  bool operator==(const SetMode&) const = default;
};
struct Close {
  bool operator==(const Close&) const = default;
};
struct Raise {
  bool operator==(const Raise&) const = default;
};
struct AskScale {
  bool operator==(const AskScale&) const = default;
};
}  // namespace window_task
using WindowTask = std::variant<window_task::Move, window_task::Resize, window_task::SetMode, window_task::Close,
                                window_task::Raise, window_task::AskScale>;

struct FreezeCounter {
  std::uint64_t count = 0;
  std::optional<Instant> last;
};

// A new picture: a gap above `limit` since the last one counts as a freeze.
void reportFreeze(FreezeCounter& counter, Instant now, Clock::duration limit);
// 0, or 1 (resubscribe) / 2 (give up) once 8 whole seconds passed without a picture.
std::uint8_t noPictureStage(Instant clockStart, std::optional<Instant> lastPicture, bool resubscribedOnce,
                            Instant now);

// What the window shares with the other threads and the platform.
struct ViewerLinks {
  std::function<Instant()> now = [] { return Clock::now(); };
  std::shared_ptr<media::PictureSlot> slot;
  std::shared_ptr<ReceiveStats> receive;
  std::shared_ptr<SoundControl> sound;
  std::shared_ptr<SoundStats> soundStats;
  std::function<void(WatchCommand)> command;  // to the session; a gone session drops it
  WatchLines* lines = nullptr;
  std::shared_ptr<SyncMarkMatcher> marks;
  // Whether a physical point lies on a monitor.
  std::function<bool(std::int32_t x, std::int32_t y)> onMonitor;
  // Starts the thread that ends the process 3 s after the first close.
  std::function<void()> startWatchdog;
  // Where the window really stands now, as the window system says (a window manager may have
  // placed it elsewhere than the toolkit's last event said); none when it cannot say.
  std::function<std::optional<WindowGeometry>()> geometry;
  media::KeepAwakeHooks keepAwake;
  bool keepAwakeEnabled = true;
};

// What the launch takes from the hello.
struct ViewerStart {
  std::string streamer;
  std::string title;
  std::optional<proto::WindowRect> place;
  float volume = 1;
  bool fullscreen = false;
  bool showStats = false;
};
ViewerStart viewerStartOf(const proto::ToWatchHello& hello);

struct ViewerState {
  ViewerState(ViewerStart start, ViewerLinks links);
  ViewerState(const ViewerState&) = delete;
  ViewerState& operator=(const ViewerState&) = delete;

  ViewerLinks links;
  // window
  std::optional<std::uint64_t> windowId;
  float scale = 0;
  bool scaleKnown = false;
  bool positionKnown = false;
  LogicalPoint position;
  LogicalSize size{1120, 700};
  bool geometryChanged = false;
  std::optional<WindowGeometry> geometrySeen;  // the real geometry at the last status, to settle
  bool placePending = false;
  proto::WindowRect place;
  bool fullscreen = false;
  bool fullscreenWanted = false;
  bool statsShown = false;
  std::optional<Instant> lastPress;
  Instant windowStart;
  std::string streamer;
  std::string title;
  // phase
  ViewerPhase phase = ViewerPhase::Connecting;
  std::string endedText;
  std::string endedReason;
  Instant endedAt{};
  bool closing = false;
  std::optional<std::string> closeReason;
  // no picture
  std::optional<Instant> noPictureSince;
  bool resubscribedOnce = false;
  // pictures
  std::shared_ptr<const media::DecodedFrame> picture;
  std::uint64_t pictures = 0;
  std::optional<Instant> firstPictureAt;
  std::optional<Instant> lastPictureAt;
  FreezeCounter freezes;
  StreamCodecKind codec = StreamCodecKind::unknown;
  DecoderKind decoder = DecoderKind::unknown;
  // sound
  float volume = 1;
  bool gameSound = false;
  bool syncFlashSeen = false;
  // figures
  Instant lastStatus;
  std::uint64_t picturesAtStatus = 0;
  std::optional<Instant> pictureAtStatus;
  std::uint64_t bytesAtStatus = 0;
  float fps = 0;
  std::uint32_t kbps = 0;
  Instant paceStart;
  std::uint32_t paceDecodes = 0;
  Clock::duration paceWorstHandling{};
  Clock::duration paceWorstLag{};
  Clock::duration netWorstHandling{};
  Clock::duration netWorstLag{};

  media::KeepAwake keepAwake;
};

// The window's title: "Orvel stream", the streamer, or "streamer · title".
std::string viewerTitle(const ViewerState& state);

std::vector<WindowTask> viewerUpdate(ViewerState& state, const ViewerMessage& message);

// The close reason that a user's close gives in the current phase.
std::string closeReasonByPhase(const ViewerState& state);

// Closes once: the `closed` line, Close to the session, the exit watchdog; the window's close.
std::optional<WindowTask> closeViewer(ViewerState& state, const std::string& reason);
void enterEnded(ViewerState& state, const std::string& text, const std::string& reason);

// The phase's words in the middle of the window.
std::string phaseText(const ViewerState& state);
// Whether the header shows the live badge, the time watched and the statistics: not once the
// stream is over, whose words stand in the middle instead.
bool liveBadgeShown(const ViewerState& state);
// "1920×1080 · 60 fps · 8.4 Mbps · H.264", or "waiting for the picture".
std::string statsLine(const ViewerState& state);
// "0:07", "12:05", "75:00".
std::string timeWatched(Clock::duration watched);

}  // namespace orvel::helper::watch

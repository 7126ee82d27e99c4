#pragma once

// What the threads of a watch share: the commands of the viewer window to the watch session, the
// session's events to the window, the receive counters, the game sound's volume and mute, and
// the one writer of the watch's lines to the app, whose `closed` line is the last.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "helper/shell/session_queues.hpp"
#include "proto/helper_lines.hpp"

namespace orvel::helper::watch {

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;

inline constexpr std::string_view kWatchTarget = "orvel_stream::watch";
inline constexpr std::string_view kWindowTarget = "orvel_stream::watch::window";
inline constexpr std::string_view kSoundTarget = "orvel_stream::watch::sound";
inline constexpr std::string_view kJitterTarget = "orvel_stream::watch::jitter";
inline constexpr std::string_view kMarksTarget = "orvel_stream::watch::marks";

// The app's lines after the hello, the end of its input and its process gone.
using AppCommand = shell::WatchCommand;

// The window's requests to the session, one byte each.
enum class WatchCommand : std::uint8_t { RequestKeyframe = 0, RequestPicture = 1, Close = 2 };

// The figures of one statistics interval of the screen share; the window adds its two.
struct NetFigures {
  std::uint64_t packets = 0;
  std::uint64_t lost = 0;
  std::uint32_t nacks = 0;
  std::uint32_t plis = 0;
  float jitterMs = 0;
  std::optional<float> bufferMs;
  std::optional<float> rttMs;
  std::optional<std::string> route;
  std::optional<std::string> relay;
  std::optional<std::string> network;
  std::uint64_t afterGap = 0;
  bool operator==(const NetFigures&) const = default;
};

namespace watch_event {
struct Joined {
  bool operator==(const Joined&) const = default;
};
struct PictureRequestHandled {
  bool operator==(const PictureRequestHandled&) const = default;
};
struct ScreenShareSubscribed {
  bool operator==(const ScreenShareSubscribed&) const = default;
};
struct GameAudioSubscribed {
  bool operator==(const GameAudioSubscribed&) const = default;
};
// The room went away: deleted (the stream is over) or lost.
struct RoomEnded {
  bool streamEnded = false;
  bool operator==(const RoomEnded&) const = default;
};
struct JoinFailed {
  std::string text;
  bool operator==(const JoinFailed&) const = default;
};
struct Net {
  NetFigures figures;
  bool operator==(const Net&) const = default;
};
}  // namespace watch_event

using WatchEvent =
    std::variant<watch_event::Joined, watch_event::PictureRequestHandled,
                 watch_event::ScreenShareSubscribed, watch_event::GameAudioSubscribed,
                 watch_event::RoomEnded, watch_event::JoinFailed, watch_event::Net>;

// Running totals of the received screen share; the receive task writes, others read.
struct ReceiveStats {
  std::atomic<std::uint64_t> bytes{0};
  std::atomic<std::uint64_t> units{0};
  std::atomic<std::uint64_t> afterGap{0};
  std::atomic<std::uint64_t> frameIntervalUs{0};  // 0 while unknown
  std::atomic<bool> unshownCodecNoted{false};     // a stream of a codec we cannot show was logged
};

// The game sound's volume (0..2) and mute, set by the window, read by the sound output; and
// whether the window has shown a picture yet, before which the sound is not played.
class SoundControl {
 public:
  explicit SoundControl(float volume = 1.0f) { setVolume(volume); }
  // Clamped to 0..2; not a number counts as 0.
  void setVolume(float volume);
  float volume() const { return volume_.load(std::memory_order_relaxed); }
  void setMuted(bool muted) { muted_.store(muted, std::memory_order_relaxed); }
  bool isMuted() const { return muted_.load(std::memory_order_relaxed); }
  // 0 while muted, else the volume.
  float gain() const { return isMuted() ? 0.0f : volume(); }
  void notePicture() { picture_.store(true, std::memory_order_relaxed); }
  bool pictureShown() const { return picture_.load(std::memory_order_relaxed); }

 private:
  std::atomic<float> volume_{1.0f};
  std::atomic<bool> muted_{false};
  std::atomic<bool> picture_{false};
};

float clampVolume(float volume);

// The sound output's state as the window reads it.
enum class SoundOutputState : std::uint8_t { none = 0, open = 1, noDevice = 2 };

// The watch's lines to the app. `closed` is written once, whatever asks for it and from which
// thread; after it nothing more is written.
class WatchLines {
 public:
  using Write = std::function<void(const proto::FromWatch&)>;
  explicit WatchLines(Write write) : write_(std::move(write)) {}

  // False (and nothing written) once `closed` has been.
  bool send(const proto::FromWatch& line);
  // Writes `closed` with the reason unless one was written already; true when this call wrote it.
  bool close(const std::string& reason);
  bool closed() const;

 private:
  Write write_;
  mutable std::mutex mutex_;
  bool closed_ = false;
};

// The process's writer: through the helper's output queue.
WatchLines& processWatchLines();

}  // namespace orvel::helper::watch

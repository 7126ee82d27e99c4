#pragma once

// What a live stream owns once its pipeline runs: the channels to the encode thread and the pump,
// the shared counters, the capture and test source, the room, the published track, the game
// audio and the flags the session and its end read. Owned by the session task alone; the threads
// get their own channel ends and counters.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/channel.hpp"
#include "helper/live/game_audio_feed.hpp"
#include "helper/live/live_event.hpp"
#include "media/live_thread.hpp"
#include "helper/live/noise_source.hpp"
#include "media/adapt.hpp"
#include "media/capture.hpp"
#include "media/encode_thread.hpp"
#include "media/starve.hpp"
#include "media/test_window_source.hpp"
#include "media/unit_pump.hpp"
#include "helper/shell/session_runtime.hpp"
#include "proto/helper_lines.hpp"
#include "rtc/bridge/encoded_video_source.hpp"

namespace orvel::rtc {
class Room;
}

namespace orvel::helper::live {

using media::LiveThread;

using proto::VideoCodec;

using media::PumpCommand;
using media::SendStats;

// The video track as published.
struct PublishedVideo {
  std::string trackId;
  VideoCodec codec = VideoCodec::h264;
  std::uint32_t maxKbps = 0;
};

// The quality in force, as the app's lines gave it.
struct LiveQuality {
  std::optional<std::uint32_t> maxHeight;
  std::uint32_t fps = 0;
  std::uint32_t maxKbps = 0;
};
// The app's record with every value brought into u32 (negative as 0, too large as the largest).
LiveQuality liveQualityOf(const proto::StreamQuality& quality);
std::string qualityText(const proto::StreamQuality& quality);

// The counters at the previous tick.
struct TickBaselines {
  std::uint64_t taken = 0;
  std::uint64_t encoded = 0;
  std::uint64_t sent = 0;
  std::uint64_t bytes = 0;
  std::uint64_t captureFrames = 0;
  std::uint64_t captureDelayUs = 0;
  std::uint64_t encodeCalls = 0;
  std::uint64_t encodeUs = 0;
};

// What is being shared: a listed window, a monitor, or a test pattern (this process's own).
struct SourceRecord {
  std::string title;
  std::optional<std::string> exe;
  std::int64_t handle = 0;
  std::optional<std::uint32_t> pid;  // none for a screen
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool screen = false;
};

enum class GameAudioPhase { off, starting, running };

struct StreamState {
  base::Sender<media::EncoderCommand> encoderCommands;
  base::Sender<PumpCommand> pumpControl;
  // The painted or plain test source, kept beside the capture until it stops.
  std::unique_ptr<NoiseTestSource> noiseSource;
  std::unique_ptr<media::TestWindowSource> testWindow;

  GameAudioPhase gameAudioPhase = GameAudioPhase::off;
  std::shared_ptr<GameAudio> gameAudio;  // while running
  std::vector<shell::TaskHandle> pendingStops;
  shell::TaskHandle gameAudioStart;
  bool gameAudioWanted = false;

  media::StarveState starve;
  std::optional<media::FpsLadder> ladder;
  SourceRecord source;
  std::optional<PublishedVideo> publishedVideo;
  LiveQuality quality;
  TickBaselines baselines;
  std::chrono::steady_clock::time_point lastTick;
  base::Sender<LiveEvent> events;

  std::shared_ptr<media::EncodeStats> encodeStats;
  std::shared_ptr<media::CaptureStats> captureStats;
  std::shared_ptr<SendStats> sendStats;
  LiveThread pumpThread;
  LiveThread encodeThread;
  std::unique_ptr<media::WindowCapture> capture;
  std::shared_ptr<rtc::Room> room;

  std::uint32_t appPid = 0;
  VideoCodec wantedCodec = VideoCodec::h264;
  bool encoderIsX264 = false;
  bool syncMarksSource = false;
  bool roomLost = false;
  bool appGone = false;

  // Where the game-audio tasks run.
  shell::SessionRuntime* runtime = nullptr;
};

}  // namespace orvel::helper::live

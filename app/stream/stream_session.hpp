#pragma once

// The streaming side of one login session: the user's own stream (`live`), the streams the user
// watches (`watch`) and the one queue of token asks both share. Server frames, call changes,
// probe results and streaming settings reach the two controllers only through here.

#include <qcoro/qcorotask.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/platform/clock.hpp"
#include "app/sound/cue.hpp"
#include "app/stream/live_controller.hpp"
#include "app/stream/stream_asks.hpp"
#include "app/stream/watch_controller.hpp"
#include "app/voice/call_controller.hpp"

namespace orvel::stream {

// The call as the stream session follows it.
struct CallView {
  voice::CallPhase phase = voice::CallPhase::idle;
  std::optional<std::int64_t> channel;
};

class StreamSession {
 public:
  // A hook left empty answers neutrally: no call, no world, no helper, nothing sent.
  struct Deps {
    std::function<CallView()> call;
    std::function<void(sound::Cue)> playCue;
    bool inAppLive = false;
    std::shared_ptr<HelperLauncher> launcher;
    std::function<std::optional<std::string>()> livekitUrl;
    std::optional<int> maxOpen;
    std::function<void()> probeRetry;
    std::function<std::optional<proto::Probe>()> probe;
    std::function<void(settings::AppSettings)> writeSettings;
    std::function<void(const proto::ClientMsg&)> send;
    std::function<settings::AppSettings()> settings;
    std::function<std::optional<std::vector<proto::VideoCodec>>()> decoders;
    WatchOpener opener;
    std::function<void(const WatchReport&)> sendWatchReport;
    std::function<state::Snapshot()> world;
    std::int64_t appPid = 0;
    std::function<Micros()> wallNow;
  };

  StreamSession(Deps deps, platform::Clock& clock);
  ~StreamSession();
  StreamSession(const StreamSession&) = delete;
  StreamSession& operator=(const StreamSession&) = delete;

  LiveController& live() { return *live_; }
  WatchController& watch() { return *watch_; }
  const std::shared_ptr<LiveController>& liveHandle() const { return live_; }
  const std::shared_ptr<WatchController>& watchHandle() const { return watch_; }
  bool closed() const { return closed_; }
  // The frames it was handed, for the order the dispatcher keeps.
  int framesSeen() const { return framesSeen_; }

  // Every server frame, after the world reducer and the voice session have seen it.
  void onServer(const proto::ServerMsg& frame);
  // Each change notification of the call.
  void callChanged();
  // Saves the streaming settings and tells the controllers what changed.
  void updateSettings(const settings::StreamSettings& streaming);
  void probeChanged();
  // Once; completes when both controllers have shut down.
  QCoro::Task<> close();

 private:
  std::optional<std::int64_t> me() const;
  void expired(std::int64_t key);
  void onToken(const proto::ServerStreamToken& token);
  // A stream or watch of mine that a token for `streamer` would belong to.
  bool holds(std::int64_t streamer) const;
  // Ends what a token that nobody wants opened on the server.
  void takeBack(const proto::ServerStreamToken& token);

  Deps deps_;
  platform::Clock& clock_;
  std::shared_ptr<StreamAsks> asks_;
  std::shared_ptr<LiveController> live_;
  std::shared_ptr<WatchController> watch_;
  std::optional<std::int64_t> lastChannel_;
  bool inVoice_ = false;
  bool closed_ = false;
  int framesSeen_ = 0;
};

}  // namespace orvel::stream

#pragma once

// The publisher of builds that stream their own screen: started by the stream service as a
// program of its own, it takes the live lines the helper would read and answers with the lines
// the helper would write. It is small: one stream per process, the screen only, no changes while
// live. The screen is captured and encoded to H.264 here (media's chain) and published on the
// room client as the stream's screen share, with the game sound when asked.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <qcoro/qcorotask.h>

#include "app/platform/clock.hpp"
#include "proto/helper_lines.hpp"

namespace orvel::voice {
class RoomLink;
}

namespace orvel::publish {

class ScreenShare;
class GameSound;

struct HeadsetCapture {
  std::uint32_t fps = 0;
  std::uint32_t height = 0;
  std::uint32_t width = 0;
  friend bool operator==(const HeadsetCapture&, const HeadsetCapture&) = default;
};

// 16:9 at the asked height (1080 at most, and when none is asked), both sides even, 30 fps at
// most.
HeadsetCapture headsetCapture(const proto::StreamQuality& quality);

// kbps over the last sample: none without a byte count now, a previous one and a gap of at least
// a millisecond.
std::uint32_t sampleKbps(std::optional<std::uint64_t> bytes, std::optional<std::uint64_t> lastBytes,
                         std::optional<platform::Millis> elapsed);

class Publisher : public std::enable_shared_from_this<Publisher> {
 public:
  struct Deps {
    // One line for the app.
    std::function<void(const std::string&)> output;
    // A diagnostic line ("orvel stream: " and the text).
    std::function<void(const std::string&)> say;
    platform::Clock* clock = nullptr;
  };

  explicit Publisher(Deps deps);
  ~Publisher();

  void take(const std::string& line);
  bool finished() const { return finished_; }

 private:
  QCoro::Task<> goLive(proto::ToLiveStart start);
  QCoro::Task<> shareScreen(HeadsetCapture capture, std::uint32_t maxKbps);
  QCoro::Task<> publishGameSound();
  QCoro::Task<> statsTick();
  void finish(std::optional<std::string> reason);
  template <class Kind>
  void send(const Kind& message);

  Deps deps_;
  bool started_ = false;
  bool finished_ = false;
  bool gameSound_ = false;
  bool reading_ = false;
  std::uint32_t targetKbps_ = 0;
  std::shared_ptr<std::atomic<bool>> cancelled_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<voice::RoomLink> room_;
  std::shared_ptr<ScreenShare> screen_;
  std::shared_ptr<GameSound> sound_;
  std::string videoSid_;
  std::optional<std::uint64_t> lastBytes_;
  std::optional<platform::Millis> lastTime_;
  std::uint64_t lastFrames_ = 0;
  platform::Timer stats_;
};

}  // namespace orvel::publish

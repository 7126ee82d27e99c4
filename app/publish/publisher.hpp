#pragma once

// The publisher of builds that stream their own screen: started by the stream service as a
// program of its own, it takes the live lines the helper would read and answers with the lines
// the helper would write. It is small: one stream per process, the screen only, no changes while
// live. The capture, the H.264 encoding and the room are the stream helper's own, run as a
// child in live mode for the screen; this side keeps the rules of the publisher (the capture
// size, what is taken while live, the figures of every second, the ends).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/platform/clock.hpp"
#include "app/stream/helper_link.hpp"
#include "app/stream/helper_process.hpp"
#include "proto/helper_lines.hpp"

namespace orvel::publish {

struct HeadsetCapture {
  std::uint32_t fps = 0;
  std::uint32_t height = 0;
  std::uint32_t width = 0;
  friend bool operator==(const HeadsetCapture&, const HeadsetCapture&) = default;
};

// 16:9 at the asked height (1080 at most, and when none is asked), both sides even, 30 fps at
// most.
HeadsetCapture headsetCapture(const proto::StreamQuality& quality);

class Publisher : public std::enable_shared_from_this<Publisher> {
 public:
  struct Deps {
    // One line for the app.
    std::function<void(const std::string&)> output;
    // A diagnostic line ("orvel stream: " and the text).
    std::function<void(const std::string&)> say;
    std::shared_ptr<stream::HelperLauncher> media;
    platform::Clock* clock = nullptr;
    std::int64_t pid = 0;
    // The screen the capture takes.
    std::string screen = "m:0";
  };

  explicit Publisher(Deps deps);
  ~Publisher();

  void take(const std::string& line);
  bool finished() const { return finished_; }

 private:
  QCoro::Task<> goLive(proto::ToLiveStart start);
  void fromMedia(const proto::FromLive& message);
  void statsTick();
  void finish(std::optional<std::string> reason);
  template <class Kind>
  void send(const Kind& message);

  Deps deps_;
  bool started_ = false;
  bool finished_ = false;
  bool live_ = false;
  bool gameSound_ = false;
  std::uint32_t targetKbps_ = 0;
  std::shared_ptr<stream::HelperLink<proto::FromLive>> media_;
  std::optional<proto::FromLiveStats> lastSample_;
  platform::Timer stats_;
};

}  // namespace orvel::publish

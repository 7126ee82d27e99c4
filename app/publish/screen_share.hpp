#pragma once

// The publisher's screen share: the screen captured and encoded at the capture size (media's
// chain), and the pump that hands its access units to the published track, keyframe requests
// and the room's rate estimate going back to the encoder.

#include <cstdint>
#include <memory>
#include <string>

#include "base/result.hpp"
#include "media/encode_chain.hpp"
#include "media/unit_pump.hpp"
#include "rtc/bridge/encoded_video_source.hpp"

namespace orvel::publish {

class ScreenShare {
 public:
  struct Size {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t fps = 0;
  };

  // Captures the primary screen, sent as frames of exactly `size`, the picture kept in shape.
  static base::Result<std::unique_ptr<ScreenShare>> start(Size size, std::uint32_t maxKbps);
  ~ScreenShare();  // stops

  std::shared_ptr<rtc::bridge::VideoTrackSource> source() const { return source_; }
  // From now on the units go to the track, beginning with a keyframe.
  void attach();
  // The pump, then the capture and the encoder; each thread is waited for at most a second.
  void stop();

  // Bytes and frames handed to the track so far, and the size being encoded.
  std::uint64_t bytesSent() const { return sendStats_->bytesSent.load(); }
  std::uint64_t framesSent() const { return sendStats_->framesSent.load(); }
  std::uint32_t width() const { return chain_.encodeStats->width.load(); }
  std::uint32_t height() const { return chain_.encodeStats->height.load(); }

 private:
  ScreenShare() = default;

  media::EncodeChain chain_;
  std::shared_ptr<media::SendStats> sendStats_;
  std::shared_ptr<rtc::bridge::VideoTrackSource> source_;
  base::Sender<media::PumpCommand> pumpControl_;
  media::LiveThread pump_;
  bool stopped_ = false;
};

}  // namespace orvel::publish

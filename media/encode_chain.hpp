#pragma once

// The capture-and-encode chain of a live stream: a window or screen captured, scaled and encoded
// on "orvel-video-enc", its access units on a channel for whoever sends them. The chain owns the
// capture and the encode thread; its stop closes the capture, then the encoder.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "base/channel.hpp"
#include "base/result.hpp"
#include "media/adapt.hpp"
#include "media/capture.hpp"
#include "media/capture_fit.hpp"
#include "media/encode_thread.hpp"
#include "media/live_thread.hpp"

namespace orvel::media {

struct EncodeChainSettings {
  CaptureTarget target;
  std::uint32_t fps = 30;
  std::uint32_t bitrate = 0;  // bits per second
  VideoCodec codec = VideoCodec::h264;
  bool x264 = false;  // x264 rather than the first encoder that opens
  // The largest picture; the source's proportions are kept.
  Ceiling ceiling = Ceiling::native;
  // Every frame exactly this size (both sides even), the source kept in shape: centred, with
  // black bars. Takes the place of the ceiling.
  std::optional<ContentSize> exactSize;
  std::string_view logTarget;
};

struct EncodeChain {
  std::unique_ptr<WindowCapture> capture;
  std::shared_ptr<CaptureStats> captureStats;
  std::shared_ptr<EncodeStats> encodeStats;
  base::Sender<EncoderCommand> encoderCommands;
  base::Receiver<EncodedUnit> units;
  // Tells once when the captured window or screen has closed.
  base::Receiver<CaptureClosed> closed;
  LiveThread encodeThread;
  bool encoderIsX264 = false;
};

// The chain with its thread running, or the text why it could not start (nothing of it is left
// then).
base::Result<EncodeChain> startEncodeChain(const EncodeChainSettings& settings);

// Closes the capture and the encoder's commands, then waits for the encode thread at most
// `limit`.
void stopEncodeChain(EncodeChain& chain, std::chrono::milliseconds limit);

}  // namespace orvel::media

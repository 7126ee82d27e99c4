#pragma once

// The encode thread "orvel-video-enc": takes the newest captured picture, applies the live
// session's commands, paces the pictures to the asked rate, scales them, encodes them, reopens
// the encoder when size, rate or codec change and tidies each access unit before it goes to the
// stream pump, with capture times that always climb (the sender turns them into RTP times). A
// quiet source has its last picture sent again: at the asked rate until the encoder has it as
// sharp as it gets (a still desktop would otherwise keep the blur of its first picture), then
// once a second.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include "base/channel.hpp"
#include "base/result.hpp"
#include "media/adapt.hpp"
#include "media/captured_frame.hpp"
#include "media/encoder.hpp"
#include "media/gpu_scaler.hpp"

namespace orvel::media {

// Shared with the live session, which fills bitrate, size and fps before the thread starts and
// reads the rest once a second.
struct EncodeStats {
  std::atomic<std::uint64_t> captured{0};
  std::atomic<std::uint64_t> skipped{0};
  std::atomic<std::uint64_t> repeated{0};
  std::atomic<std::uint64_t> access_units{0};
  std::atomic<std::uint64_t> keyframes{0};
  std::atomic<std::uint64_t> bytes{0};
  std::atomic<std::uint64_t> last_encode_us{0};
  std::atomic<std::uint64_t> encodes{0};
  std::atomic<std::uint64_t> encode_us_total{0};
  std::atomic<std::uint64_t> encode_us_max{0};
  std::atomic<std::uint32_t> bitrate{0};
  std::atomic<std::uint32_t> width{0};
  std::atomic<std::uint32_t> height{0};
  std::atomic<std::uint32_t> fps{0};
  std::atomic<VideoCodec> codec{VideoCodec::h264};

  std::string description() const;
  void setDescription(std::string text);

 private:
  mutable std::mutex mutex_;
  std::string description_;
};

struct RequestKeyframe {};
struct SetBitrate {
  std::uint32_t bits_per_second{};
};
struct SetCodec {
  VideoCodec codec{};
};
struct SetRung {
  std::uint32_t fps{};
  Ceiling ceiling{};
};
struct SetBoost {
  bool on{};
};
using EncoderCommand = std::variant<RequestKeyframe, SetBitrate, SetCodec, SetRung, SetBoost>;

// The codec of the units an encoder of `codec` gives.
base::EncodedVideoCodec encodedCodec(VideoCodec codec);

// Opens the next encoder with the encoder list, adapter and device of the first one.
using ReopenEncoder = std::function<Result<std::unique_ptr<Encoder>>(const EncodeSettings&)>;

struct EncodeThreadParts {
  std::unique_ptr<Encoder> encoder;
  base::Receiver<CapturedFrame> frames;
  base::Receiver<EncoderCommand> commands;
  base::Sender<EncodedUnit> units;
  std::shared_ptr<EncodeStats> stats;
  std::unique_ptr<FrameScaler> scaler;  // may be absent
  ReopenEncoder reopen;
  Ceiling ceiling = Ceiling::native;
  // Every picture scaled to this size whatever the source's (needs the scaler); the ceiling is
  // not used then.
  std::optional<std::pair<std::uint32_t, std::uint32_t>> exactSize;
};

// Where the thread's time comes from; tests run it on a fake clock.
struct EncodeClock {
  // Microseconds on a monotonic clock; pacing and the reopen back-off read it.
  std::function<std::int64_t()> nowUs;
  // The picture clock (systemTime100ns) that repeated pictures are stamped with.
  std::function<std::int64_t()> now100ns;
  // The next picture within the limit; none on time-out or when the channel has ended.
  std::function<std::optional<CapturedFrame>(base::Receiver<CapturedFrame>&,
                                             std::chrono::milliseconds)>
      waitFrame;

  static EncodeClock real();
};

// The body of "orvel-video-enc"; returns when the frame channel has ended, the access-unit
// channel's receiver is gone, or an H.264 encode failed.
void encodeThread(EncodeThreadParts parts, EncodeClock clock = EncodeClock::real());

// Starts the body on a thread named "orvel-video-enc".
Result<std::thread> startEncodeThread(EncodeThreadParts parts);

}  // namespace orvel::media

/*
 * Turns received access units into pictures: one thread takes units off a channel, decodes each,
 * puts the newest picture in a mutex-guarded slot and reports what happened on an event channel.
 * H.264 units go to a platform decoder or to openh264, AV1 units to a platform decoder alone. All
 * decoder state is touched by the loop's own thread, so only the slot needs a lock. After a
 * failure the loop asks for a keyframe, and it counts failures in a row to decide when to fall
 * back or give up.
 */
#include "media/decode_thread.hpp"

#include <wels/codec_api.h>

#include <optional>
#include <system_error>

#include "base/log.hpp"
#include "base/thread_name.hpp"
#include "media/av1_size.hpp"

namespace orvel::media {

using base::Error;
using base::Result;

void publishPicture(PictureSlot& slot, std::shared_ptr<const DecodedFrame> picture) {
  std::shared_ptr<const DecodedFrame> previous;
  {
    std::lock_guard lock(slot.mutex);
    // The exchange leaves the old picture in a variable that outlives the lock's scope, so freeing
    // its pixel buffers never keeps a reader waiting.
    previous = std::exchange(slot.picture, std::move(picture));
  }
  // The previous picture is let go outside the lock; the window may still hold its own.
}

// Copies the shared pointer under the lock, so the caller's picture stays alive after the slot has
// moved on. Null until the first picture is published.
std::shared_ptr<const DecodedFrame> sharedSlotGet(PictureSlot& slot) {
  std::lock_guard lock(slot.mutex);
  return slot.picture;
}

namespace {

void log(base::LogLevel level, std::string_view message,
         std::initializer_list<base::LogField> fields = {}) {
  base::logEvent(level, kDecodeLogTarget, message, fields);
}

// Rounds towards zero, and a negative duration gives 0; cast straight to unsigned it would become
// a huge number.
std::uint64_t wholeMs(std::chrono::steady_clock::duration d) {
  return static_cast<std::uint64_t>(
      std::max<std::int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count(), 0));
}

// H.264 on the CPU, with the library's default settings.
class OpenH264Decoder {
 public:
  static Result<std::unique_ptr<OpenH264Decoder>> create() {
    // From here on the unique_ptr owns the cleanup: an early return runs the destructor, which
    // undoes just the steps that were reached.
    auto self = std::unique_ptr<OpenH264Decoder>(new OpenH264Decoder);
    if (WelsCreateDecoder(&self->decoder_) != 0 || !self->decoder_) {
      self->decoder_ = nullptr;
      return Error{"WelsCreateDecoder failed"};
    }
    int traceLevel = WELS_LOG_QUIET;
    self->decoder_->SetOption(DECODER_OPTION_TRACE_LEVEL, &traceLevel);
    SDecodingParam params{};
    params.sVideoProperty.eVideoBsType = VIDEO_BITSTREAM_DEFAULT;
    if (const long rc = self->decoder_->Initialize(&params); rc != 0) {
      return Error{"openh264 Initialize failed (" + std::to_string(rc) + ")"};
    }
    self->initialised_ = true;
    return self;
  }
  ~OpenH264Decoder() {
    if (!decoder_) return;
    if (initialised_) decoder_->Uninitialize();
    WelsDestroyDecoder(decoder_);
  }

  // A picture, none yet, or an error.
  Result<std::optional<Nv12Picture>> decode(ByteView unit) {
    // The library fills in these pointers itself; they stay null when it has no picture to hand
    // out.
    unsigned char* planes[3] = {};
    SBufferInfo info{};
    const DECODING_STATE state = decoder_->DecodeFrameNoDelay(
        unit.data(), static_cast<int>(unit.size()), planes, &info);
    if (state != dsErrorFree) {
      return Error{"openh264 decode: state " + std::to_string(static_cast<int>(state))};
    }
    // No picture yet is a normal outcome, so it gives an empty optional rather than an error that
    // would cost a keyframe.
    if (info.iBufferStatus != 1) return std::optional<Nv12Picture>{};
    const auto& sys = info.UsrData.sSystemBuffer;
    if (sys.iWidth <= 0 || sys.iHeight <= 0) return std::optional<Nv12Picture>{};
    const auto w = static_cast<std::uint32_t>(sys.iWidth);
    const auto h = static_cast<std::uint32_t>(sys.iHeight);
    const auto yStride = static_cast<std::uint32_t>(sys.iStride[0]);
    const auto uvStride = static_cast<std::uint32_t>(sys.iStride[1]);
    // Chroma has half the rows, rounded up: a height of 1081 gives 541.
    const std::size_t ch = (h + 1) / 2;
    // Plane sizes are stride times rows, not width times rows, because each row may end in
    // padding. U and V share one stride.
    return std::optional<Nv12Picture>{i420ToNv12(planes[0], std::size_t{yStride} * h, yStride,
                                                 planes[1], uvStride * ch, planes[2],
                                                 uvStride * ch, uvStride, w, h)};
  }

 private:
  OpenH264Decoder() = default;
  ISVCDecoder* decoder_ = nullptr;
  bool initialised_ = false;
};

// Everything the decode thread knows between units. `run` picks the H.264 decoder, then `handle`
// passes each unit to the path for its codec, and both paths end in `publish`.
class DecodeLoop {
 public:
  DecodeLoop(std::shared_ptr<PictureSlot> slot, base::Sender<DecodeEvent> events,
             DecodeThreadOptions options)
      : slot_(std::move(slot)), events_(std::move(events)), options_(std::move(options)) {
    // Empty options get the real implementations here, so the loop can call both without checking
    // them.
    if (!options_.h264_platform_available) options_.h264_platform_available = h264PlatformDecoderAvailable;
    if (!options_.open_decoder) options_.open_decoder = openPlatformDecoder;
  }

  void run(base::Receiver<ReceivedUnit>& units) {
    if (options_.openh264_chosen) {
      log(base::LogLevel::info, "H.264 decode: openh264 on the CPU, as chosen");
      useOpenH264_ = true;
    } else {
      useOpenH264_ = !options_.h264_platform_available();
    }
    // Opened even when the platform decoder will be used, since the H.264 fallback uses
    // `openh264_` without a check. If it fails the loop ends before taking a unit.
    auto openh264 = OpenH264Decoder::create();
    if (!openh264) {
      log(base::LogLevel::error, "openh264 decoder failed to start", {{"error", openh264.error()}});
      return;
    }
    openh264_ = openh264.take();
    // Opens the platform decoder ahead of the first unit, so that the first keyframe need not wait
    // for it.
    openH264Decoder();
    paceStart_ = std::chrono::steady_clock::now();

    for (;;) {
      auto unit = units.recvFor(std::chrono::seconds(1));
      if (!unit) {
        // An empty result means either a second without units or the end of the channel; only the
        // latter ends the loop.
        if (units.ended()) return;
        continue;
      }
      handle(std::move(*unit));
    }
  }

 private:
  void handle(ReceivedUnit unit) {
    // The gap is taken between arrival stamps, so time spent decoding or queueing here does not
    // count towards it.
    if (previousArrival_) maxGap_ = std::max(maxGap_, unit.received_at - *previousArrival_);
    previousArrival_ = unit.received_at;
    ++paceUnits_;
    const auto began = std::chrono::steady_clock::now();
    if (unit.av1) {
      av1Unit(unit);
    } else {
      h264Unit(unit);
    }
    unit.data.reset();
    const auto now = std::chrono::steady_clock::now();
    const auto work = now - began;
    // 16.667 ms is one frame at 60 per second; a unit that takes longer counts as slow.
    if (work > std::chrono::nanoseconds(16'667'000)) ++slow_;
    maxWork_ = std::max(maxWork_, work);
    // Looked at only after a unit, so with sparse input a reporting span can run well past ten
    // seconds.
    if (now - paceStart_ >= std::chrono::seconds(10)) {
      log(base::LogLevel::info, "viewer decode pace",
          {{"units", paceUnits_},
           {"max_gap_ms", wholeMs(maxGap_)},
           {"max_work_ms", wholeMs(maxWork_)},
           {"slow", slow_}});
      paceUnits_ = 0;
      slow_ = 0;
      maxGap_ = {};
      maxWork_ = {};
      paceStart_ = now;
    }
  }

  // RTP video ticks at 90 kHz and the result is in 100 ns steps: 90,000 ticks give 10,000,000, one
  // second. Widening to 64 bits first keeps the product from overflowing; the result still jumps
  // back when the 32-bit timestamp wraps.
  static std::int64_t decoderTime(std::uint32_t rtp) {
    return static_cast<std::int64_t>(std::uint64_t{rtp} * 1000 / 9);
  }

  void openH264Decoder() {
    // Does nothing when openh264 has been settled on or a decoder is already open.
    if (useOpenH264_ || h264_) return;
    const auto began = std::chrono::steady_clock::now();
    auto opened = options_.open_decoder(DecoderCodec::h264, 1920, 1080);
    if (opened) {
      h264_ = opened.take();
      log(base::LogLevel::info, "H.264 decode: Media Foundation",
          {{"on_gpu", h264_->onGpu()},
           {"open_ms", wholeMs(std::chrono::steady_clock::now() - began)}});
    } else {
      log(base::LogLevel::warn, "H.264 Media Foundation decoder would not open; openh264 decodes",
          {{"error", opened.error()}});
      // Lasting: once set, nothing in the loop clears this flag again.
      useOpenH264_ = true;
    }
  }

  void h264Unit(const ReceivedUnit& unit) {
    if (useOpenH264_) return openH264Decode(unit);
    if (h264_) return platformH264Decode(unit);
    if (unit.keyframe) {
      // Afterwards either `h264_` is set or the openh264 flag is, so this keyframe is decoded one
      // way or the other.
      openH264Decoder();
      if (h264_) return platformH264Decode(unit);
      return openH264Decode(unit);
    }
    // A delta unit without a decoder: dropped until the next keyframe.
  }

  // An error, or the 30th unit in a row without a picture, counts as a failure; the decoder is
  // then dropped and a keyframe asked for. A picture clears both counters.
  void platformH264Decode(const ReceivedUnit& unit) {
    auto pictures = h264_->feedInput(*unit.data, decoderTime(unit.rtp_timestamp));
    std::optional<std::string> failure;
    if (!pictures) {
      failure = pictures.error();
    } else if (!pictures.value().empty()) {
      h264Failures_ = 0;
      withoutPicture_ = 0;
      for (auto& picture : pictures.value()) publish(std::move(picture), false, false);
      return;
    } else if (++withoutPicture_ >= 30) {
      failure = "30 units without a picture";
    }
    if (!failure) return;
    // Read before the decoder is released, since the log lines below still need it.
    const bool onGpu = h264_->onGpu();
    h264_.reset();
    withoutPicture_ = 0;
    ++h264Failures_;
    // Failures one and two lead to a fresh platform decoder at the next keyframe; the third
    // without a picture in between switches to openh264.
    if (h264Failures_ < 3) {
      log(base::LogLevel::warn, "H.264 Media Foundation decode failed; a new decoder at the next keyframe",
          {{"error", *failure}, {"on_gpu", onGpu}});
    } else {
      useOpenH264_ = true;
      log(base::LogLevel::warn,
          "H.264 Media Foundation decode keeps failing; openh264 decodes from the next keyframe",
          {{"error", *failure}, {"on_gpu", onGpu}, {"failures", h264Failures_}});
    }
    events_.send(NeedKeyframe{});
  }

  void openH264Decode(const ReceivedUnit& unit) {
    auto picture = openh264_->decode(*unit.data);
    if (!picture) {
      log(base::LogLevel::debug, "decode error; asking for a keyframe", {{"error", picture.error()}});
      // The decoder is kept after an error; a new keyframe lets it start over without the damaged
      // references.
      events_.send(NeedKeyframe{});
      return;
    }
    if (picture.value()) publish(std::move(*picture.value()), false, true);
  }

  void av1Unit(const ReceivedUnit& unit) {
    // The stream is AV1 now, so the H.264 decoder is released; should H.264 return, its next
    // keyframe opens another.
    h264_.reset();
    if (av1GivenUp_) return;
    // After a failed decode, delta units are useless until a keyframe gives the new decoder
    // something to refer to.
    if (av1WaitingForKeyframe_ && !unit.keyframe) return;
    std::optional<Av1Size> frameSize;
    bool found = false;
    if (unit.keyframe) {
      frameSize = av1FrameSize(*unit.data);
      if (const auto sequence = av1SequenceSize(*unit.data)) {
        av1Size_ = *sequence;
        found = true;
      }
      found = found || frameSize.has_value();
    }
    if (!av1_) {
      if (frameSize) av1Size_ = *frameSize;
      // The frame's own size wins over the sequence header's, which wins over 1920x1080. With a
      // sequence of 1920x1080 and a frame of 1280x720 the decoder opens at 1280x720.
      const Av1Size openAt = found ? av1Size_ : Av1Size{1920, 1080};
      if (!unit.keyframe) {
        events_.send(NeedKeyframe{});
        return;
      }
      return openAv1(unit, openAt);
    }
    if (frameSize && (frameSize->width != av1_->width() || frameSize->height != av1_->height())) {
      if (!unit.keyframe) {
        events_.send(NeedKeyframe{});
        return;
      }
      log(base::LogLevel::info, "AV1 size changed; new decoder",
          {{"size", std::to_string(frameSize->width) + "x" + std::to_string(frameSize->height)}});
      // The old decoder goes before its successor is opened, so the two never exist together.
      av1_.reset();
      return openAv1(unit, *frameSize);
    }
    decodeAv1(unit);
  }

  void openAv1(const ReceivedUnit& unit, Av1Size size) {
    auto opened = options_.open_decoder(DecoderCodec::av1, size.width, size.height);
    if (!opened) {
      log(base::LogLevel::error, "AV1 decoder failed to open; this PC cannot show AV1",
          {{"error", opened.error()}});
      // Failing to open is final: later AV1 units are dropped at the top of `av1Unit`.
      av1GivenUp_ = true;
      events_.send(Av1Unusable{});
      return;
    }
    av1_ = opened.take();
    // The unit that caused the opening is the keyframe itself, so it must be decoded here or the
    // new decoder would have nothing to build on.
    decodeAv1(unit);
  }

  void decodeAv1(const ReceivedUnit& unit) {
    av1WaitingForKeyframe_ = false;
    auto pictures = av1_->feedInput(*unit.data, decoderTime(unit.rtp_timestamp));
    if (!pictures) {
      log(base::LogLevel::warn, "AV1 decode failed",
          {{"error", pictures.error()}, {"on_gpu", av1_->onGpu()}});
      av1_.reset();
      ++av1Failures_;
      av1WaitingForKeyframe_ = true;
      // The first 19 failures each ask for another keyframe; the 20th gives AV1 up. A unit that
      // merely yields no picture neither raises nor clears the count.
      if (av1Failures_ <= 19) {
        events_.send(NeedKeyframe{});
      } else {
        av1GivenUp_ = true;
        log(base::LogLevel::error, "AV1 decode keeps failing; given up", {{"failures", av1Failures_}});
        events_.send(Av1Unusable{});
      }
      return;
    }
    if (!pictures.value().empty()) av1Failures_ = 0;
    for (auto& picture : pictures.value()) publish(std::move(picture), true, false);
  }

  void publish(Nv12Picture picture, bool av1, bool software) {
    auto frame = std::make_shared<DecodedFrame>();
    frame->pixels = Nv12Pixels{std::move(picture.y), std::move(picture.uv)};
    // Starts at 1 and rises across codecs and decoder changes, so a higher number means a later
    // picture.
    frame->generation = ++pictures_;
    frame->width = picture.width;
    frame->height = picture.height;
    // The slot is filled before the event goes out, so whoever reacts to the event finds this
    // picture or a newer one.
    publishPicture(*slot_, std::move(frame));
    events_.send(PictureEvent{av1, software, picture.width, picture.height});
  }

  std::shared_ptr<PictureSlot> slot_;
  base::Sender<DecodeEvent> events_;
  DecodeThreadOptions options_;

  std::unique_ptr<PlatformDecoder> h264_;
  std::uint32_t h264Failures_ = 0;
  std::uint32_t withoutPicture_ = 0;
  bool useOpenH264_ = false;
  std::unique_ptr<PlatformDecoder> av1_;
  std::uint32_t av1Failures_ = 0;
  bool av1WaitingForKeyframe_ = false;
  bool av1GivenUp_ = false;
  // Last size read from a keyframe that carried a sequence header or opened a decoder.
  Av1Size av1Size_{1920, 1080};
  std::unique_ptr<OpenH264Decoder> openh264_;
  std::uint64_t pictures_ = 0;

  std::chrono::steady_clock::time_point paceStart_;
  std::uint32_t paceUnits_ = 0;
  std::uint32_t slow_ = 0;
  std::chrono::steady_clock::duration maxWork_{};
  std::chrono::steady_clock::duration maxGap_{};
  std::optional<std::chrono::steady_clock::time_point> previousArrival_;
};

}  // namespace

void decodeThread(base::Receiver<ReceivedUnit> units, std::shared_ptr<PictureSlot> slot,
                  base::Sender<DecodeEvent> events, DecodeThreadOptions options) {
  DecodeLoop loop(std::move(slot), std::move(events), std::move(options));
  loop.run(units);
}

// `std::thread` throws when the system cannot start a thread; that becomes an error text here. The
// arguments have been moved by then, so the channel ends passed in are gone on failure too.
base::Result<std::thread> startDecodeThread(base::Receiver<ReceivedUnit> units,
                                            std::shared_ptr<PictureSlot> slot,
                                            base::Sender<DecodeEvent> events,
                                            DecodeThreadOptions options) {
  try {
    return std::thread([units = std::move(units), slot = std::move(slot),
                        events = std::move(events), options = std::move(options)]() mutable {
      base::nameThisThread("orvel-video-dec");
      decodeThread(std::move(units), std::move(slot), std::move(events), std::move(options));
    });
  } catch (const std::system_error& e) {
    return Error{std::string("decode thread: ") + e.what()};
  }
}

}  // namespace orvel::media

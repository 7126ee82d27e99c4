/*
 * Takes captured frames and puts out encoded access units, one frame per pass: wait, apply
 * commands, settle the size, reopen the encoder if needed, pace, scale, encode, mark keyframes and
 * send. When the source goes quiet the last frame is repeated, quickly at first so the encoder can
 * sharpen it, then once a second. Commands mostly just record what is wanted, and the reopen step
 * brings the encoder in line with it. The stats object is shared with the chain's owner and read
 * while the loop runs.
 */
#include "media/encode_thread.hpp"

#include <algorithm>
#include <ctime>
#include <system_error>

#include "base/log.hpp"
#include "base/thread_name.hpp"
#include "media/access_unit.hpp"
#include "media/boost.hpp"

namespace orvel::media {

// Returns a copy made under the mutex, as a string cannot be read atomically like the numeric
// stats.
std::string EncodeStats::description() const {
  std::lock_guard lock(mutex_);
  return description_;
}

void EncodeStats::setDescription(std::string text) {
  std::lock_guard lock(mutex_);
  description_ = std::move(text);
}

// Intervals use the steady clock, which never jumps; `now100ns` takes system time and stamps
// repeated frames.
EncodeClock EncodeClock::real() {
  return {
      .nowUs =
          [] {
            return std::chrono::duration_cast<std::chrono::microseconds>(
                       std::chrono::steady_clock::now().time_since_epoch())
                .count();
          },
      .now100ns = systemTime100ns,
      .waitFrame = [](base::Receiver<CapturedFrame>& frames,
                      std::chrono::milliseconds limit) { return frames.recvFor(limit); },
  };
}

base::EncodedVideoCodec encodedCodec(VideoCodec codec) {
  return codec == VideoCodec::av1 ? base::EncodedVideoCodec::AV1 : base::EncodedVideoCodec::H264;
}

namespace {

void log(base::LogLevel level, std::string_view message, std::initializer_list<base::LogField> fields = {}) {
  base::logEvent(level, kEncodeLogTarget, message, fields);
}

// No picture for this long after one: the source looks quiet, and its last picture is sent
// again so that the encoder can sharpen it.
constexpr std::chrono::milliseconds kQuietAfter{100};

void raiseMax(std::atomic<std::uint64_t>& max, std::uint64_t value) {
  // A failed exchange reloads `seen`, so the loop compares afresh. With 900 stored and 1200
  // offered, another thread writing 1500 first ends the loop and 1500 stays.
  std::uint64_t seen = max.load();
  while (value > seen && !max.compare_exchange_weak(seen, value)) {
  }
}

class EncodeLoop {
 public:
  // `stats_` refers to what `parts_.stats` points at, so that pointer must be set, and `parts_`
  // must stay declared before `stats_`.
  EncodeLoop(EncodeThreadParts parts, EncodeClock clock)
      : parts_(std::move(parts)), clock_(std::move(clock)), stats_(*parts_.stats) {}

  void run() {
    start();
    while (pass()) {
    }
    finish();
  }

 private:
  // Frame pacing state, with times in microseconds. `carry` is time already earned towards the
  // next frame. The initial rate of 0 matches no real rate, so the first frame sets everything up.
  struct Pacing {
    std::uint32_t rate = 0;
    std::int64_t interval = 0;
    std::int64_t carry = 0;
    std::int64_t last = 0;
    bool hasLast = false;
  };

  void start() {
    codec_ = parts_.encoder->codec();
    stats_.codec.store(codec_);
    stats_.setDescription(parts_.encoder->describe());
    targetBitrate_ = stats_.bitrate.load();
    width_ = stats_.width.load();
    height_ = stats_.height.load();
    // At least 1, because the repeat timing divides by it.
    askedFps_ = std::max<std::uint32_t>(stats_.fps.load(), 1);
    wantedCodec_ = codec_;
    ceiling_ = parts_.ceiling;
  }

  // Waits for the next picture, or repeats the last one when the source is quiet; none when the
  // frame channel has ended. Right after a change the last picture goes out again at the asked
  // rate until the encoder has it sharp (see `noteRepeat`), then once a second.
  std::optional<CapturedFrame> takeFrame() {
    for (;;) {
      const bool sharpening = lastFrame_ && sharpenLeft_ > 0;
      const auto limit = sharpening ? sharpenWait() : std::chrono::milliseconds(1000);
      auto frame = clock_.waitFrame(parts_.frames, limit);
      if (frame) {
        if (repeating_) {
          log(base::LogLevel::info, "stream source changed again; repeats stop");
          repeating_ = false;
        }
        stats_.captured.fetch_add(1);
        // Only the newest waiting frame is encoded. With three waiting, captured rises by three
        // and skipped by two.
        while (auto newer = parts_.frames.tryRecv()) {
          frame = std::move(newer);
          stats_.captured.fetch_add(1);
          stats_.skipped.fetch_add(1);
        }
        lastFrame_ = frame;
        // Allows about one second of sharpening repeats after each new picture.
        sharpenLeft_ = askedFps_;
        sharpenedOnce_ = false;
        takenRepeat_ = false;
        return frame;
      }
      // Checked before repeating; otherwise a source that has closed would be repeated for ever.
      if (parts_.frames.ended()) return std::nullopt;
      if (!lastFrame_) continue;
      if (!sharpening && !repeating_) {
        log(base::LogLevel::info, "stream source quiet; the last frame goes out once a second");
        repeating_ = true;
      }
      stats_.repeated.fetch_add(1);
      takenRepeat_ = sharpening;
      // The same texture with a fresh time, so that the repeat does not carry the old capture
      // stamp.
      return CapturedFrame{lastFrame_->texture, clock_.now100ns(), lastFrame_->width,
                           lastFrame_->height};
    }
  }

  // The first sharpening repeat waits until the source looks quiet, the rest one frame apart.
  std::chrono::milliseconds sharpenWait() const {
    if (!sharpenedOnce_) return kQuietAfter;
    // Whole milliseconds: 60 frames a second give 16, and rates above 1000 still wait 1.
    return std::chrono::milliseconds(std::max<std::uint32_t>(1000 / askedFps_, 1));
  }

  // A sharpening repeat that the encoder made (nearly) nothing of: the picture is as good as
  // the encoder makes it, and further repeats wait a second.
  void noteRepeat(std::size_t bytes) {
    if (!takenRepeat_) return;
    takenRepeat_ = false;
    sharpenedOnce_ = true;
    // An average frame's share of the bitrate. At 4,000,000 bits per second and 30 frames that is
    // 16,666 bytes, so a repeat of up to 4,166 bytes ends the sharpening, as does one with no
    // output.
    const std::uint64_t frameBytes = targetBitrate_ / 8 / std::max<std::uint32_t>(askedFps_, 1);
    if (sharpenLeft_ > 0) --sharpenLeft_;
    if (bytes * 4 <= frameBytes) sharpenLeft_ = 0;
  }

  void applyCommands() {
    // Takes everything waiting before the frame is handled, so several changes together cost a
    // single reopen.
    while (auto command = parts_.commands.tryRecv()) {
      std::visit(
          [this](const auto& c) {
            using C = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<C, RequestKeyframe>) {
              parts_.encoder->forceKeyframe();
            } else if constexpr (std::is_same_v<C, SetBitrate>) {
              if (auto set = parts_.encoder->setBitrate(c.bits_per_second)) {
                stats_.bitrate.store(c.bits_per_second);
              } else {
                log(base::LogLevel::debug, "encoder refused a bitrate change",
                    {{"error", set.error()}});
              }
              // Kept even when the encoder refuses, so the next reopen asks for the new bitrate;
              // the stats go on showing the accepted one.
              targetBitrate_ = c.bits_per_second;
            } else if constexpr (std::is_same_v<C, SetCodec>) {
              if (c.codec != wantedCodec_) {
                wantedCodec_ = c.codec;
                reopenNeeded_ = true;
              }
            } else if constexpr (std::is_same_v<C, SetRung>) {
              const std::uint32_t fps = std::max<std::uint32_t>(c.fps, 1);
              if (fps != askedFps_) {
                askedFps_ = fps;
                reopenNeeded_ = true;
              }
              // Needs no reopen flag: `pass` fits the frame to the new ceiling, and a different
              // size triggers the reopen by itself.
              ceiling_ = c.ceiling;
            } else if constexpr (std::is_same_v<C, SetBoost>) {
              // The old boost is undone first, so switching on twice does not stack two.
              boost_.undo();
              if (c.on) boost_ = capturePriorityBoost();
            }
          },
          *command);
    }
  }

  // Gives false when the frame is to be dropped (the scaler was given up).
  bool reopenIfNeeded(std::uint32_t width, std::uint32_t height, bool& reopened) {
    reopened = false;
    if (width == width_ && height == height_ && !reopenNeeded_) return true;
    const std::int64_t now = clock_.nowUs();
    // Two whole seconds pass between failed attempts: 1,999,999 µs still divides to 1. Until then
    // frames go on to the old encoder.
    if (failedAt_ && (now - *failedAt_) / 1'000'000 < 2) return true;
    auto next = parts_.reopen({.width = width,
                               .height = height,
                               .fps = askedFps_,
                               .bitrate = targetBitrate_,
                               .codec = wantedCodec_,
                               .x264 = parts_.encoder->isX264()});
    if (!next) {
      log(base::LogLevel::warn, "encoder could not be reopened; keeping the old one",
          {{"error", next.error()}});
      failedAt_ = now;
      return true;
    }
    // Replaced only after the new one has opened, which is why a failure above can simply keep the
    // old one.
    parts_.encoder = next.take();
    parts_.encoder->forceKeyframe();
    codec_ = parts_.encoder->codec();
    stats_.codec.store(codec_);
    stats_.setDescription(parts_.encoder->describe());
    // The stored header describes the previous encoder's stream and must not be inserted into the
    // new one's keyframes.
    sequenceHeader_.reset();
    stats_.width.store(width);
    stats_.height.store(height);
    stats_.fps.store(std::max(std::min(parts_.encoder->maxFps(), askedFps_), 1u));
    failedAt_.reset();
    reopenNeeded_ = false;
    width_ = width;
    height_ = height;
    reopened = true;
    if (parts_.scaler) {
      if (auto resized = parts_.scaler->setScalerOutput(width, height); !resized) {
        log(base::LogLevel::warn, "scaler could not change size; the stream goes on at the source size",
            {{"error", resized.error()}});
        parts_.scaler.reset();
        // This frame no longer fits the new encoder. The next pass, now without a scaler, picks
        // the source size and reopens for it.
        return false;
      }
    }
    return true;
  }

  // Gives false when pacing leaves this frame out.
  bool paced(bool reopened) {
    const std::uint32_t rate = std::max(std::min(parts_.encoder->maxFps(), askedFps_), 1u);
    if (rate != pacing_.rate) {
      pacing_.rate = rate;
      pacing_.interval = 1'000'000 / rate;
      pacing_.hasLast = false;
      pacing_.carry = 0;
    }
    const std::int64_t now = clock_.nowUs();
    // The first frame after a reopen is the new encoder's keyframe, so pacing must not drop it.
    if (reopened) {
      pacing_.hasLast = true;
      pacing_.carry = 0;
      pacing_.last = now;
      return true;
    }
    if (rate >= 60) return true;
    const std::int64_t interval = pacing_.interval;
    // Credit is the time since the last frame plus what was carried over, capped at three
    // intervals so that a long pause cannot release a long burst.
    const std::int64_t credit =
        pacing_.hasLast
            ? std::min(std::max<std::int64_t>(now - pacing_.last, 0) + pacing_.carry, 3 * interval)
            : interval;
    pacing_.hasLast = true;
    pacing_.last = now;
    // A tenth of an interval of slack absorbs jitter. At 30 a second the interval is 33,333 µs: a
    // frame 16,667 after the last is skipped and its credit carried, and the next reaches 33,334
    // and goes out. A frame at 30,000 also passes.
    if (credit + interval / 10 < interval) {
      stats_.skipped.fetch_add(1);
      pacing_.carry = credit;
      return false;
    }
    pacing_.carry = std::max<std::int64_t>(credit - interval, 0);
    return true;
  }

  // One picture through commands, size, reopen, pacing, scaling, encoding and sending.
  bool pass() {
    auto frame = takeFrame();
    if (!frame) return false;
    // Applied after the wait, so a command already affects this frame; while the source is quiet
    // it may lie here for up to a second.
    applyCommands();

    std::uint32_t w = frame->width;
    std::uint32_t h = frame->height;
    if (frame->texture) {
      w = frame->texture->width;
      h = frame->texture->height;
    }
    // Without a scaler nothing can shrink a texture, so such frames keep the source size whatever
    // the ceiling says.
    const bool ceilingApplies = parts_.scaler || !frame->texture;
    const auto [width, height] = parts_.exactSize && parts_.scaler
                                     ? *parts_.exactSize
                                     : fitToCeiling(w, h, ceilingApplies ? ceiling_ : Ceiling::native);

    bool reopened = false;
    // Returning true drops just this frame; false would end the loop.
    if (!reopenIfNeeded(width, height, reopened)) return true;
    if (!paced(reopened)) return true;

    if (parts_.scaler && frame->texture) {
      auto scaled = parts_.scaler->scaleFrame(*frame);
      if (!scaled) {
        log(base::LogLevel::warn, "scaling failed; the stream goes on at the source size",
            {{"error", scaled.error()}});
        parts_.scaler.reset();
        return true;
      }
      frame = scaled.take();
    }

    const auto began = std::chrono::steady_clock::now();
    auto encoded = parts_.encoder->encode(*frame);
    const auto us = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                                   std::chrono::steady_clock::now() - began)
                                                   .count());
    stats_.encodes.fetch_add(1);
    stats_.encode_us_total.fetch_add(us);
    raiseMax(stats_.encode_us_max, us);
    if (!encoded) {
      if (parts_.encoder->codec() == VideoCodec::av1) {
        log(base::LogLevel::warn, "AV1 encode failed; H.264 from the next frame",
            {{"error", encoded.error()}});
        // Clearing `failedAt_` as well lets the switch to H.264 happen on the next frame rather
        // than wait out an earlier failure.
        wantedCodec_ = VideoCodec::h264;
        reopenNeeded_ = true;
        failedAt_.reset();
        return true;
      }
      log(base::LogLevel::warn, "encode failed; the stream stops", {{"error", encoded.error()}});
      return false;
    }
    // Comes before the empty check, so a repeat the encoder made nothing of ends the sharpening
    // too.
    noteRepeat(encoded.value() ? encoded.value()->size() : 0);
    if (!encoded.value()) return true;
    stats_.last_encode_us.store(us);
    EncodedUnit unit = std::move(*encoded.value());

    const VideoCodec codec = parts_.encoder->codec();
    const ByteView bytes = unit.view();
    bool keyframe = false;
    if (codec == VideoCodec::av1) {
      if (auto header = av1SequenceHeader(bytes)) {
        sequenceHeader_ = std::move(header);
        keyframe = true;
      } else {
        keyframe = av1IsKeyframe(bytes);
        if (keyframe && sequenceHeader_) {
          // A keyframe that came without a sequence header gets the stored one, so a decoder can
          // start there.
          unit.bytes = base::shareBytes(av1InsertSequenceHeader(bytes, *sequenceHeader_));
        }
      }
    } else {
      unit.bytes = base::shareBytes(h264NormalizeAccessUnit(bytes));
      // Looks through `unit.view()` again, since `bytes` was taken from the buffer just replaced.
      keyframe = h264HasIdr(unit.view());
    }
    unit.keyframe = keyframe;
    unit.codec = encodedCodec(codec);
    stats_.access_units.fetch_add(1);
    if (keyframe) stats_.keyframes.fetch_add(1);
    stats_.bytes.fetch_add(unit.size());

    // Capture times climb strictly, so that the RTP times made of them do too.
    if (lastCapture_ && unit.capture_us <= *lastCapture_) unit.capture_us = *lastCapture_ + 1;
    // Stored after the correction, so equal stamps keep climbing: 5000, 5000, 5000 become 5000,
    // 5001, 5002.
    lastCapture_ = unit.capture_us;

    // Tries until the unit is taken or the channel closes, because a lost unit would break the
    // frames that refer to it. No frame or command is handled meanwhile.
    for (;;) {
      switch (parts_.units.sendFor(unit, std::chrono::seconds(1))) {
        case base::SendResult::sent:
          return true;
        case base::SendResult::closed:
          return false;
        case base::SendResult::full:
          break;  // the pump is busy; wait on
      }
    }
  }

  // Lets go of the last frame and the scaler first and of the encoder last. Closing the frame and
  // command channels tells their senders that nobody listens, and dropping the unit sender tells
  // the receiver that no more will come.
  void finish() {
    lastFrame_.reset();
    sequenceHeader_.reset();
    boost_.undo();
    parts_.reopen = nullptr;
    parts_.scaler.reset();
    parts_.stats.reset();
    parts_.frames.close();
    parts_.commands.close();
    parts_.units.reset();
    parts_.encoder.reset();
  }

  EncodeThreadParts parts_;
  EncodeClock clock_;
  EncodeStats& stats_;
  VideoCodec codec_ = VideoCodec::h264;
  // What the next reopen asks for; `codec_` is what the open encoder really produces, and the two
  // differ while a change is pending.
  VideoCodec wantedCodec_ = VideoCodec::h264;
  std::uint32_t targetBitrate_ = 0;
  // The size the encoder was opened at, compared with each frame's fitted size to notice a change.
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
  std::uint32_t askedFps_ = 1;
  Ceiling ceiling_ = Ceiling::native;
  bool reopenNeeded_ = false;
  // Time of the last failed reopen, empty when none is being waited out.
  std::optional<std::int64_t> failedAt_;
  Pacing pacing_;
  std::optional<CapturedFrame> lastFrame_;
  bool repeating_ = false;
  std::uint32_t sharpenLeft_ = 0;  // sharpening repeats still allowed since the last change
  bool sharpenedOnce_ = false;
  bool takenRepeat_ = false;  // the frame in hand is a sharpening repeat
  std::optional<std::int64_t> lastCapture_;
  std::optional<Bytes> sequenceHeader_;
  ThreadBoost boost_;
};

}  // namespace

void encodeThread(EncodeThreadParts parts, EncodeClock clock) {
  // The stats reference stays alive for the whole loop through the parts it came in.
  auto stats = parts.stats;
  EncodeLoop loop(std::move(parts), std::move(clock));
  loop.run();
}

// Turns the exception of a thread that would not start into an error text. The parts have been
// moved by then, so they are lost with the failure.
Result<std::thread> startEncodeThread(EncodeThreadParts parts) {
  try {
    return std::thread([parts = std::move(parts)]() mutable {
      base::nameThisThread("orvel-video-enc");
      encodeThread(std::move(parts));
    });
  } catch (const std::system_error& e) {
    return Error{std::string("encode thread: ") + e.what()};
  }
}

}  // namespace orvel::media

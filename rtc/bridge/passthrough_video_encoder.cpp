/*
 * Passes already-encoded units from a source to the payloader's callback and chooses the encoder
 * object a sender gets. Encoding a unit means checking its codec, sending pending rates and
 * keyframe requests back through its buffer, testing that it follows the previous unit, and only
 * then delivering it. One flag, whether the previous unit passed, links the calls: a gap or a
 * failure clears it, and delta units are held until a keyframe passes. The factories build this
 * encoder only for known codecs, and the selector answers with the format that pins a sender to
 * its backend.
 */
#include "rtc/bridge/passthrough_video_encoder.hpp"

#include <algorithm>
#include <cstdlib>

#include "base/log.hpp"

namespace orvel::rtc::bridge {
namespace {

constexpr std::string_view kTarget = "orvel_rtc::bridge";

void logError(const std::string& message) {
  base::logEvent(base::LogLevel::error, kTarget, message);
}

// One flag for the whole process: the guard's warning is logged once, however many guards drop
// units.
std::atomic<bool> gGuardWarned{false};

}  // namespace

PassthroughVideoEncoder::PassthroughVideoEncoder(SdpVideoFormat format)
    : format_(std::move(format)), codec_(codecOfFormat(format_)) {}

int PassthroughVideoEncoder::initEncode(std::optional<base::EncodedVideoCodec> settings) {
  // A sender format with no known codec leaves codec_ empty, and then any settings are refused
  // here.
  if (!settings || settings != codec_) return kCodecErrParameter;
  // A reconfiguration keeps the gap state: by itself it forces no keyframe.
  av1_.clear();
  return kCodecOk;
}

int PassthroughVideoEncoder::registerEncodeCompleteCallback(EncodeCompleteCallback* callback) {
  // Held as a plain pointer, not owned: it must stay valid until release or another registration
  // replaces it.
  callback_ = callback;
  return kCodecOk;
}

int PassthroughVideoEncoder::release() {
  callback_ = nullptr;
  return kCodecOk;
}

void PassthroughVideoEncoder::setRates(std::uint64_t bitrate_bps, double framerate_fps) {
  std::lock_guard lock(lock_);
  // Only the newest rates are kept; they wait here until encode has a unit whose buffer can carry
  // them to the source. The lock allows the call to come from another thread than encode.
  pending_rates_ = Rates{bitrate_bps, framerate_fps};
}

EncoderInfo PassthroughVideoEncoder::encoderInfo() const {
  return {.implementation_name = "LiveKit pre-encoded passthrough",
          .supports_native_handle = true,
          .quality_scaling = false,
          .trusted_rate_controller = true,
          .hardware_accelerated = false,
          .supports_simulcast = false};
}

int PassthroughVideoEncoder::encode(const VideoFrame& frame,
                                    const std::vector<EncodedFrameType>* frameTypes) {
  if (!callback_) {
    logError("PassthroughVideoEncoder callback is not registered");
    return kCodecUninitialized;
  }
  if (!frame.encoded) {
    logError("PassthroughVideoEncoder received a non-encoded frame buffer");
    return kCodecErrParameter;
  }
  const auto& unit = *frame.encoded;
  if (unit.codec() != codec_) {
    logError("PassthroughVideoEncoder frame codec does not match sender codec");
    return kCodecErrParameter;
  }
  std::optional<Rates> rates;
  {
    std::lock_guard lock(lock_);
    // Taken by swap so that each setting is delivered once and the lock is not held while the
    // source is called. Units refused above leave the rates pending.
    rates.swap(pending_rates_);
  }
  if (rates) unit.updateRates(rates->bitrate_bps, rates->framerate_fps);
  // A delta unit cannot be turned into a keyframe here, so the engine's wish is passed to the
  // source, and this unit still goes through the gap check.
  if (frameTypes && !unit.isKeyframe() &&
      std::find(frameTypes->begin(), frameTypes->end(), EncodedFrameType::Key) != frameTypes->end())
    unit.requestKeyframe();

  // The very first unit, a change of stream and a skipped, repeated or reordered frame id all
  // count as a break.
  const bool continues = have_last_ && unit.streamId() == last_stream_id_ &&
                         unit.frameId() == last_frame_id_ + 1;
  // Updated for held units as well, so the next unit is compared with its true predecessor and not
  // with the last one delivered.
  have_last_ = true;
  last_stream_id_ = unit.streamId();
  last_frame_id_ = unit.frameId();
  const bool was = previous_passed_;
  // Following on is not enough; the previous unit must have passed too. With 7 delivered, delta 9
  // is held because 8 is missing, delta 10 follows 9 but is held since 9 did not pass, and key 11
  // passes and reopens the way for delta 12.
  const bool passes = unit.isKeyframe() || (was && continues);
  previous_passed_ = passes;
  if (!passes) {
    // Logged only on the change from passing to holding, so a long hold gives one line. The
    // keyframe request below is repeated for each held unit.
    if (was) {
      base::logEvent(base::LogLevel::info, kTarget,
                     "PassthroughVideoEncoder: frame gap before encoder; holding delta frames "
                     "until the next keyframe");
    }
    unit.requestKeyframe();
    callback_->onDroppedFrame(frame.rtp_timestamp);
    return kCodecOk;
  }
  if (unit.bytes().empty()) {
    logError("PassthroughVideoEncoder received an empty frame");
    // The gap check has already marked this unit as passed. That is taken back on every failure
    // from here on, because later delta units would build on a picture the receiver never got.
    previous_passed_ = false;
    return kCodecErrParameter;
  }
  EncodedData payload = unit.data();
  if (codec_ == base::EncodedVideoCodec::AV1) {
    // AV1 bytes are replaced by what the cache prepares, and an empty result means the unit is
    // refused. Other codecs send the unit's data as it is.
    auto ready = av1_.prepare(unit.bytes(), unit.isKeyframe());
    if (ready.empty()) {
      logError("PassthroughVideoEncoder received an AV1 frame that WebRTC cannot packetize");
      previous_passed_ = false;
      return kCodecErrParameter;
    }
    payload = base::shareBytes(std::move(ready));
  }
  // Capture time is cut to whole milliseconds: 1234567 us becomes 1234.
  const EncodedImage image{.data = std::move(payload),
                           .width = unit.width(),
                           .height = unit.height(),
                           .rtp_timestamp = frame.rtp_timestamp,
                           .capture_time_ms = frame.timestamp_us / 1000,
                           .keyframe = unit.isKeyframe()};
  CodecSpecificInfo info;
  info.codec = codec_;
  if (codec_ == base::EncodedVideoCodec::AV1) {
    info.scalability_mode = "L1T1";
    info.template_structure = unit.isKeyframe();
  } else if (codec_ == base::EncodedVideoCodec::VP9) {
    info.inter_picture_predicted = !unit.isKeyframe();
  }
  // The callback's own error number appears only in the log; the caller gets the general
  // kCodecError.
  if (const int error = callback_->onEncodedImage(image, info); error != 0) {
    logError("PassthroughVideoEncoder callback failed " + std::to_string(error));
    previous_passed_ = false;
    return kCodecError;
  }
  return kCodecOk;
}

PassthroughVideoEncoderFactory::PassthroughVideoEncoderFactory() {
  formats_ = {
      {"VP8", {}, {}},
      {"VP9", {{"profile-id", "0"}}, {}},
      {"AV1", {{"profile", "0"}, {"level-idx", "5"}, {"tier", "0"}}, {"L1T1"}},
      {"H264",
       {{"level-asymmetry-allowed", "1"}, {"packetization-mode", "1"}, {"profile-level-id", "42e01f"}},
       {}},
      {"H265", {}, {}},
      {"HEVC", {}, {}},
  };
}

CodecSupport PassthroughVideoEncoderFactory::queryCodecSupport(
    const SdpVideoFormat& format, const std::optional<std::string>& scalabilityMode) const {
  const auto codec = codecOfFormat(format);
  if (!codec) return {};
  if (std::none_of(formats_.begin(), formats_.end(),
                   [&](const SdpVideoFormat& f) { return codecOfFormat(f) == codec; }))
    return {};
  // The only scalability mode accepted for AV1 is "L1T1"; with no mode given the codec's presence
  // in the list decides.
  if (format.name == "AV1" && scalabilityMode && *scalabilityMode != "L1T1") return {};
  return {true, true};
}

std::unique_ptr<VideoEncoder> PassthroughVideoEncoderFactory::create(
    const SdpVideoFormat& format) const {
  const auto codec = codecOfFormat(format);
  if (!codec) return nullptr;
  for (const auto& f : formats_) {
    // The encoder receives the caller's format with its parameters; the listed one serves only to
    // match the codec.
    if (codecOfFormat(f) == codec) return std::make_unique<PassthroughVideoEncoder>(format);
  }
  return nullptr;
}

int EncodedFrameGuardEncoder::encode(const VideoFrame& frame,
                                     const std::vector<EncodedFrameType>* frameTypes) {
  if (frame.encoded) {
    if (!gGuardWarned.exchange(true)) {
      base::logEvent(base::LogLevel::warn, kTarget,
                     "Dropping pre-encoded access unit sent to a non pass-through encoder; waiting "
                     "for the sender to switch onto the pass-through backend");
    }
    // Reports success, so the caller sees no encoder failure while the sender is being switched.
    // The inner encoder never learns of the unit.
    return kCodecOk;
  }
  return inner_->encode(frame, frameTypes);
}

VideoEncoderFactory::VideoEncoderFactory() {
  const char* preferred = std::getenv("LIVEKIT_PREFERRED_HW_ENCODER");
  // Unset means no log line; any value gives a warning and changes nothing about the encoder
  // chosen later.
  if (!preferred) return;
  const std::string value(preferred);
  std::string text;
  if (value == "nvenc") {
    text = "LIVEKIT_PREFERRED_HW_ENCODER=nvenc requested, but NVENC support is not compiled in; "
           "falling back to other encoders.";
  } else if (value == "vaapi") {
    text = "LIVEKIT_PREFERRED_HW_ENCODER=vaapi requested, but VAAPI support is not compiled in; "
           "falling back to other encoders.";
  } else {
    text = "Ignoring invalid LIVEKIT_PREFERRED_HW_ENCODER=\"" + value +
           "\"; expected \"nvenc\" or \"vaapi\".";
  }
  base::logEvent(base::LogLevel::warn, kTarget, text);
}

std::vector<SdpVideoFormat> VideoEncoderFactory::supportedFormats() const {
  // The pass-through formats of the codecs a sender here can carry; no H.265 (nothing offers it).
  std::vector<SdpVideoFormat> out;
  for (const auto& f : passthrough_.supportedFormats()) {
    if (!sameCodecName(f.name, "H265")) out.push_back(f);
  }
  return out;
}

CodecSupport VideoEncoderFactory::queryCodecSupport(
    const SdpVideoFormat& format, const std::optional<std::string>& /*scalabilityMode*/) const {
  const auto backend = backendOfFormat(format);
  if (backend != VideoEncoderBackend::Preencoded) return {};
  const auto target = formatWithoutBackend(format);
  for (const auto& f : passthrough_.supportedFormats()) {
    if (sameCodecName(f.name, target.name)) return {true, true};
  }
  return {};
}

std::unique_ptr<VideoEncoder> VideoEncoderFactory::create(const SdpVideoFormat& format) const {
  const auto codec = codecOfFormat(format);
  const auto formats = supportedFormats();
  // A codec outside the offered list ends here without a log line, before the backend is looked
  // at.
  if (std::none_of(formats.begin(), formats.end(),
                   [&](const SdpVideoFormat& f) { return codecOfFormat(f) == codec; }))
    return nullptr;
  const auto backend = backendOfFormat(format);
  // The backend parameter serves only this choice and is removed before the encoder is built.
  const auto target = formatWithoutBackend(format);
  if (backend == VideoEncoderBackend::Preencoded) {
    for (const auto& f : passthrough_.supportedFormats()) {
      if (!sameCodecName(f.name, target.name)) continue;
      if (auto encoder = passthrough_.create(target)) return encoder;
    }
    logError("Pre-encoded pass-through encoder is unavailable for " + target.name +
             "; refusing to fall back to a real encoder.");
    return nullptr;
  }
  // Naming another backend adds a warning, then ends in the same error and null result as naming
  // none.
  if (backend) {
    base::logEvent(base::LogLevel::warn, kTarget,
                   "Requested video encoder backend " + std::string(backendName(*backend)) +
                       " is unavailable for " + target.name +
                       "; falling back to another compatible encoder.");
  }
  logError("No VideoEncoder found for " + target.name);
  return nullptr;
}

void FixedVideoEncoderSelector::onCurrentEncoder(const SdpVideoFormat& format) {
  current_ = format;
  matched_ = backendOfFormat(format) == backend_;
}

std::optional<SdpVideoFormat> FixedVideoEncoderSelector::onAvailableBitrate() {
  if (matched_ || !current_) return std::nullopt;
  // Set as soon as the answer is given, not when the switch is confirmed, so the same request is
  // not repeated. If onCurrentEncoder later reports a different backend, the flag falls back to
  // false and the next call answers again.
  matched_ = true;
  return formatWithBackend(*current_, backend_);
}

std::optional<SdpVideoFormat> FixedVideoEncoderSelector::onResolutionChange() {
  return onAvailableBitrate();
}

std::optional<SdpVideoFormat> FixedVideoEncoderSelector::onEncoderBroken() {
  // Unlike the bitrate path this ignores matched_: a broken encoder is answered with the pinned
  // backend every time, even if it was already running, so the selector never moves to another
  // one.
  if (!current_) return std::nullopt;
  matched_ = true;
  return formatWithBackend(*current_, backend_);
}

}  // namespace orvel::rtc::bridge

/*
 * Turns GPU textures into H.264 on the CPU: a frame is read back as I420, given to OpenH264, and
 * the NAL units that come out are joined into a single encoded unit. A session owns the library's
 * encoder and its parameters; it is created for a bitrate, but initialised for a picture size only
 * once a frame brings one. A new bitrate is noted by setBitrate and takes effect at the next
 * encode, where a fresh session replaces the old one.
 */
#include "helper/media/openh264_encoder.hpp"

#include <wels/codec_api.h>

#include <algorithm>

#include "base/log.hpp"
#include "helper/media/readback.hpp"

namespace orvel::helper::media {

class OpenH264Session {
 public:
  ISVCEncoder* encoder = nullptr;
  SEncParamExt params{};
  // Tells whether InitializeExt has succeeded since the last Uninitialize; width and height mean
  // something only while this is true.
  bool initialised = false;
  std::uint32_t width = 0;
  std::uint32_t height = 0;

  // The library wants Uninitialize before the encoder is destroyed, and a session that never saw a
  // frame has nothing to uninitialise.
  ~OpenH264Session() {
    if (!encoder) return;
    if (initialised) encoder->Uninitialize();
    WelsDestroySVCEncoder(encoder);
  }

  // (Re)initialises for a picture size; the settings stay those of creation.
  Status initialise(std::uint32_t w, std::uint32_t h) {
    // Cleared before the new attempt, so a failed InitializeExt leaves the session uninitialised:
    // the next encode tries again and the destructor skips Uninitialize.
    if (initialised) {
      encoder->Uninitialize();
      initialised = false;
    }
    params.iPicWidth = static_cast<int>(w);
    params.iPicHeight = static_cast<int>(h);
    SSpatialLayerConfig& layer = params.sSpatialLayers[0];
    layer.iVideoWidth = static_cast<int>(w);
    layer.iVideoHeight = static_cast<int>(h);
    layer.fFrameRate = params.fMaxFrameRate;
    // With a single spatial layer, that layer carries the whole target bitrate.
    layer.iSpatialBitrate = params.iTargetBitrate;
    const int rc = encoder->InitializeExt(&params);
    if (rc != cmResultSuccess) {
      return Error{"openh264 encoder: InitializeExt failed (" + std::to_string(rc) + ")"};
    }
    // Set again after every InitializeExt, because a size change goes through Uninitialize first.
    int format = videoFormatI420;
    encoder->SetOption(ENCODER_OPTION_DATAFORMAT, &format);
    initialised = true;
    width = w;
    height = h;
    return done();
  }
};

// Defined here because the session type is complete only in this file; the header's unique_ptr
// needs no more than the declaration.
void OpenH264SessionDeleter::operator()(OpenH264Session* session) const {
  delete session;
}

Result<OpenH264SessionPtr> createOpenh264Session(std::uint32_t bitrate) {
  // The session owns the encoder from the start, so an early return frees whatever was created.
  OpenH264SessionPtr session(new OpenH264Session);
  if (WelsCreateSVCEncoder(&session->encoder) != 0 || !session->encoder) {
    // Keeps the destructor from destroying an encoder after a failed creation.
    session->encoder = nullptr;
    return Error{"WelsCreateSVCEncoder failed"};
  }
  // Standard error carries the helper's own log; the library reports through return codes.
  int traceLevel = WELS_LOG_QUIET;
  session->encoder->SetOption(ENCODER_OPTION_TRACE_LEVEL, &traceLevel);
  SEncParamExt& p = session->params;
  // Fills the whole struct with the library's defaults, so it must come before the assignments
  // below.
  session->encoder->GetDefaultParams(&p);
  p.iUsageType = SCREEN_CONTENT_REAL_TIME;
  p.iRCMode = RC_BITRATE_MODE;
  // The library's field is a signed int; a larger request is held at INT32_MAX instead of turning
  // negative.
  p.iTargetBitrate = static_cast<int>(std::min<std::uint32_t>(bitrate, INT32_MAX));
  p.fMaxFrameRate = 30.0f;
  // Counted in frames: 60 at 30 frames per second is a keyframe at least every two seconds.
  p.uiIntraPeriod = 60;
  p.bEnableFrameSkip = false;
  p.iComplexityMode = MEDIUM_COMPLEXITY;
  // 0 to 51 is the full H.264 quantiser range, which leaves rate control free to reach the target.
  p.iMaxQp = 51;
  p.iMinQp = 0;
  p.bEnableSceneChangeDetect = true;
  p.bEnableAdaptiveQuant = true;
  p.bEnableBackgroundDetection = true;
  p.bEnableDenoise = false;
  p.bEnableLongTermReference = false;
  // 0 lets the library choose the number of threads.
  p.iMultipleThreadIdc = 0;
  p.eSpsPpsIdStrategy = CONSTANT_ID;
  p.iLoopFilterDisableIdc = 0;
  p.iSpatialLayerNum = 1;
  return session;
}

namespace {

class OpenH264Encoder final : public Encoder {
 public:
  OpenH264Encoder(OpenH264SessionPtr session, OpenH264Create create, std::uint32_t bitrate,
                  std::uint32_t height)
      : session_(std::move(session)),
        create_(std::move(create)),
        bitrate_(bitrate),
        height_(height) {}

  Result<std::optional<EncodedUnit>> encode(const CapturedFrame& frame) override {
    if (!frame.texture) return Error{"the software encoder needs a GPU texture to read back"};
    // Done before anything touches the session, so this frame is already encoded at the new
    // bitrate.
    if (bitrateChanged_) replaceForBitrate();

    const BgraTexture& texture = *frame.texture;
    // I420 halves the chroma planes both ways, so each side is rounded down to an even number,
    // with 2 as the least. A texture 1367 wide with a frame 1365 wide gives 1364.
    auto even = [](std::uint32_t a, std::uint32_t b) {
      return std::max<std::uint32_t>(std::min(a, b) & ~1u, 2);
    };
    const std::uint32_t w = even(texture.width, frame.width);
    const std::uint32_t h = even(texture.height, frame.height);
    auto picture = readBackI420(readback_, texture, texture.width, texture.height, w, h);
    if (!picture) return Error{picture.error()};

    // A replaced session arrives uninitialised and is set up here too. Since the sizes are
    // compared after rounding, a change from 721 to 720 rows keeps the running encoder.
    if (!session_->initialised || session_->width != w || session_->height != h) {
      if (auto init = session_->initialise(w, h); !init) return Error{init.error()};
    }
    SSourcePicture source{};
    source.iColorFormat = videoFormatI420;
    source.iPicWidth = static_cast<int>(w);
    source.iPicHeight = static_cast<int>(h);
    source.iStride[0] = static_cast<int>(w);
    // The chroma planes are half as wide as luma: 1364 gives strides of 1364, 682 and 682.
    source.iStride[1] = source.iStride[2] = static_cast<int>(w / 2);
    const I420View& view = picture.value();
    // The library's struct takes non-const plane pointers, hence the casts.
    source.pData[0] = const_cast<unsigned char*>(view.y());
    source.pData[1] = const_cast<unsigned char*>(view.u());
    source.pData[2] = const_cast<unsigned char*>(view.v());
    // Frame time counts in units of 100 ns, so 10,000 of them make a millisecond.
    source.uiTimeStamp = frame.time / 10'000;  // milliseconds

    SFrameBSInfo info{};
    const int rc = session_->encoder->EncodeFrame(&source, &info);
    if (rc != cmResultSuccess) {
      return Error{"openh264 encoder: EncodeFrame failed (" + std::to_string(rc) + ")"};
    }
    // A skipped picture is a success without output, not an error.
    if (info.eFrameType == videoFrameTypeSkip) return std::optional<EncodedUnit>{};
    Bytes bytes;
    for (int l = 0; l < info.iLayerNum; ++l) {
      const SLayerBSInfo& layer = info.sLayerInfo[l];
      // A layer's NAL units lie one after another in pBsBuf, so their lengths add up to the span
      // to copy: 20, 8 and 4000 give 4028 bytes. The copy is needed because the buffer belongs to
      // the encoder.
      std::size_t size = 0;
      for (int n = 0; n < layer.iNalCount; ++n)
        size += static_cast<std::size_t>(layer.pNalLengthInByte[n]);
      bytes.insert(bytes.end(), layer.pBsBuf, layer.pBsBuf + size);
    }
    if (bytes.empty()) return std::optional<EncodedUnit>{};
    return std::optional<EncodedUnit>{EncodedUnit{.bytes = base::shareBytes(std::move(bytes)),
                                                  .keyframe = info.eFrameType == videoFrameTypeIDR,
                                                  .codec = base::EncodedVideoCodec::H264,
                                                  .width = w,
                                                  .height = h,
                                                  .capture_us = captureUs(frame.time)}};
  }

  void forceKeyframe() override { session_->encoder->ForceIntraFrame(true); }

  Status setBitrate(std::uint32_t bits_per_second) override {
    // Compares with the bitrate last asked for, not the capped one, so repeating a request does
    // not cost a new encoder and the keyframe that comes with it.
    if (bits_per_second != bitrate_) {
      bitrate_ = bits_per_second;
      bitrateChanged_ = true;
    }
    return done();
  }

  std::string describe() const override { return "openh264, software (CPU)"; }
  std::uint32_t maxFps() const override { return 30; }
  VideoCodec codec() const override { return VideoCodec::h264; }

 private:
  // A failed re-creation is no encode error: the old encoder goes on and the change is tried
  // again at the next frame.
  void replaceForBitrate() {
    // The cap is applied to a local, and bitrate_ keeps the uncapped request for the comparison in
    // setBitrate.
    const std::uint32_t capped = std::min(bitrate_, rateCapBps(height_, VideoCodec::h264, 30));
    auto next = create_(capped);
    if (!next) {
      base::logEvent(base::LogLevel::warn, kEncodeLogTarget,
                "openh264: no encoder for the new bitrate; the old one goes on",
                {{"error", next.error()}, {"bitrate", capped}});
      return;
    }
    // Drops the old session and its encoder. The new one has no earlier pictures to refer to, so
    // its first output is a keyframe.
    session_ = next.take();
    bitrateChanged_ = false;
  }

  OpenH264SessionPtr session_;
  OpenH264Create create_;
  ReadbackContext readback_ = createReadbackContext();
  std::uint32_t bitrate_;
  std::uint32_t height_;
  bool bitrateChanged_ = false;
};

}  // namespace

Result<std::unique_ptr<Encoder>> openOpenh264Encoder(const EncodeSettings& settings,
                                                       OpenH264Create create) {
  // Calling an empty std::function would throw, so the default is filled in before first use.
  if (!create) create = createOpenh264Session;
  const std::uint32_t bitrate =
      std::min(settings.bitrate, rateCapBps(settings.height, VideoCodec::h264, 30));
  auto session = create(bitrate);
  if (!session) return Error{"openh264 encoder: " + session.error()};
  // The encoder keeps the uncapped bitrate and the creator, which it needs to build later
  // sessions.
  return std::unique_ptr<Encoder>(std::make_unique<OpenH264Encoder>(
      session.take(), std::move(create), settings.bitrate, settings.height));
}

}  // namespace orvel::helper::media

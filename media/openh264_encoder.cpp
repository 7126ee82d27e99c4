/*
 * Encodes captured GPU textures to H.264 on the CPU. Each frame is read back as I420, handed to an
 * OpenH264 session, and returned as one byte run holding all its NAL units, or as nothing when the
 * library skips the picture. The session is created at open but initialised only when a picture's
 * size is known, so the first encode, and each one after a size change, initialises it before
 * encoding. Bitrates are capped by the height given at open, and the session keeps the accepted
 * rate for the next initialisation.
 */
#include "media/openh264_encoder.hpp"

#include <wels/codec_api.h>

#include <algorithm>

#include "media/readback.hpp"

namespace orvel::media {
namespace {

// One OpenH264 encoder with this system's settings, initialised for one picture size at a time.
class OpenH264Session {
 public:
  // Uninitialize must come before the destroy call and only after a successful InitializeExt. The
  // pointer is null when creation failed, and then there is nothing to free.
  ~OpenH264Session() {
    if (!encoder_) return;
    if (initialised_) encoder_->Uninitialize();
    WelsDestroySVCEncoder(encoder_);
  }

  static Result<std::unique_ptr<OpenH264Session>> create(std::uint32_t bitrate) {
    auto session = std::make_unique<OpenH264Session>();
    // The session owns the raw encoder from here on, so an early return destroys it through the
    // destructor.
    if (WelsCreateSVCEncoder(&session->encoder_) != 0 || !session->encoder_) {
      session->encoder_ = nullptr;
      return Error{"WelsCreateSVCEncoder failed"};
    }
    // Standard error carries the helper's own log; the library reports through return codes.
    int traceLevel = WELS_LOG_QUIET;
    session->encoder_->SetOption(ENCODER_OPTION_TRACE_LEVEL, &traceLevel);
    SEncParamExt& p = session->params_;
    session->encoder_->GetDefaultParams(&p);
    // Screen-content usage makes an IDR of every picture that moves by a pixel, and a change of
    // scene does the same in camera usage: on a game both send keyframes all the time.
    p.iUsageType = CAMERA_VIDEO_REAL_TIME;
    p.iRCMode = RC_BITRATE_MODE;
    // The library's field is a signed int: 3,000,000,000 is cut to 2,147,483,647 instead of
    // turning negative.
    p.iTargetBitrate = static_cast<int>(std::min<std::uint32_t>(bitrate, INT32_MAX));
    p.fMaxFrameRate = 30.0f;
    // At 30 frames a second, 60 pictures put a regular keyframe about every two seconds.
    p.uiIntraPeriod = 60;
    // Rate control may not drop pictures to meet the bitrate; it has to use the quantiser, which
    // has the full range from 0 to 51.
    p.bEnableFrameSkip = false;
    p.iComplexityMode = MEDIUM_COMPLEXITY;
    p.iMaxQp = 51;
    p.iMinQp = 0;
    p.bEnableSceneChangeDetect = false;
    p.bEnableAdaptiveQuant = true;
    p.bEnableBackgroundDetection = true;
    p.bEnableDenoise = false;
    p.bEnableLongTermReference = false;
    p.iMultipleThreadIdc = 0;
    p.eSpsPpsIdStrategy = CONSTANT_ID;
    p.iLoopFilterDisableIdc = 0;
    p.iSpatialLayerNum = 1;
    return session;
  }

  bool initialisedFor(std::uint32_t w, std::uint32_t h) const {
    return initialised_ && width_ == w && height_ == h;
  }

  // (Re)initialises for a picture size with the bitrate in force.
  Status initialise(std::uint32_t w, std::uint32_t h) {
    // The flag is cleared before the new attempt. If InitializeExt then fails, the destructor
    // won't uninitialise twice, and the next encode sees an uninitialised session and tries again.
    if (initialised_) {
      encoder_->Uninitialize();
      initialised_ = false;
    }
    params_.iPicWidth = static_cast<int>(w);
    params_.iPicHeight = static_cast<int>(h);
    // The single spatial layer has its own size, frame rate and bitrate, so these repeat the
    // values of the whole picture and must change together with them.
    SSpatialLayerConfig& layer = params_.sSpatialLayers[0];
    layer.iVideoWidth = static_cast<int>(w);
    layer.iVideoHeight = static_cast<int>(h);
    layer.fFrameRate = params_.fMaxFrameRate;
    layer.iSpatialBitrate = params_.iTargetBitrate;
    const int rc = encoder_->InitializeExt(&params_);
    if (rc != cmResultSuccess) {
      return Error{"openh264 encoder: InitializeExt failed (" + std::to_string(rc) + ")"};
    }
    int format = videoFormatI420;
    encoder_->SetOption(ENCODER_OPTION_DATAFORMAT, &format);
    initialised_ = true;
    width_ = w;
    height_ = h;
    return done();
  }

  // The running encoder takes the new rate without a keyframe; before the first picture it is
  // only kept for the initialisation.
  Status setBitrate(std::uint32_t bitrate) {
    const int bps = static_cast<int>(std::min<std::uint32_t>(bitrate, INT32_MAX));
    // The kept rate below changes only after the library has accepted the new one, so a refused
    // rate isn't picked up by a later initialisation.
    if (initialised_) {
      SBitrateInfo info{};
      info.iLayer = SPATIAL_LAYER_ALL;
      info.iBitrate = bps;
      const int rc = encoder_->SetOption(ENCODER_OPTION_BITRATE, &info);
      if (rc != cmResultSuccess) {
        return Error{"openh264 encoder: the bitrate was refused (" + std::to_string(rc) + ")"};
      }
    }
    params_.iTargetBitrate = bps;
    return done();
  }

  ISVCEncoder& encoder() { return *encoder_; }

 private:
  ISVCEncoder* encoder_ = nullptr;
  SEncParamExt params_{};
  bool initialised_ = false;
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
};

// The NAL units of all layers of one encoded picture, back to back.
Bytes joinLayers(const SFrameBSInfo& info) {
  // The NAL units of a layer lie one after another from pBsBuf, so the sum of their lengths is the
  // layer's size. Two layers with NAL lengths {10, 5} and {1000} give 15 bytes followed by 1000.
  Bytes bytes;
  for (int l = 0; l < info.iLayerNum; ++l) {
    const SLayerBSInfo& layer = info.sLayerInfo[l];
    std::size_t size = 0;
    for (int n = 0; n < layer.iNalCount; ++n)
      size += static_cast<std::size_t>(layer.pNalLengthInByte[n]);
    bytes.insert(bytes.end(), layer.pBsBuf, layer.pBsBuf + size);
  }
  return bytes;
}

class OpenH264Encoder final : public Encoder {
 public:
  OpenH264Encoder(std::unique_ptr<OpenH264Session> session, std::uint32_t bitrate,
                  std::uint32_t height)
      : session_(std::move(session)), bitrate_(bitrate), height_(height) {}

  Result<std::optional<EncodedUnit>> encode(const CapturedFrame& frame) override {
    if (!frame.texture) return Error{"the software encoder needs a GPU texture to read back"};
    const BgraTexture& texture = *frame.texture;
    // Takes the smaller of the two sizes and clears its lowest bit, since 4:2:0 chroma has half
    // the luma's width and height: 1367 and 1366 give 1366, 1081 and 1081 give 1080. The floor of
    // 2 keeps the chroma planes from being empty.
    auto even = [](std::uint32_t a, std::uint32_t b) {
      return std::max<std::uint32_t>(std::min(a, b) & ~1u, 2);
    };
    const std::uint32_t w = even(texture.width, frame.width);
    const std::uint32_t h = even(texture.height, frame.height);
    auto picture = readBackI420(readback_, texture, texture.width, texture.height, w, h);
    if (!picture) return Error{picture.error()};

    // A fresh initialisation starts a new sequence, so the first picture after a size change is a
    // keyframe without a request.
    if (!session_->initialisedFor(w, h)) {
      if (auto init = session_->initialise(w, h); !init) return Error{init.error()};
    }
    SSourcePicture source{};
    source.iColorFormat = videoFormatI420;
    source.iPicWidth = static_cast<int>(w);
    source.iPicHeight = static_cast<int>(h);
    source.iStride[0] = static_cast<int>(w);
    // The width is even, so the chroma stride is exact: 1366 luma bytes go with 683 bytes in each
    // chroma row.
    source.iStride[1] = source.iStride[2] = static_cast<int>(w / 2);
    const I420View& view = picture.value();
    // The library's struct declares mutable pointers although the picture is only its input.
    source.pData[0] = const_cast<unsigned char*>(view.y());
    source.pData[1] = const_cast<unsigned char*>(view.u());
    source.pData[2] = const_cast<unsigned char*>(view.v());
    // A frame time of 333,333 becomes 33, the division dropping the rest.
    source.uiTimeStamp = frame.time / 10'000;  // milliseconds

    SFrameBSInfo info{};
    const int rc = session_->encoder().EncodeFrame(&source, &info);
    if (rc != cmResultSuccess) {
      return Error{"openh264 encoder: EncodeFrame failed (" + std::to_string(rc) + ")"};
    }
    // A skipped picture is a success without output, so the caller gets an empty optional and not
    // an error.
    if (info.eFrameType == videoFrameTypeSkip) return std::optional<EncodedUnit>{};
    Bytes bytes = joinLayers(info);
    if (bytes.empty()) return std::optional<EncodedUnit>{};
    return std::optional<EncodedUnit>{EncodedUnit{.bytes = base::shareBytes(std::move(bytes)),
                                                  .keyframe = info.eFrameType == videoFrameTypeIDR,
                                                  .codec = base::EncodedVideoCodec::H264,
                                                  .width = w,
                                                  .height = h,
                                                  .capture_us = captureUs(frame.time)}};
  }

  void forceKeyframe() override { session_->encoder().ForceIntraFrame(true); }

  // The cap is applied before the comparison, so two different requests above it count as the same
  // rate and the second one doesn't reach the library. bitrate_ moves only after success, which
  // lets a refused rate be asked for again.
  Status setBitrate(std::uint32_t bits_per_second) override {
    const std::uint32_t capped =
        std::min(bits_per_second, rateCapBps(height_, VideoCodec::h264, 30));
    if (capped == bitrate_) return done();
    if (auto set = session_->setBitrate(capped); !set) return set;
    bitrate_ = capped;
    return done();
  }

  std::string describe() const override { return "openh264, software (CPU)"; }
  std::uint32_t maxFps() const override { return 30; }
  VideoCodec codec() const override { return VideoCodec::h264; }

 private:
  std::unique_ptr<OpenH264Session> session_;
  ReadbackContext readback_ = createReadbackContext();
  std::uint32_t bitrate_;  // capped, as in force
  std::uint32_t height_;   // the rate cap follows the stream's height at open
};

}  // namespace

// Success here means only that the library object exists. Settings that InitializeExt refuses show
// up as an error of the first encode call.
Result<std::unique_ptr<Encoder>> openOpenh264Encoder(const EncodeSettings& settings) {
  const std::uint32_t bitrate =
      std::min(settings.bitrate, rateCapBps(settings.height, VideoCodec::h264, 30));
  auto session = OpenH264Session::create(bitrate);
  if (!session) return Error{"openh264 encoder: " + session.error()};
  return std::unique_ptr<Encoder>(
      std::make_unique<OpenH264Encoder>(session.take(), bitrate, settings.height));
}

}  // namespace orvel::media

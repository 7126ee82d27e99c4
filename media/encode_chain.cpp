/*
 * Builds a live stream's pipeline and takes it down again. Starting goes in the order the parts
 * depend on each other: the capture gives the source size, that size decides the scaler, the
 * scaler's output decides the encoder, and all of it then moves to the encode thread. The caller
 * keeps the capture, the command sender, the unit receiver and the shared stats. Stopping closes
 * the capture first, because the end of its frames is what ends the encode thread.
 */
#include "media/encode_chain.hpp"

#include <algorithm>

#include "base/log.hpp"
#include "media/gpu_scaler.hpp"
#include "media/hw_encoder.hpp"

namespace orvel::media {

namespace {

// The size is the one the encoder must open at, whether or not there is a scaler.
struct Scaled {
  std::unique_ptr<GpuScaler> scaler;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The scaler and the size the encoder starts at; without a scaler the source's own size.
Scaled scalerFor(const EncodeChainSettings& settings, std::uint32_t sourceWidth,
                 std::uint32_t sourceHeight) {
  Scaled out;
  if (settings.exactSize) {
    out.width = settings.exactSize->width;
    out.height = settings.exactSize->height;
  } else {
    std::tie(out.width, out.height) = fitToCeiling(sourceWidth, sourceHeight, settings.ceiling);
  }
  if (auto made = createGpuScaler(sourceWidth, sourceHeight, out.width, out.height)) {
    out.scaler = made.take();
    // An exact size may differ in proportions from the source, so the scaler is told to keep the
    // shape; a fitted size already has it.
    out.scaler->setKeepShape(settings.exactSize.has_value());
  } else {
    base::logEvent(base::LogLevel::warn, settings.logTarget,
                   "live: no GPU scaler; streaming at the source size", {{"error", made.error()}});
    // Frames will now arrive unscaled, so the size worked out above no longer holds. This also
    // sets aside an exact size.
    std::tie(out.width, out.height) = fitToCeiling(sourceWidth, sourceHeight, Ceiling::native);
  }
  return out;
}

}  // namespace

base::Result<EncodeChain> startEncodeChain(const EncodeChainSettings& settings) {
  const auto log = [&](base::LogLevel level, std::string_view message,
                       std::initializer_list<base::LogField> fields = {}) {
    base::logEvent(level, settings.logTarget, message, fields);
  };
  EncodeChain chain;
  // Room for two frames only, so captured pictures cannot pile up behind a slow encoder.
  auto [framesTx, framesRx] = base::makeBoundedChannel<CapturedFrame>(2);
  auto [closedTx, closedRx] = base::makeChannel<CaptureClosed>();
  auto capture = startWindowCapture(settings.target, 60, std::move(framesTx), std::move(closedTx));
  if (!capture) return base::Error{"could not capture it: " + capture.error()};
  chain.capture = capture.take();
  chain.captureStats = chain.capture->stats();
  chain.closed = std::move(closedRx);
  // A missing pointer is not worth losing the stream over, so this only warns.
  if (!chain.capture->setCursorCapture(true)) {
    log(base::LogLevel::warn, "live: this Windows draws no pointer into the capture");
  }

  const std::uint32_t sourceWidth = chain.capture->width();
  const std::uint32_t sourceHeight = chain.capture->height();
  auto scaled = scalerFor(settings, sourceWidth, sourceHeight);

  // Without a hardware media layer (no render node) there is simply no hardware encoder: the
  // CPU encoders remain.
  std::vector<EncoderInfo> encoders;
  if (auto listed = vaapiEncoders()) {
    encoders = listed.take();
  } else {
    log(base::LogLevel::debug, "live: no hardware encoders", {{"error", listed.error()}});
  }
  const EncodeSettings encode{.width = scaled.width,
                              .height = scaled.height,
                              .fps = settings.fps,
                              .bitrate = settings.bitrate,
                              .codec = settings.codec,
                              .x264 = settings.x264};
  const auto adapter = chain.capture->adapter();
  auto encoder = openEncoder(encoders, adapter, encode);
  if (!encoder) return base::Error{"no video encoder opened: " + encoder.error()};
  // Asked now because the encoder moves to the thread's parts further down.
  chain.encoderIsX264 = encoder.value()->isX264();
  log(base::LogLevel::info, "live: encoding",
      {{"encoder", encoder.value()->describe()},
       {"source_width", sourceWidth},
       {"source_height", sourceHeight},
       {"width", scaled.width},
       {"height", scaled.height},
       {"fps", settings.fps},
       {"target_kbps", settings.bitrate / 1000}});

  // Filled before the thread starts: the encode loop reads its first size, frame rate and bitrate
  // from these stats.
  chain.encodeStats = std::make_shared<EncodeStats>();
  chain.encodeStats->width.store(scaled.width);
  chain.encodeStats->height.store(scaled.height);
  // The rate the encoder can keep, at least 1: asked for 60 with an encoder limit of 30, it stores
  // 30.
  chain.encodeStats->fps.store(std::max<std::uint32_t>(1, std::min(encoder.value()->maxFps(), settings.fps)));
  chain.encodeStats->bitrate.store(settings.bitrate);

  auto [commandsTx, commandsRx] = base::makeChannel<EncoderCommand>();
  auto [unitsTx, unitsRx] = base::makeChannel<EncodedUnit>();
  // Held by shared pointer so that the thread's lambda stays copyable, though the parts own
  // objects that can only be moved.
  auto parts = std::make_shared<EncodeThreadParts>();
  parts->encoder = encoder.take();
  parts->frames = std::move(framesRx);
  parts->commands = std::move(commandsRx);
  parts->units = std::move(unitsTx);
  parts->stats = chain.encodeStats;
  // Worked out before the scaler is moved away on the next line, after which the test would always
  // fail.
  const bool exact = settings.exactSize && scaled.scaler;
  parts->scaler = std::move(scaled.scaler);
  // Captures the encoder list and adapter by copy, because the encode thread calls this long after
  // this function has returned.
  parts->reopen = [encoders, adapter](const EncodeSettings& next) {
    return openEncoder(encoders, adapter, next);
  };
  parts->ceiling = settings.ceiling;
  if (exact) parts->exactSize = std::pair{settings.exactSize->width, settings.exactSize->height};
  auto encodeThread = LiveThread::start("orvel-video-enc", [parts]() mutable {
    media::encodeThread(std::move(*parts));
  });
  if (!encodeThread) return base::Error{"encode thread: " + encodeThread.error()};
  chain.encodeThread = encodeThread.take();
  chain.encoderCommands = std::move(commandsTx);
  chain.units = std::move(unitsRx);
  return chain;
}

void stopEncodeChain(EncodeChain& chain, std::chrono::milliseconds limit) {
  // Safe to call on a chain whose capture is already gone. The capture goes before the wait below,
  // since the encode loop leaves once its frame channel has ended.
  if (chain.capture) {
    chain.capture->closeCaptureSession();
    chain.capture.reset();
  }
  {
    // Swaps in a sender whose receiver is already closed. That lets go of the real one, and a
    // command sent later finds a closed channel.
    auto [tx, rx] = base::makeChannel<EncoderCommand>();
    rx.close();
    chain.encoderCommands = tx;
  }
  if (chain.encodeThread.running() && !chain.encodeThread.joinUntil(limit)) {
    base::logEvent(base::LogLevel::warn, "orvel_media", "live: the encode thread did not end in time");
  }
}

}  // namespace orvel::media

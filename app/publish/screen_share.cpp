/*
 * Captures the primary screen, encodes it as H.264 and moves the encoded units to a track source
 * on a pump thread. start() builds the encode chain, then gives the pump its unit stream, command
 * sender and figures, so both work on the same counters. The units reach the track only after
 * attach() names it to the pump. stop() ends the pump before the chain that feeds it.
 */
#include "app/publish/screen_share.hpp"

#include <algorithm>

namespace orvel::publish {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kLogTarget = "orvel_publish";

}  // namespace

base::Result<std::unique_ptr<ScreenShare>> ScreenShare::start(Size size, std::uint32_t maxKbps) {
  auto screen = media::primaryScreen();
  if (!screen) return base::Error{screen.error()};
  const std::uint32_t targetKbps = std::min(maxKbps, media::kStartKbpsCeiling);
  auto chain = media::startEncodeChain({.target = screen.value(),
                                        .fps = std::max<std::uint32_t>(size.fps, 1),
                                        .bitrate = media::kbpsToBps(targetKbps),
                                        .codec = media::VideoCodec::h264,
                                        .x264 = true,
                                        .exactSize = media::ContentSize{size.width, size.height},
                                        .logTarget = kLogTarget});
  if (!chain) return base::Error{chain.error()};
  std::unique_ptr<ScreenShare> share(new ScreenShare());
  share->chain_ = chain.take();
  share->sendStats_ = std::make_shared<media::SendStats>();
  share->sendStats_->targetKbps.store(targetKbps);
  share->source_ = rtc::bridge::VideoTrackSource::create({size.width, size.height}, true);

  auto pump = media::startUnitPump({.units = std::move(share->chain_.units),
                                    .encoderCommands = share->chain_.encoderCommands,
                                    .encodeStats = share->chain_.encodeStats,
                                    .sendStats = share->sendStats_,
                                    .uploadCapKbps = maxKbps,
                                    .logTarget = kLogTarget});
  // Returning here destroys the half-built share, whose destructor runs stop() and so ends the
  // chain already started.
  if (!pump) return base::Error{"pump thread: " + pump.error()};
  share->pump_ = std::move(pump.value().thread);
  share->pumpControl_ = std::move(pump.value().control);
  return share;
}

ScreenShare::~ScreenShare() { stop(); }

void ScreenShare::attach() {
  pumpControl_.send(media::PumpCommand::attach(source_, media::VideoCodec::h264));
  // Asked for after the attach, so that the fresh keyframe finds the track in place; a decoder
  // cannot begin from frames that refer to earlier ones.
  chain_.encoderCommands.send(media::RequestKeyframe{});
}

void ScreenShare::stop() {
  if (stopped_) return;
  stopped_ = true;
  pumpControl_.reset();
  if (pump_.running()) pump_.joinUntil(1s);
  media::stopEncodeChain(chain_, 1s);
}

}  // namespace orvel::publish

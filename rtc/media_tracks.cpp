/*
 * Joins the application's media to the network side. Captured sound goes straight through to a
 * sink, while received units and frames wait in bounded channels until a reader takes them. It
 * also plans the simulcast layers and shares a bitrate among them. In a video track, one mutex
 * guards the channel's sending end and another the owner and trailer handler; the reader's gap
 * state has no lock and belongs to the reading thread.
 */
#include <algorithm>
#include <tuple>

#include "rtc/media.hpp"
#include "rtc/peer_connection.hpp"
#include "rtc/peer_parts.hpp"

namespace orvel::rtc {

// --- our sources and the remote tracks' ends -----------------------------------------------

bool NativeAudioSource::captureFrame(std::span<const std::int16_t> interleaved, std::int64_t captured_us) {
  // A whole stereo frame is 480 * 2 = 960 samples: 1920 pass as two frames, 1000 are turned down.
  if (interleaved.empty() || interleaved.size() % (kFrameSamples * channels_) != 0) return false;
  std::lock_guard lock(mutex_);
  if (!sink_) return false;
  // The sink runs under the lock, so once setSink returns, the old sink is no longer running. A
  // sink must therefore not call back into this source, which would deadlock.
  sink_(interleaved, captured_us);
  return true;
}

void NativeAudioSource::setSink(Sink sink) {
  std::lock_guard lock(mutex_);
  sink_ = std::move(sink);
}

LocalTrack localVideoTrack(std::string name, std::shared_ptr<bridge::VideoTrackSource> source) {
  return {std::move(name), LocalTrackKind::video, std::move(source), nullptr};
}
LocalTrack localAudioTrack(std::string name, std::shared_ptr<NativeAudioSource> source) {
  return {std::move(name), LocalTrackKind::audio, nullptr, std::move(source)};
}

std::vector<SimulcastLayer> simulcastLayers(std::uint32_t width, std::uint32_t height,
                                            std::uint64_t max_bitrate) {
  // Below these heights a half or a quarter would be too small to be worth its encoder.
  constexpr std::uint32_t kThreeLayersFrom = 480;
  constexpr std::uint32_t kTwoLayersFrom = 240;
  const std::size_t count = height >= kThreeLayersFrom ? 3 : height >= kTwoLayersFrom ? 2 : 1;
  static const char* const kRids[] = {"q", "h", "f"};
  std::vector<SimulcastLayer> out;
  for (std::size_t i = 0; i < count; ++i) {
    // 1280x720 gives 320x180, 640x360 and 1280x720. With two layers the divisors are 2 and 1, so
    // the full size is then named "h" with quality 1.
    const std::uint32_t div = 1u << (count - 1 - i);  // 4, 2, 1 from the lowest
    SimulcastLayer layer;
    layer.rid = kRids[i];
    layer.quality = static_cast<int>(i);
    // Even sides: the encoder's 4:2:0 pictures need them.
    layer.width = div == 1 ? width : std::max<std::uint32_t>(2, (width / div) & ~1u);
    // A height of 270 halves to 135 and is rounded down to 134. The full layer keeps the capture's
    // own size, odd or not.
    layer.height = div == 1 ? height : std::max<std::uint32_t>(2, (height / div) & ~1u);
    layer.max_bitrate = div == 1 ? max_bitrate : div == 2 ? max_bitrate / 3 : max_bitrate / 8;
    out.push_back(layer);
  }
  return out;
}

std::vector<std::uint64_t> splitBitrate(const std::vector<SimulcastLayer>& layers,
                                        std::uint64_t target, std::uint64_t floor) {
  std::vector<std::uint64_t> out(layers.size(), 0);
  std::uint64_t left = target;
  for (std::size_t i = 0; i < layers.size(); ++i) {
    const std::uint64_t cap = layers[i].max_bitrate;
    const std::uint64_t take = std::min(left, cap);
    left -= take;
    // With caps of 100k, 300k and 900k and a target of 250k, the layers take 100k, 150k and 0, and
    // the last is raised to the 50k floor. The sum may thus exceed the target. A cap below the
    // floor still wins.
    out[i] = std::min(cap, std::max(take, floor));
  }
  return out;
}

RemoteVideoTrack::RemoteVideoTrack(std::string sid, std::weak_ptr<PeerConnections> owner)
    : sid_(std::move(sid)), owner_(std::move(owner)) {
  std::tie(sender_, units_) = base::makeLatestChannel<RemoteVideoUnit>(kQueueLimit);
}

std::optional<RemoteVideoUnit> RemoteVideoTrack::nextUnit(std::chrono::milliseconds limit) {
  auto unit = units_.recvFor(limit);
  if (!unit) return unit;
  bool ask = false;
  // A drop right before a keyframe opens no gap, because a keyframe decodes without the units lost
  // before it.
  if (units_.lastFollowedDrop() && !unit->keyframe) {
    ask = !readerGap_ || unit->received_us - readerGapAsk_ >= kGapKeyframeIntervalUs;
    readerGap_ = true;
  } else if (readerGap_ && unit->keyframe && !unit->after_gap) {
    readerGap_ = false;
  } else if (readerGap_ && unit->received_us - readerGapAsk_ >= kGapKeyframeIntervalUs) {
    ask = true;  // a gap that lasts asks again, at most once a second
  }
  if (readerGap_) unit->after_gap = true;
  if (ask) {
    readerGapAsk_ = unit->received_us;
    requestKeyframe();
  }
  return unit;
}

void RemoteVideoTrack::push(RemoteVideoUnit unit) {
  std::lock_guard lock(senderMutex_);
  sender_.send(std::move(unit));
}

void RemoteVideoTrack::end() {
  std::lock_guard lock(senderMutex_);
  // Letting go of the sender is what ends the stream for the reader.
  sender_.reset();
}

void RemoteVideoTrack::requestKeyframe() {
  std::shared_ptr<PeerConnections> owner;
  {
    std::lock_guard lock(mutex_);
    // The owner can be swapped from another thread, so it is pinned under the lock but called
    // after the lock is released, leaving the owner free to use this track's locked methods. With
    // no owner left, the request is dropped.
    owner = owner_.lock();
  }
  if (owner) owner->requestKeyframe(sid_);
}

void RemoteVideoTrack::setOwner(std::weak_ptr<PeerConnections> owner) {
  std::lock_guard lock(mutex_);
  owner_ = std::move(owner);
}

void RemoteVideoTrack::setPacketTrailerHandler(
    std::shared_ptr<bridge::PacketTrailerHandler> handler) {
  std::lock_guard lock(mutex_);
  trailer_ = std::move(handler);
}

std::shared_ptr<bridge::PacketTrailerHandler> RemoteVideoTrack::packetTrailerHandler() const {
  std::lock_guard lock(mutex_);
  return trailer_;
}

std::uint64_t RemoteVideoTrack::keyframeRequests() const {
  std::lock_guard lock(mutex_);
  return keyframe_requests_;
}

RemoteAudioTrack::RemoteAudioTrack(std::string sid) : sid_(std::move(sid)) {
  std::tie(sender_, frames_) = base::makeLatestChannel<AudioFrame>(kQueueLimit);
}

void RemoteAudioTrack::push(AudioFrame frame) {
  std::lock_guard lock(senderMutex_);
  sender_.send(std::move(frame));
}

void RemoteAudioTrack::end() {
  std::lock_guard lock(senderMutex_);
  sender_.reset();
}

}  // namespace orvel::rtc

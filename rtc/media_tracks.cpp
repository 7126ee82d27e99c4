#include <tuple>

#include "rtc/media.hpp"
#include "rtc/peer_connection.hpp"
#include "rtc/peer_parts.hpp"

namespace orvel::rtc {

// --- our sources and the remote tracks' ends -----------------------------------------------

bool NativeAudioSource::captureFrame(std::span<const std::int16_t> interleaved) {
  if (interleaved.empty() || interleaved.size() % (kFrameSamples * kChannels) != 0) return false;
  std::lock_guard lock(mutex_);
  if (!sink_) return false;
  sink_(interleaved);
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

RemoteVideoTrack::RemoteVideoTrack(std::string sid, std::weak_ptr<PeerConnections> owner)
    : sid_(std::move(sid)), owner_(std::move(owner)) {
  std::tie(sender_, units_) = base::makeLatestChannel<RemoteVideoUnit>(kQueueLimit);
}

std::optional<RemoteVideoUnit> RemoteVideoTrack::nextUnit(std::chrono::milliseconds limit) {
  auto unit = units_.recvFor(limit);
  if (!unit) return unit;
  bool ask = false;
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
  sender_.reset();
}

void RemoteVideoTrack::requestKeyframe() {
  std::shared_ptr<PeerConnections> owner;
  {
    std::lock_guard lock(mutex_);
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

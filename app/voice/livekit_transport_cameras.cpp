// The transport's cameras: the own camera published on request, friends' cameras received only
// while the video pane wants them (never the hidden ones), at the quality each tile asks.

#include <algorithm>

#include "app/log/logging.hpp"
#include "app/voice/camera_track.hpp"
#include "app/voice/livekit_transport.hpp"
#include "app/voice/off_thread.hpp"
#include "app/voice/rejoin.hpp"
#include "app/voice/room_link.hpp"

namespace orvel::voice {

namespace {

const log::Logger& lk() {
  static const log::Logger logger("voice.lk");
  return logger;
}

// A value outside the enum gets past the switch and is asked for as high.
rtc::VideoQuality qualityOf(CameraQuality quality) {
  switch (quality) {
    case CameraQuality::low:
      return rtc::VideoQuality::low;
    case CameraQuality::medium:
      return rtc::VideoQuality::medium;
    case CameraQuality::high:
      return rtc::VideoQuality::high;
  }
  return rtc::VideoQuality::high;
}

}  // namespace

// Answers yes while there is no room, and yes for an empty source list, which counts as no
// restriction. Only a list that has entries but lacks the camera refuses, and setCameraEnabled
// then throws notAllowed before it starts a capture.
bool LiveKitTransport::cameraAllowed() const {
  if (!room_) return true;
  const auto sources = room_->local().permission.can_publish_sources;
  if (sources.empty()) return true;
  return std::find(sources.begin(), sources.end(), rtc::TrackSource::camera) != sources.end();
}

// Returns a fresh copy, so a caller can keep walking it across a wait while the room changes. Each
// entry carries the same allowed flag, our own right to subscribe. Participants whose identity
// gives no user are left out.
std::vector<LiveKitTransport::CameraPublication> LiveKitTransport::cameraPublications() const {
  std::vector<CameraPublication> out;
  if (!room_) return out;
  const bool allowed = room_->local().permission.can_subscribe;
  for (const auto& p : room_->remotes()) {
    const auto user = userOfIdentity(p.identity);
    if (!user) continue;
    for (const auto& pub : p.publications) {
      if (pub.kind != rtc::TrackKind::video || pub.source != rtc::TrackSource::camera) continue;
      out.push_back({p.identity, *user, pub, allowed});
    }
  }
  return out;
}

QCoro::Task<> LiveKitTransport::setCameraEnabled(bool on, std::optional<std::string> deviceId) {
  // Both are copied because the transport may go away, or get another room, while this coroutine
  // waits. Once alive reads false after a co_await, no member may be touched.
  auto alive = alive_;
  auto room = room_;
  if (!room) {
    if (on) throw CameraUnavailable(CameraProblem::failed);
    co_return;
  }
  if (!on) {
    // Cancels a start still under way: if that start took generation 5, this makes it 6, and the
    // start sees the difference when it resumes and stops its camera.
    ++cameraGeneration_;
    // The members are emptied before the calls that can throw, so they hold no camera afterwards
    // even if the unpublish fails, and the event below goes out either way.
    auto camera = std::exchange(ownCamera_, nullptr);
    auto sid = std::exchange(ownCameraSid_, {});
    if (camera) {
      try {
        // The published track goes with its publication; one never published just stops.
        if (!sid.empty()) room->room().unpublishTrack(sid);
        camera->stop();
      } catch (const std::exception& e) {
        lk().warning("camera stop: " + log::errorTypeName(e));
      }
    }
    emitEvent(OwnCameraChanged{});
    co_return;
  }
  // ownCamera_ is set only after a publish, so a second start made during the first gets past this
  // line. It raises the generation, and the first start is the one dropped.
  if (ownCamera_) co_return;
  if (!cameraAllowed()) throw CameraUnavailable(CameraProblem::notAllowed);
  const int generation = ++cameraGeneration_;
  const auto options = cameraCaptureOptions(deviceId);
  std::shared_ptr<CameraTrack> camera;
  try {
    auto starting = offThread([options] { return CameraTrack::start(options); });
    camera = co_await std::move(starting);
  } catch (const std::exception& e) {
    if (!*alive) co_return;
    lk().warning("camera capture: " + log::errorTypeName(e) + " " + e.what());
    throw CameraUnavailable(cameraProblemOf(e.what()));
  }
  if (!*alive) {
    camera->stop();
    co_return;
  }
  // The side chosen with switchCamera is kept in the transport, so a new camera takes it over
  // before it is published.
  camera->setFront(cameraFront_);
  // Checked before the publish so that a start cancelled during the capture does not show up in
  // the room.
  if (cameraGeneration_ != generation || !current(room)) {
    lk().info("camera start dropped before the publish");
    camera->stop();
    co_return;
  }
  rtc::TrackPublishOptions publish;
  publish.video_codec = base::EncodedVideoCodec::VP8;
  // The camera's units arrive encoded: they go out through the pass-through encoder.
  publish.video_encoder_backend = rtc::kEncoderBackendPreencoded;
  publish.video_encoding = rtc::VideoEncoding{kCameraPublishBitrate, 30};
  publish.simulcast = true;
  publish.source = static_cast<int>(rtc::TrackSource::camera);
  std::string sid;
  try {
    auto publishing = room->publish(camera->localTrack(), publish);
    auto published = co_await std::move(publishing);
    sid = published.sid;
  } catch (const std::exception& e) {
    if (!*alive) co_return;
    lk().warning("camera publish: " + log::errorTypeName(e) + " " + e.what());
    camera->stop();
    throw CameraUnavailable(CameraProblem::failed);
  }
  if (!*alive) {
    camera->stop();
    co_return;
  }
  // The same check again, because the publish waited too. Camera and sid are stored together and
  // only here, so setCameraPaused and switchCamera have no effect before this point.
  if (cameraGeneration_ == generation && current(room)) {
    ownCamera_ = camera;
    ownCameraSid_ = sid;
    lk().info("camera published" +
              (deviceId ? " from " + log::logExcerpt(*deviceId) : std::string()));
    emitEvent(OwnCameraChanged{camera});
    co_return;
  }
  lk().info("camera start dropped after the publish");
  // The sid was not stored, so a later switch-off could not withdraw this publication; it has to
  // happen here.
  try {
    room->room().unpublishTrack(sid);
    camera->stop();
  } catch (const std::exception& e) {
    lk().warning("camera undo: " + log::errorTypeName(e));
  }
}

void LiveKitTransport::setCameraPaused(bool paused) {
  if (!ownCamera_) return;
  ownCamera_->setPaused(paused);
  if (room_ && !ownCameraSid_.empty()) room_->room().setTrackMuted(ownCameraSid_, paused);
}

void LiveKitTransport::switchCamera() {
  if (!ownCamera_) return;
  cameraFront_ = !cameraFront_;
  ownCamera_->setFront(cameraFront_);
}

void LiveKitTransport::setCamerasSubscribed(bool on) {
  if (cameraSubscriptions_.subscribed == on) return;
  cameraSubscriptions_.subscribed = on;
  applyCameraSubscriptions();
}

// Runs a pass even when the state did not change. The hidden flag also travels in the
// CamerasChanged event that ends the pass.
void LiveKitTransport::setCameraHidden(std::int64_t user, bool hidden) {
  if (hidden) {
    cameraSubscriptions_.hidden.insert(user);
  } else {
    cameraSubscriptions_.hidden.erase(user);
  }
  applyCameraSubscriptions();
}

QCoro::Task<> LiveKitTransport::applyCameraSubscriptions() {
  auto alive = alive_;
  auto room = room_;
  if (!room) co_return;
  for (const auto& pub : cameraPublications()) {
    auto step = cameraSubscriptionStep(pub);
    co_await std::move(step);
    if (!*alive) co_return;
  }
  if (current(room)) reportCameras(room);
}

// Acts only where wish and state differ, so a camera already as wanted causes no call. The wish is
// read here, at the time of the step, while the received state comes from the caller's list. A
// failure is logged and stays inside, so the pass goes on to the next camera.
QCoro::Task<> LiveKitTransport::cameraSubscriptionStep(CameraPublication pub) {
  if (!room_) co_return;
  try {
    const bool wanted = cameraSubscriptions_.wants(pub.user);
    const bool received = pub.publication.subscribed;
    if (wanted && pub.allowed && !received) {
      room_->room().setSubscribed(pub.publication.sid, true);
    } else if (!wanted && pub.allowed && received) {
      room_->room().setSubscribed(pub.publication.sid, false);
    }
  } catch (const std::exception& e) {
    lk().warning("camera subscription of " + log::logExcerpt(pub.identity) + ": " +
                 log::errorTypeName(e));
  }
  co_return;
}

// Needs room_ to be set, as it is used unchecked; setCameraQuality returns before this when there
// is none.
void LiveKitTransport::askCameraQuality(const CameraPublication& pub, CameraQuality quality) {
  try {
    room_->room().setTrackQuality(pub.publication.sid, qualityOf(quality));
  } catch (const std::exception& e) {
    lk().fine("camera quality: " + log::errorTypeName(e));
  }
}

void LiveKitTransport::setCameraQuality(std::int64_t user, CameraQuality quality) {
  auto it = cameraQualities_.find(user);
  if (it != cameraQualities_.end() && it->second == quality) return;
  // Stored before the room check, so a quality asked without a room, or for a camera not received
  // yet, stays in the map.
  cameraQualities_[user] = quality;
  if (!room_) return;
  for (const auto& pub : cameraPublications()) {
    if (pub.user != user || !pub.allowed || !pub.publication.subscribed) continue;
    askCameraQuality(pub, quality);
  }
}

void LiveKitTransport::reportCameras(const std::shared_ptr<RoomLink>& room) {
  if (!current(room)) return;
  std::map<std::int64_t, RemoteCamera> cameras;
  for (const auto& pub : cameraPublications()) {
    RemoteCamera camera;
    camera.hidden = cameraSubscriptions_.hidden.contains(pub.user);
    // Without a subscription the entry stays with no track set, so listeners still learn that the
    // friend has a camera. Entries are keyed by user: of two publications under one user, the
    // later remains.
    if (pub.allowed && pub.publication.subscribed)
      camera.track = room->room().remoteVideoTrack(pub.publication.sid);
    cameras[pub.user] = camera;
  }
  emitEvent(CamerasChanged{cameras});
}

}  // namespace orvel::voice

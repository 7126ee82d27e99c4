#pragma once

// What the media transport tells the call about the one room it holds, and the camera values it
// shares with the call and the video views.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>

#include "app/voice/friend_link.hpp"

namespace orvel::rtc {
class RemoteVideoTrack;
}

namespace orvel::voice {

class CameraTrack;

// Why a room went away; the call branches on it.
enum class DisconnectKind { duplicateIdentity, lost, removed, left };
// "DisconnectKind.lost"
std::string disconnectKindText(DisconnectKind kind);

enum class CameraQuality { low, medium, high };
std::string cameraQualityText(CameraQuality quality);

enum class CameraProblem { notFound, refused, busy, failed, notAllowed };
std::string cameraProblemText(CameraProblem problem);

// A friend's camera as the views see it: the received track (none when not received or hidden).
struct RemoteCamera {
  std::shared_ptr<rtc::RemoteVideoTrack> track;
  bool hidden = false;
  bool operator==(const RemoteCamera&) const = default;
};


struct TransportConnected {
  bool operator==(const TransportConnected&) const = default;
};
struct TransportReconnecting {
  bool operator==(const TransportReconnecting&) const = default;
};
struct TransportReconnected {
  bool operator==(const TransportReconnected&) const = default;
};
struct TransportDisconnected {
  DisconnectKind kind = DisconnectKind::lost;
  bool operator==(const TransportDisconnected&) const = default;
};
struct RemotesChanged {
  std::set<std::int64_t> users;
  bool operator==(const RemotesChanged&) const = default;
};
struct SpeakersChanged {
  std::set<std::int64_t> users;
  bool operator==(const SpeakersChanged&) const = default;
};
struct FriendLinksChanged {
  std::map<std::int64_t, FriendLink> links;
  bool operator==(const FriendLinksChanged&) const = default;
};
struct CamerasChanged {
  std::map<std::int64_t, RemoteCamera> cameras;
  bool operator==(const CamerasChanged&) const = default;
};
struct OwnCameraChanged {
  std::shared_ptr<CameraTrack> track;  // none: the own camera is off
  bool operator==(const OwnCameraChanged&) const = default;
};

using TransportEvent =
    std::variant<TransportConnected, TransportReconnecting, TransportReconnected,
                 TransportDisconnected, RemotesChanged, SpeakersChanged, FriendLinksChanged,
                 CamerasChanged, OwnCameraChanged>;

// "TransportConnected", "SpeakersChanged{1,2}", ...: for logs and test failures.
std::string eventText(const TransportEvent& event);

// The own camera could not start.
class CameraUnavailable : public std::runtime_error {
 public:
  explicit CameraUnavailable(CameraProblem problem);
  CameraProblem problem;
};

// Which friends' cameras are received: none while the video pane is hidden, never the hidden
// ones.
struct CameraSubscriptions {
  bool subscribed = false;
  std::set<std::int64_t> hidden;
  bool wants(std::int64_t user) const { return subscribed && !hidden.contains(user); }
  void clear() {
    subscribed = false;
    hidden.clear();
  }
};

// The first list of marker texts found in the error's text decides.
CameraProblem cameraProblemOf(std::string_view errorText);

// The own camera's publish: its top layer sends at most this much, the lower ones less.
inline constexpr std::uint64_t kCameraPublishBitrate = 1'500'000;

// The own camera's capture: 1280 x 720 at most 30 frames/s, encoded at most 30 frames/s and
// 1,700,000 bit/s, the front camera, or the given device.
struct CameraCaptureOptions {
  std::uint32_t width = 1280;
  std::uint32_t height = 720;
  double maxFramerate = 30;
  std::uint64_t maxBitrate = 1'700'000;
  double encodeFramerate = 30;
  bool front = true;
  std::optional<std::string> deviceId;
  bool operator==(const CameraCaptureOptions&) const = default;
};
CameraCaptureOptions cameraCaptureOptions(std::optional<std::string> deviceId);

}  // namespace orvel::voice

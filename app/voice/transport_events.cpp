/*
 * Turns transport events and camera values into fixed text, and sorts a camera error's free text
 * into one of the known problems. The event text is built from the smaller helpers for kinds and
 * user sets, and the camera exception takes its message from the problem's text. Nothing here
 * keeps state between calls, so the order of calls does not matter.
 */
#include "app/voice/transport_events.hpp"

#include <array>
#include <utility>

namespace orvel::voice {

std::string disconnectKindText(DisconnectKind kind) {
  switch (kind) {
    case DisconnectKind::duplicateIdentity:
      return "DisconnectKind.duplicateIdentity";
    case DisconnectKind::lost:
      return "DisconnectKind.lost";
    case DisconnectKind::removed:
      return "DisconnectKind.removed";
    case DisconnectKind::left:
      return "DisconnectKind.left";
  }
  // Reached only by a value outside the enumerators. With no default case, compilers can warn when
  // a new enumerator is not handled above.
  return "DisconnectKind.lost";
}

std::string cameraQualityText(CameraQuality quality) {
  switch (quality) {
    case CameraQuality::low:
      return "CameraQuality.low";
    case CameraQuality::medium:
      return "CameraQuality.medium";
    case CameraQuality::high:
      return "CameraQuality.high";
  }
  return "CameraQuality.high";
}

std::string cameraProblemText(CameraProblem problem) {
  switch (problem) {
    case CameraProblem::notFound:
      return "CameraProblem.notFound";
    case CameraProblem::refused:
      return "CameraProblem.refused";
    case CameraProblem::busy:
      return "CameraProblem.busy";
    case CameraProblem::failed:
      return "CameraProblem.failed";
    case CameraProblem::notAllowed:
      return "CameraProblem.notAllowed";
  }
  return "CameraProblem.failed";
}

namespace {

// The set gives ascending order without duplicates, so equal sets give equal text: {2,1} prints as
// "{1,2}", an empty set as "{}".
std::string usersText(const std::set<std::int64_t>& users) {
  std::string out = "{";
  // A size over 1 means an id already follows the brace, so the first id gets no comma.
  for (auto u : users) out += (out.size() > 1 ? "," : "") + std::to_string(u);
  return out + "}";
}

}  // namespace

// The visitor needs an overload for each alternative of the variant; a new event type without one
// does not compile.
std::string eventText(const TransportEvent& event) {
  struct Text {
    std::string operator()(const TransportConnected&) const { return "TransportConnected"; }
    std::string operator()(const TransportReconnecting&) const { return "TransportReconnecting"; }
    std::string operator()(const TransportReconnected&) const { return "TransportReconnected"; }
    std::string operator()(const TransportDisconnected& e) const {
      return "TransportDisconnected(" + disconnectKindText(e.kind) + ")";
    }
    std::string operator()(const RemotesChanged& e) const {
      return "RemotesChanged" + usersText(e.users);
    }
    std::string operator()(const SpeakersChanged& e) const {
      return "SpeakersChanged" + usersText(e.users);
    }
    std::string operator()(const FriendLinksChanged& e) const {
      std::set<std::int64_t> users;
      // Only the keys are printed, so two events whose links differ for the same users read alike.
      for (const auto& [u, l] : e.links) users.insert(u);
      return "FriendLinksChanged" + usersText(users);
    }
    std::string operator()(const CamerasChanged& e) const {
      std::set<std::int64_t> users;
      for (const auto& [u, c] : e.cameras) users.insert(u);
      return "CamerasChanged" + usersText(users);
    }
    std::string operator()(const OwnCameraChanged& e) const {
      return e.track ? "OwnCameraChanged(track)" : "OwnCameraChanged(none)";
    }
  };
  return std::visit(Text{}, event);
}

// The 14 characters cut off are "CameraProblem.", so busy gives "CameraUnavailable(busy)". A
// change to that prefix must change this number too.
CameraUnavailable::CameraUnavailable(CameraProblem problem)
    : std::runtime_error("CameraUnavailable(" + cameraProblemText(problem).substr(14) + ")"),
      problem(problem) {}

CameraProblem cameraProblemOf(std::string_view text) {
  using Markers = std::pair<CameraProblem, std::array<std::string_view, 4>>;
  static constexpr std::array<Markers, 3> kLists{{
      {CameraProblem::refused, {"NotAllowedError", "SecurityError", "PermissionDenied", ""}},
      {CameraProblem::notFound,
       {"NotFoundError", "DevicesNotFound", "OverconstrainedError",
        "at least 1 video or audio track should exist"}},
      {CameraProblem::busy, {"NotReadableError", "TrackStartError", "in use", ""}},
  }};
  // List order settles a text with several markers: "NotAllowedError: in use" gives refused, not
  // busy. The search is case-sensitive.
  for (const auto& [problem, markers] : kLists) {
    for (auto m : markers) {
      // An empty marker would be found in any text, so it is passed over.
      if (!m.empty() && text.find(m) != std::string_view::npos) return problem;
    }
  }
  return CameraProblem::failed;
}

// Without an id the default capture stands; with one, front still stays true.
CameraCaptureOptions cameraCaptureOptions(std::optional<std::string> deviceId) {
  CameraCaptureOptions o;
  o.deviceId = std::move(deviceId);
  return o;
}

}  // namespace orvel::voice

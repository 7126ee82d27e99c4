#pragma once

// The media library, liborvel_app_media.so beside the executable: the call's media (the room
// client with GStreamer and its codecs), the device lists, the camera pictures and the in-app watch's
// stream room. The executable opens it the first time one of them is
// needed, so a user who only chats never maps any of it; this table is all the two share.

#include <memory>
#include <string>

#include "app/log/logging.hpp"
#include "app/platform/clock.hpp"
#include "app/stream/stream_room.hpp"
#include "app/ui/voice/video_pane.hpp"
#include "app/voice/livekit_transport.hpp"
#include "app/voice/media_transport.hpp"

class QWidget;

namespace orvel::boot {

// Both sides are built from the same tree: a library from another build refuses the table.
inline constexpr const char* kMediaLibraryName = "liborvel_app_media.so";
inline constexpr const char* kMediaLibraryEntry = "orvel_media_library";

struct MediaHost {
  const char* build = nullptr;  // the executable's mediaBuild()
  log::LogRelay log;            // the library's records go to the executable's log
};

struct MediaLibrary {
  std::unique_ptr<voice::MediaTransport> (*newTransport)(const voice::LiveKitTransport::Options&,
                                                         platform::Clock&);
  std::unique_ptr<voice::DeviceLists> (*newDevices)();
  QWidget* (*newCameraView)(const ui::voice::CameraFeed&, bool mirror, QWidget* parent);
  std::shared_ptr<stream::StreamRoom> (*newStreamRoom)(std::int64_t streamer,
                                                       std::shared_ptr<stream::PhoneAudioHold> hold,
                                                       platform::Clock&);
};

// The library's one entry point: the table, or null when `host` is of another build.
using MediaEntry = const MediaLibrary* (*)(const MediaHost* host);

// What both sides compare: the version and the shapes they hand over.
inline const char* mediaBuild() {
  static const std::string build =
      std::string(ORVEL_MEDIA_VERSION) + "/" + std::to_string(sizeof(MediaLibrary)) + "/" +
      std::to_string(sizeof(voice::LiveKitTransport::Options));
  return build.c_str();
}

}  // namespace orvel::boot

// liborvel_app_media.so: the table of the media library, over the real transport, device lists,
// players and camera views. Only its entry point leaves the library.

#include <cstring>

#include "app/boot/media_library.hpp"
#include "app/voice/livekit_audio_devices.hpp"

namespace orvel::boot {

namespace {

const MediaLibrary kTable{
    .newTransport = [](const voice::LiveKitTransport::Options& options, platform::Clock& clock)
        -> std::unique_ptr<voice::MediaTransport> {
      return std::make_unique<voice::LiveKitTransport>(options, clock);
    },
    .newDevices = []() -> std::unique_ptr<voice::DeviceLists> {
      return std::make_unique<voice::LiveKitAudioDevices>();
    },
    .newCameraView = [](const ui::voice::CameraFeed& feed, bool mirror, QWidget* parent) {
      return ui::voice::defaultCameraRenderer(feed, mirror, parent);
    },
    .newStreamRoom = [](std::int64_t streamer, std::shared_ptr<stream::PhoneAudioHold> hold,
                        platform::Clock& clock) -> std::shared_ptr<stream::StreamRoom> {
      return std::make_shared<stream::LiveKitStreamRoom>(streamer, std::move(hold), clock);
    },
};

}  // namespace

}  // namespace orvel::boot

extern "C" __attribute__((visibility("default"))) const orvel::boot::MediaLibrary* orvel_media_library(
    const orvel::boot::MediaHost* host) {
  using namespace orvel::boot;
  if (!host || !host->build || std::strcmp(host->build, mediaBuild()) != 0) return nullptr;
  orvel::log::relayLogTo(host->log);
  return &kTable;
}

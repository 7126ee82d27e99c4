/*
 * Lists the connected microphones, speakers and cameras and checks whether a saved choice is among
 * them. Each listing enumerates the hardware afresh and filters it by kind, so nothing is cached
 * here and a change notice simply means asking again.
 */
#include "app/voice/livekit_audio_devices.hpp"

namespace orvel::voice {

DevicePick pickDevice(const std::vector<DeviceEntry>& devices, const std::optional<std::string>& saved) {
  if (!saved) return {false, std::nullopt};
  for (const auto& d : devices) {
    if (d.id == *saved) return {false, saved};
  }
  return {true, std::nullopt};
}

std::vector<DeviceEntry> devicesOf(const std::vector<MediaDevice>& all, DeviceKind kind) {
  std::vector<DeviceEntry> out;
  for (const auto& d : all) {
    if (d.kind == kind && !d.deviceId.empty()) out.push_back({d.deviceId, d.label});
  }
  return out;
}

LiveKitAudioDevices::LiveKitAudioDevices(std::shared_ptr<MediaHardware> hardware, QObject* parent)
    : DeviceLists(parent), hardware_(std::move(hardware)) {
  // The hardware's signal is passed straight on as this object's own.
  connect(hardware_.get(), &MediaHardware::changed, this, &LiveKitAudioDevices::changed);
}

QCoro::Task<std::vector<DeviceEntry>> LiveKitAudioDevices::listed(DeviceKind kind) {
  auto listing = hardware_->enumerateAsync();
  auto all = co_await std::move(listing);
  // After the wait only the coroutine's own values are used, no member, so the result does not
  // need this object any more.
  co_return devicesOf(all, kind);
}

QCoro::Task<std::vector<DeviceEntry>> LiveKitAudioDevices::inputs() {
  return listed(DeviceKind::audioInput);
}
QCoro::Task<std::vector<DeviceEntry>> LiveKitAudioDevices::outputs() {
  return listed(DeviceKind::audioOutput);
}
QCoro::Task<std::vector<DeviceEntry>> LiveKitAudioDevices::cameras() {
  return listed(DeviceKind::videoInput);
}

}  // namespace orvel::voice

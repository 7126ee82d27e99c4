#pragma once

// The microphones, speakers and cameras the voice menus list, read from the media hardware, with
// a notice each time the system's lists change, and the rule that tells whether a saved choice
// is still connected.

#include <qcoro/qcorotask.h>

#include <QObject>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/voice/media_hardware.hpp"
#include "app/voice/media_transport.hpp"

namespace orvel::voice {

struct DevicePick {
  bool missing = false;           // the saved device is not connected
  std::optional<std::string> id;  // none: the system default
  bool operator==(const DevicePick&) const = default;
};

// No saved id: the default, nothing missing. A listed id (exact text): that one. Otherwise the
// saved device is missing and the default is meant.
DevicePick pickDevice(const std::vector<DeviceEntry>& devices, const std::optional<std::string>& saved);

// The devices of one kind as menus list them: in the system's order, none with an empty id.
std::vector<DeviceEntry> devicesOf(const std::vector<MediaDevice>& all, DeviceKind kind);

class LiveKitAudioDevices : public DeviceLists {
  Q_OBJECT

 public:
  explicit LiveKitAudioDevices(std::shared_ptr<MediaHardware> hardware = MediaHardware::shared(),
                               QObject* parent = nullptr);

  QCoro::Task<std::vector<DeviceEntry>> inputs() override;
  QCoro::Task<std::vector<DeviceEntry>> outputs() override;
  QCoro::Task<std::vector<DeviceEntry>> cameras() override;

 private:
  QCoro::Task<std::vector<DeviceEntry>> listed(DeviceKind kind);
  std::shared_ptr<MediaHardware> hardware_;
};

}  // namespace orvel::voice

#pragma once

// What a voice session asks of its media transport and of the device lists. The media room
// client behind them is the transport's own; the session, its call and their tests see only
// these two faces.

#include <qcoro/qcorotask.h>

#include <QObject>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/voice/transport_events.hpp"
// moc trips over the wire-record templates; it needs none of them.
#ifndef Q_MOC_RUN
#include "app/settings/settings_values.hpp"
#endif

namespace orvel::voice {

class MediaTransport : public QObject {
  Q_OBJECT

 public:
  using QObject::QObject;
  ~MediaTransport() override = default;

  // Completes when the room is up; throws what the room client or the transport raised.
  virtual QCoro::Task<> connect(std::string url, std::string token,
                                std::optional<std::string> inputDevice,
                                std::optional<std::string> outputDevice) = 0;
  virtual QCoro::Task<> disconnect() = 0;
  virtual QCoro::Task<> ensureSubscribed() = 0;

  virtual QCoro::Task<> setMicEnabled(bool on) = 0;
  virtual QCoro::Task<> setEchoCancellation(bool on) = 0;
  virtual QCoro::Task<> setInputDevice(std::optional<std::string> deviceId) = 0;
  virtual QCoro::Task<> setOutputDevice(std::optional<std::string> deviceId) = 0;
  virtual void setVolume(std::int64_t user, double volume) = 0;
  virtual void setPlaybackEnabled(bool on) = 0;
  virtual void setLevelling(bool on) = 0;
  // The friends' levels the leveller learned, and those remembered from earlier calls.
  virtual std::map<std::int64_t, settings::LevelMemory> levelMemory() const = 0;
  virtual void seedLevels(const std::map<std::int64_t, settings::LevelMemory>& memory) = 0;
  virtual void setSenderLevels(std::map<std::int64_t, int> levels) = 0;
  // The last output selection as its JSON object, for reports; none before the first.
  virtual std::optional<proto::Json> outputSelection() const = 0;

  virtual bool cameraAllowed() const = 0;
  // Throws CameraUnavailable when the camera cannot start.
  virtual QCoro::Task<> setCameraEnabled(bool on, std::optional<std::string> deviceId) = 0;
  virtual void setCameraPaused(bool paused) = 0;
  virtual void switchCamera() = 0;
  virtual void setCamerasSubscribed(bool on) = 0;
  virtual void setCameraHidden(std::int64_t user, bool hidden) = 0;
  virtual void setCameraQuality(std::int64_t user, CameraQuality quality) = 0;

 signals:
  // Each in a later turn of the event loop than the step that raised it, in order.
  void event(const orvel::voice::TransportEvent& event);
};

// One listed device of any kind.
struct DeviceEntry {
  std::string id;    // never empty
  std::string name;  // may be empty
  friend bool operator==(const DeviceEntry&, const DeviceEntry&) = default;
};

class DeviceLists : public QObject {
  Q_OBJECT

 public:
  using QObject::QObject;
  ~DeviceLists() override = default;

  // Each throws when the system's list cannot be read.
  virtual QCoro::Task<std::vector<DeviceEntry>> inputs() = 0;
  virtual QCoro::Task<std::vector<DeviceEntry>> outputs() = 0;
  virtual QCoro::Task<std::vector<DeviceEntry>> cameras() = 0;

 signals:
  // Once for each new device list of the system.
  void changed();
};

}  // namespace orvel::voice

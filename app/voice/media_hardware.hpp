#pragma once

// The media devices of this machine as the call sees them: microphones and speakers from the
// sound server ("default" first, the server's default), cameras from GStreamer's device monitor,
// one notice per change of any list, and the sources the cameras are captured from. One shared
// instance; its notices arrive on the app's event loop.

#include <gst/gst.h>
#include <qcoro/qcorotask.h>

#include <QObject>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace orvel::sound {
class PulseLink;
}

namespace orvel::voice {

enum class DeviceKind { audioInput, audioOutput, videoInput };

struct MediaDevice {
  std::string deviceId;
  std::string label;
  DeviceKind kind = DeviceKind::audioInput;
  bool operator==(const MediaDevice&) const = default;
};

// The camera that is a picture of our own making, offered when the environment variable
// ORVEL_DEV_TEST_CAMERA is "1" (demos and tests on machines without a camera).
inline constexpr const char* kTestCameraVariable = "ORVEL_DEV_TEST_CAMERA";
inline constexpr const char* kTestCameraId = "test:camera";

class MediaHardware : public QObject {
  Q_OBJECT

 public:
  static std::shared_ptr<MediaHardware> shared();
  ~MediaHardware() override;

  // Every device, each kind in the system's order; blocks a bounded time (any thread).
  std::vector<MediaDevice> enumerate();
  // The same off the event loop.
  QCoro::Task<std::vector<MediaDevice>> enumerateAsync();

  // A new GStreamer source element for a camera id (none: the first camera); throws
  // std::runtime_error with a text that names the kind of failure ("NotFoundError: ...").
  GstElement* cameraSource(const std::optional<std::string>& deviceId);

  // The output the user chose last, remembered for the call's speaker.
  void setSelectedOutput(std::string deviceId);
  std::optional<std::string> selectedOutput() const;

 signals:
  // The system's device lists changed.
  void changed();

 private:
  MediaHardware();
  void notifyChanged();
  void startCameraWatch();
  std::vector<MediaDevice> cameras();

  std::shared_ptr<sound::PulseLink> pulse_;
  int pulseWatch_ = 0;
  GstDeviceMonitor* monitor_ = nullptr;
  std::atomic<bool> notifyPending_{false};
  mutable std::mutex mutex_;
  std::optional<std::string> selectedOutput_;
  bool testCamera_ = false;
};

}  // namespace orvel::voice

/*
 * Lists microphones, speakers and cameras, tells listeners when that list changes, and builds the
 * GStreamer source for a chosen camera. Sound devices come from the PulseLink and cameras from a
 * GStreamer device monitor. Both report changes through notifyChanged, which gathers them into one
 * changed() signal in the object's own thread; listeners then ask for the list anew. Either side
 * may be absent: the listing leaves out what it cannot get. The id given with a camera in the
 * listing is the one cameraSource looks for.
 */
#include "app/voice/media_hardware.hpp"

#include <QCoreApplication>
#include <QThread>
#include <cstdlib>
#include <stdexcept>

#include "app/voice/off_thread.hpp"
#include "app/sound/pulse_link.hpp"

namespace orvel::voice {

using sound::PulseDevice;
using sound::PulseError;
using sound::PulseLink;

namespace {

void ensureGst() {
  static std::once_flag once;
  std::call_once(once, [] { gst_init(nullptr, nullptr); });
}

std::string propertyOf(GstDevice* device, const char* name) {
  std::string out;
  if (GstStructure* props = gst_device_get_properties(device)) {
    // The string belongs to props, so it is copied before the structure is freed.
    if (const char* v = gst_structure_get_string(props, name)) out = v;
    gst_structure_free(props);
  }
  return out;
}

// A camera's id: its device node where there is one, else its name.
std::string cameraIdOf(GstDevice* device) {
  for (const char* key : {"api.v4l2.path", "device.path"}) {
    auto path = propertyOf(device, key);
    if (!path.empty()) return path;
  }
  gchar* name = gst_device_get_display_name(device);
  std::string out = name ? name : "";
  g_free(name);
  return out;
}

}  // namespace

std::shared_ptr<MediaHardware> MediaHardware::shared() {
  static std::shared_ptr<MediaHardware> instance(new MediaHardware());
  return instance;
}

MediaHardware::MediaHardware() : pulse_(PulseLink::shared()) {
  // Has to run before startCameraWatch, which already uses GStreamer.
  ensureGst();
  const char* test = std::getenv(kTestCameraVariable);
  testCamera_ = test && std::string(test) == "1";
  // The first call of shared() may come from a worker thread. The queued notices run in the thread
  // this object belongs to, so it moves to the application's; without an application object it
  // stays where it was made.
  if (QCoreApplication::instance()) moveToThread(QCoreApplication::instance()->thread());
  try {
    pulseWatch_ = pulse_->watch([this] { notifyChanged(); });
  } catch (const std::exception&) {
    pulseWatch_ = 0;  // no sound server now; the lists say so when asked
  }
  startCameraWatch();
}

MediaHardware::~MediaHardware() {
  // 0 stands for no watch, as set when the constructor could not get one.
  if (pulseWatch_) pulse_->unwatch(pulseWatch_);
  if (monitor_) {
    // The monitor stops first, then the handler is taken off the bus, because the handler holds a
    // bare pointer to this object.
    gst_device_monitor_stop(monitor_);
    GstBus* bus = gst_device_monitor_get_bus(monitor_);
    gst_bus_set_sync_handler(bus, nullptr, nullptr, nullptr);
    gst_object_unref(bus);
    gst_object_unref(monitor_);
  }
}

void MediaHardware::notifyChanged() {
  // Several notices of one change (a device and its monitor, the new default) become one.
  if (notifyPending_.exchange(true)) return;
  QMetaObject::invokeMethod(
      this,
      [this] {
        // Cleared before the signal, so a change that arrives while the listeners run queues
        // another notice instead of being swallowed.
        notifyPending_ = false;
        emit changed();
      },
      Qt::QueuedConnection);
}

void MediaHardware::startCameraWatch() {
  monitor_ = gst_device_monitor_new();
  gst_device_monitor_add_filter(monitor_, "Video/Source", nullptr);
  GstBus* bus = gst_device_monitor_get_bus(monitor_);
  // A sync handler runs in the thread that posts the message, so no main loop has to read the bus.
  // It must therefore do little, and it only queues the notice.
  gst_bus_set_sync_handler(
      bus,
      [](GstBus*, GstMessage* message, gpointer self) -> GstBusSyncReply {
        const auto type = GST_MESSAGE_TYPE(message);
        if (type == GST_MESSAGE_DEVICE_ADDED || type == GST_MESSAGE_DEVICE_REMOVED)
          static_cast<MediaHardware*>(self)->notifyChanged();
        // Dropped: the bus lets go of the message itself.
        return GST_BUS_DROP;
      },
      this, nullptr);
  gst_object_unref(bus);
  // A monitor that does not start is given up, and a null monitor_ tells the other methods that
  // there are no real cameras to list or to stop watching.
  if (!gst_device_monitor_start(monitor_)) {
    gst_object_unref(monitor_);
    monitor_ = nullptr;
  }
}

std::vector<MediaDevice> MediaHardware::cameras() {
  std::vector<MediaDevice> out;
  if (monitor_) {
    GList* devices = gst_device_monitor_get_devices(monitor_);
    for (GList* l = devices; l; l = l->next) {
      auto* device = GST_DEVICE(l->data);
      gchar* name = gst_device_get_display_name(device);
      out.push_back({cameraIdOf(device), name ? name : "", DeviceKind::videoInput});
      g_free(name);
    }
    // The list and a reference to each device are ours to release; ids and names were copied
    // before.
    g_list_free_full(devices, gst_object_unref);
  }
  if (testCamera_) out.push_back({kTestCameraId, "Test camera", DeviceKind::videoInput});
  return out;
}

std::vector<MediaDevice> MediaHardware::enumerate() {
  std::vector<MediaDevice> out;
  try {
    // All four queries come before the first entry is added, so a sound server failing halfway
    // leaves no partial audio list. The cameras are still added after the catch.
    const auto sources = pulse_->sources();
    const auto sinks = pulse_->sinks();
    const auto defaultSource = pulse_->defaultSource();
    const auto defaultSink = pulse_->defaultSink();
    auto labelOf = [](const std::vector<PulseDevice>& list, const std::optional<std::string>& name) {
      // The search covers monitors too, so a default input that is a monitor still gets its
      // description, although the loop below does not list it.
      for (const auto& d : list) {
        if (name && d.name == *name) return "Default - " + d.description;
      }
      return std::string("Default");
    };
    out.push_back({"default", labelOf(sources, defaultSource), DeviceKind::audioInput});
    for (const auto& s : sources) {
      if (!s.monitor) out.push_back({s.name, s.description, DeviceKind::audioInput});
    }
    out.push_back({"default", labelOf(sinks, defaultSink), DeviceKind::audioOutput});
    for (const auto& s : sinks) out.push_back({s.name, s.description, DeviceKind::audioOutput});
  } catch (const PulseError&) {
    // Without a sound server there is no sound device to list.
  }
  for (auto& c : cameras()) out.push_back(std::move(c));
  return out;
}

QCoro::Task<std::vector<MediaDevice>> MediaHardware::enumerateAsync() {
  // The captured pointer keeps the shared instance alive until the worker has finished.
  auto work = [self = shared()] { return self->enumerate(); };
  auto listing = offThread(std::move(work));
  co_return co_await std::move(listing);
}

// Without an id the first listed camera is taken, or the test camera if it is switched on and
// there is no other. An id that is not found is an error and is not replaced by another camera.
GstElement* MediaHardware::cameraSource(const std::optional<std::string>& deviceId) {
  if ((deviceId && *deviceId == kTestCameraId) || (!deviceId && testCamera_ && !monitor_)) {
    GstElement* test = gst_element_factory_make("videotestsrc", nullptr);
    if (!test) throw std::runtime_error("NotReadableError: the test camera is missing");
    g_object_set(test, "is-live", TRUE, "pattern", 18 /* ball */, nullptr);
    return test;
  }
  GstElement* element = nullptr;
  bool found = false;
  if (monitor_) {
    GList* devices = gst_device_monitor_get_devices(monitor_);
    for (GList* l = devices; l && !found; l = l->next) {
      auto* device = GST_DEVICE(l->data);
      if (deviceId && cameraIdOf(device) != *deviceId) continue;
      found = true;
      // found is set before this call, so a camera that is present but gives no element ends as
      // NotReadableError, not as NotFoundError.
      element = gst_device_create_element(device, nullptr);
    }
    g_list_free_full(devices, gst_object_unref);
  }
  if (!found && !deviceId && testCamera_) return cameraSource(std::string(kTestCameraId));
  if (!found) throw std::runtime_error("NotFoundError: Requested device not found");
  if (!element) throw std::runtime_error("NotReadableError: the camera could not be opened");
  return element;
}

void MediaHardware::setSelectedOutput(std::string deviceId) {
  std::lock_guard lock(mutex_);
  selectedOutput_ = std::move(deviceId);
}

// Returns a copy made under the lock, so a later setSelectedOutput does not change what the caller
// holds.
std::optional<std::string> MediaHardware::selectedOutput() const {
  std::lock_guard lock(mutex_);
  return selectedOutput_;
}

}  // namespace orvel::voice

/*
 * Turns a wish to keep the display on into calls on the session bus. KeepAwake passes on only
 * changes of state to its hooks; those from screenSaverHooks share one ScreenSaverInhibit, which
 * holds the connection and the cookie from acquire until release. The hooks run on the caller's
 * thread and wait for the bus.
 */
#include "media/keep_awake.hpp"

#include <dbus/dbus.h>

#include <memory>
#include <optional>
#include <string>

#include "base/env_switch.hpp"
#include "base/log.hpp"

namespace orvel::media {

bool keepAwakeEnabled() {
  return !base::envSwitchTrimmed("ORVEL_NO_KEEP_AWAKE");
}

KeepAwake::KeepAwake(KeepAwakeHooks hooks, std::string_view reason, bool enabled)
    : hooks_(std::move(hooks)), reason_(reason), enabled_(enabled) {}

void KeepAwake::setKeepAwake(bool active) {
  const bool wanted = active && enabled_;
  // Repeated calls do nothing, so acquire and release alternate. held_ records the wish, not the
  // hook's success: after a failed acquire the next attempt comes only once the state has gone to
  // false and back.
  if (wanted == held_) return;
  held_ = wanted;
  if (wanted) {
    if (hooks_.acquire) hooks_.acquire();
    base::logEvent(base::LogLevel::info, kAwakeTarget, "display kept awake " + reason_);
  } else {
    if (hooks_.release) hooks_.release();
    base::logEvent(base::LogLevel::info, kAwakeTarget,
                   "display keep-awake released (" + reason_ + ")");
  }
}

namespace {

// Longest wait for each reply, in milliseconds.
constexpr int kBusWaitMs = 2000;
constexpr const char* kService = "org.freedesktop.ScreenSaver";
constexpr const char* kPath = "/org/freedesktop/ScreenSaver";

// Never libdbus's own search, which starts a bus when it finds none.
DBusConnection* openSessionBus(DBusError* error) {
  const auto address = sessionBusAddress();
  if (!address) {
    dbus_set_error_const(error, DBUS_ERROR_NO_SERVER, "no session bus address");
    return nullptr;
  }
  // A private connection belongs to this code alone, so it can be closed without cutting off other
  // libdbus users in the process. It must be closed before its last unref.
  DBusConnection* bus = dbus_connection_open_private(address->c_str(), error);
  if (!bus) return nullptr;
  // A connection opened by address isn't yet known to the bus; registering gives it the name it
  // needs before it can call services.
  if (!dbus_bus_register(bus, error)) {
    dbus_connection_close(bus);
    dbus_connection_unref(bus);
    return nullptr;
  }
  return bus;
}

// The bus connection lives while the inhibit holds: the screen saver drops an inhibit whose
// caller has left the bus.
struct ScreenSaverInhibit {
  DBusConnection* bus = nullptr;
  // Set only after a successful Inhibit; being optional, it tells "none" from a cookie of 0.
  std::optional<dbus_uint32_t> cookie;

  // Sends no UnInhibit; leaving the bus is enough to end the inhibit.
  ~ScreenSaverInhibit() { disconnect(); }

  void disconnect() {
    if (!bus) return;
    dbus_connection_close(bus);
    dbus_connection_unref(bus);
    bus = nullptr;
  }

  void warn(const std::string& error) {
    base::logEvent(base::LogLevel::warn, kAwakeTarget,
                   "screen saver inhibit failed: the display may still turn off",
                   {{"error", error}});
  }

  void acquire() {
    DBusError error;
    dbus_error_init(&error);
    if (!bus) bus = openSessionBus(&error);
    if (!bus) {
      warn(error.message ? error.message : "no session bus");
      dbus_error_free(&error);
      return;
    }
    // Keeps libdbus from ending the whole process if the bus goes away.
    dbus_connection_set_exit_on_disconnect(bus, false);
    DBusMessage* call = dbus_message_new_method_call(kService, kPath, kService, "Inhibit");
    const char* application = "orvel-stream";
    const char* reason = "Watching a stream";
    dbus_message_append_args(call, DBUS_TYPE_STRING, &application, DBUS_TYPE_STRING, &reason,
                             DBUS_TYPE_INVALID);
    DBusMessage* reply = dbus_connection_send_with_reply_and_block(bus, call, kBusWaitMs, &error);
    dbus_message_unref(call);
    dbus_uint32_t value = 0;
    // A timeout or an error reply gives no reply and fills error; a reply of another type fails in
    // get_args. In both cases cookie stays empty, and release then only disconnects.
    if (!reply || !dbus_message_get_args(reply, &error, DBUS_TYPE_UINT32, &value, DBUS_TYPE_INVALID)) {
      warn(error.message ? error.message : "no answer");
      dbus_error_free(&error);
    } else {
      cookie = value;
    }
    if (reply) dbus_message_unref(reply);
  }

  void release() {
    // The answer and any error are ignored, because the disconnect below drops the inhibit anyway.
    if (bus && cookie) {
      DBusMessage* call = dbus_message_new_method_call(kService, kPath, kService, "UnInhibit");
      dbus_uint32_t value = *cookie;
      dbus_message_append_args(call, DBUS_TYPE_UINT32, &value, DBUS_TYPE_INVALID);
      DBusError error;
      dbus_error_init(&error);
      if (DBusMessage* reply = dbus_connection_send_with_reply_and_block(bus, call, kBusWaitMs, &error)) {
        dbus_message_unref(reply);
      }
      dbus_error_free(&error);
      dbus_message_unref(call);
    }
    cookie.reset();
    disconnect();
  }
};

}  // namespace

KeepAwakeHooks screenSaverHooks() {
  // Shared by both hooks, so release sends back the cookie that acquire received. The connection
  // closes at the latest when the last copy of the hooks is gone.
  auto inhibit = std::make_shared<ScreenSaverInhibit>();
  return {[inhibit] { inhibit->acquire(); }, [inhibit] { inhibit->release(); }};
}

}  // namespace orvel::media

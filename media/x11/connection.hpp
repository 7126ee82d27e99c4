#pragma once

// One connection to the X server, with the atoms and extensions the rest of the layer uses.
// Each thread that talks to the server opens its own; nothing here is shared between them.

#include <xcb/xcb.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orvel::media::x11 {

enum class Atom : std::size_t {
  utf8String,
  wmName,
  wmState,
  wmChangeState,
  netWmName,
  netWmPid,
  netWmState,
  netWmStateHidden,
  netWmStateFullscreen,
  netWmStateSkipTaskbar,
  netWmWindowType,
  netWmWindowTypeNormal,
  netWmWindowTypeDialog,
  netWmWindowTypeDesktop,
  netWmWindowTypeDock,
  netWmWindowTypeToolbar,
  netWmWindowTypeMenu,
  netWmWindowTypeUtility,
  netWmWindowTypeSplash,
  netWmWindowTypeDropdownMenu,
  netWmWindowTypePopupMenu,
  netWmWindowTypeTooltip,
  netWmWindowTypeNotification,
  netWmWindowTypeCombo,
  netWmWindowTypeDnd,
  netClientList,
  netClientListStacking,
  netActiveWindow,
  netSupportingWmCheck,
  netFrameExtents,
  count
};

// The raw value of one window property; empty when the window has no such property.
struct Property {
  xcb_atom_t type = XCB_ATOM_NONE;
  std::uint8_t format = 0;  // 8, 16 or 32
  std::vector<std::uint8_t> bytes;

  bool present() const { return type != XCB_ATOM_NONE; }
  // The 32-bit items of a format-32 property (CARDINAL, WINDOW, ATOM).
  std::vector<std::uint32_t> items32() const;
};

class Connection {
 public:
  // Connects to `display`, or to $DISPLAY when null. None when no server answers.
  static std::unique_ptr<Connection> open(const char* display = nullptr);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  xcb_connection_t* get() const { return conn_; }
  const xcb_screen_t& screen() const { return *screen_; }
  xcb_window_t root() const { return screen_->root; }
  xcb_atom_t atom(Atom which) const { return atoms_[static_cast<std::size_t>(which)]; }

  bool hasShm() const { return shm_; }
  bool hasComposite() const { return composite_; }
  // Damage: told when a window is drawn into. Its events start at `damageFirstEvent`.
  bool hasDamage() const { return damage_; }
  std::uint8_t damageFirstEvent() const { return damageFirstEvent_; }
  // X-Resource 1.2 or later: the server names the process behind a client.
  bool hasClientIds() const { return clientIds_; }
  // RandR 1.5 or later: monitors can be listed.
  bool hasRandrMonitors() const { return randrMonitors_; }

  // Asks for a property now; the reply is read by `property`. Pipelining many asks before
  // reading any of them keeps a whole desktop scan to a few round trips.
  xcb_get_property_cookie_t askProperty(xcb_window_t window, Atom name, xcb_atom_t type,
                                        std::uint32_t maxItems = 1024) const;
  xcb_get_property_cookie_t askProperty(xcb_window_t window, xcb_atom_t name, xcb_atom_t type,
                                        std::uint32_t maxItems = 1024) const;
  Property property(xcb_get_property_cookie_t cookie) const;

  // Waits until the server has handled every request sent so far.
  void sync() const;

 private:
  Connection() = default;

  xcb_connection_t* conn_ = nullptr;
  const xcb_screen_t* screen_ = nullptr;
  std::array<xcb_atom_t, static_cast<std::size_t>(Atom::count)> atoms_{};
  bool shm_ = false;
  bool composite_ = false;
  bool damage_ = false;
  std::uint8_t damageFirstEvent_ = 0;
  bool clientIds_ = false;
  bool randrMonitors_ = false;
};

// xcb hands replies over as malloc'ed memory.
struct FreeDeleter {
  void operator()(void* p) const;
};
template <class T>
using Reply = std::unique_ptr<T, FreeDeleter>;

// The reply of `cookie` through xcb's reply function `fn`. Requests on windows that vanished
// meanwhile answer with errors; those are read and dropped here so that they never pile up in
// the event queue.
template <class ReplyT, class Cookie, class Fn>
Reply<ReplyT> takeReply(const Connection& conn, Cookie cookie, Fn fn) {
  xcb_generic_error_t* error = nullptr;
  Reply<ReplyT> reply(fn(conn.get(), cookie, &error));
  FreeDeleter{}(error);
  return reply;
}

// What ended a wait for events.
struct Woken {
  bool events = false;  // one event or more was handed over
  bool other = false;   // the other descriptor is readable
  bool failed = false;  // the wait itself failed (not a signal)
};

// Sends what xcb still holds of the requests, waits at most `limit` for an event on `conn` or for
// `otherFd` (none when negative) to be readable, and hands every event then there to `onEvent`,
// which owns none of them. Events that xcb read off the socket while it waited for a reply are
// kept in its queue, where poll() does not see them: those are handed over at once, without
// sleeping through `limit`.
Woken waitForEvents(const Connection& conn, int otherFd, std::chrono::milliseconds limit,
                    const std::function<void(xcb_generic_event_t*)>& onEvent);

}  // namespace orvel::media::x11

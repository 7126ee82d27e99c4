/*
 * Opens an xcb connection, finds out which extensions the server offers and resolves a table of
 * atoms, then serves property reads and event waits on it. Requests are sent in batches and their
 * replies collected later, both while opening and in the split between askProperty() and
 * property(), so latency is paid per batch. Connection's own fields are filled in open() and only
 * read until the destructor. waitForEvents() drains xcb's internal queue on both sides of poll(),
 * since events can sit there without the socket being readable.
 */
#include "media/x11/connection.hpp"

#include <poll.h>
#include <xcb/composite.h>
#include <xcb/damage.h>
#include <xcb/randr.h>
#include <xcb/res.h>
#include <xcb/shm.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace orvel::media::x11 {

namespace {

// Must follow the order of the Atom enumerators, because open() stores each atom by its index here
// and atom() looks it up by enum value. A surplus name fails to compile, but a missing one only
// leaves an empty string at the end.
constexpr std::array<std::string_view, static_cast<std::size_t>(Atom::count)> kAtomNames{
    "UTF8_STRING",
    "WM_NAME",
    "WM_STATE",
    "WM_CHANGE_STATE",
    "_NET_WM_NAME",
    "_NET_WM_PID",
    "_NET_WM_STATE",
    "_NET_WM_STATE_HIDDEN",
    "_NET_WM_STATE_FULLSCREEN",
    "_NET_WM_STATE_SKIP_TASKBAR",
    "_NET_WM_WINDOW_TYPE",
    "_NET_WM_WINDOW_TYPE_NORMAL",
    "_NET_WM_WINDOW_TYPE_DIALOG",
    "_NET_WM_WINDOW_TYPE_DESKTOP",
    "_NET_WM_WINDOW_TYPE_DOCK",
    "_NET_WM_WINDOW_TYPE_TOOLBAR",
    "_NET_WM_WINDOW_TYPE_MENU",
    "_NET_WM_WINDOW_TYPE_UTILITY",
    "_NET_WM_WINDOW_TYPE_SPLASH",
    "_NET_WM_WINDOW_TYPE_DROPDOWN_MENU",
    "_NET_WM_WINDOW_TYPE_POPUP_MENU",
    "_NET_WM_WINDOW_TYPE_TOOLTIP",
    "_NET_WM_WINDOW_TYPE_NOTIFICATION",
    "_NET_WM_WINDOW_TYPE_COMBO",
    "_NET_WM_WINDOW_TYPE_DND",
    "_NET_CLIENT_LIST",
    "_NET_CLIENT_LIST_STACKING",
    "_NET_ACTIVE_WINDOW",
    "_NET_SUPPORTING_WM_CHECK",
    "_NET_FRAME_EXTENTS",
};

}  // namespace

void FreeDeleter::operator()(void* p) const {
  std::free(p);
}

// Other formats and absent properties give an empty list. The copy avoids reading a byte buffer
// through a wider pointer; leftover bytes are dropped, so 10 bytes give 2 items.
std::vector<std::uint32_t> Property::items32() const {
  std::vector<std::uint32_t> out;
  if (format != 32) return out;
  out.resize(bytes.size() / 4);
  std::memcpy(out.data(), bytes.data(), out.size() * 4);
  return out;
}

std::unique_ptr<Connection> Connection::open(const char* display) {
  int screenNumber = 0;
  xcb_connection_t* conn = xcb_connect(display, &screenNumber);
  // xcb_connect returns an object even on failure, and that object must be disconnected too.
  if (xcb_connection_has_error(conn)) {
    xcb_disconnect(conn);
    return nullptr;
  }
  // The constructor is private, which rules out make_unique. From here the destructor disconnects
  // on every return.
  std::unique_ptr<Connection> self(new Connection());
  self->conn_ = conn;

  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(conn));
  // The iterator only steps forward: display ":0.1" sets screenNumber to 1 and takes one step.
  for (int i = 0; i < screenNumber && it.rem > 0; ++i) xcb_screen_next(&it);
  if (it.rem == 0) return nullptr;
  self->screen_ = it.data;

  // Everything below is asked first and answered after, in one round trip.
  xcb_prefetch_extension_data(conn, &xcb_shm_id);
  xcb_prefetch_extension_data(conn, &xcb_composite_id);
  xcb_prefetch_extension_data(conn, &xcb_randr_id);
  xcb_prefetch_extension_data(conn, &xcb_damage_id);
  xcb_prefetch_extension_data(conn, &xcb_res_id);
  std::array<xcb_intern_atom_cookie_t, kAtomNames.size()> atomCookies{};
  for (std::size_t i = 0; i < kAtomNames.size(); ++i) {
    atomCookies[i] = xcb_intern_atom(conn, 0, static_cast<std::uint16_t>(kAtomNames[i].size()),
                                     kAtomNames[i].data());
  }

  // These calls wait for the prefetched answers. The returned structs belong to xcb's cache and
  // must not be freed.
  const auto* shmExt = xcb_get_extension_data(conn, &xcb_shm_id);
  const auto* compositeExt = xcb_get_extension_data(conn, &xcb_composite_id);
  const auto* randrExt = xcb_get_extension_data(conn, &xcb_randr_id);
  const auto* damageExt = xcb_get_extension_data(conn, &xcb_damage_id);
  const auto* resExt = xcb_get_extension_data(conn, &xcb_res_id);
  // Composite, RandR and Damage want the client's version before any other request of theirs.
  std::optional<xcb_composite_query_version_cookie_t> compositeCookie;
  std::optional<xcb_randr_query_version_cookie_t> randrCookie;
  std::optional<xcb_damage_query_version_cookie_t> damageCookie;
  std::optional<xcb_res_query_version_cookie_t> resCookie;
  // Queries go only to extensions that are present, since xcb shuts down a connection that sends a
  // request of an unsupported one. An empty cookie leaves the matching flag false.
  if (compositeExt && compositeExt->present) {
    compositeCookie = xcb_composite_query_version(conn, 0, 4);
  }
  if (randrExt && randrExt->present) randrCookie = xcb_randr_query_version(conn, 1, 6);
  if (damageExt && damageExt->present) {
    damageCookie = xcb_damage_query_version(conn, 1, 1);
    // The server assigns event codes at run time, so the base is kept for recognising Damage
    // events. It is set before the version reply; damage_ tells whether Damage is usable.
    self->damageFirstEvent_ = damageExt->first_event;
  }
  if (resExt && resExt->present) resCookie = xcb_res_query_version(conn, 1, 2);
  self->shm_ = shmExt && shmExt->present;

  for (std::size_t i = 0; i < kAtomNames.size(); ++i) {
    // With a null error pointer xcb discards the error, and the failed atom becomes XCB_ATOM_NONE.
    Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(conn, atomCookies[i], nullptr));
    self->atoms_[i] = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
  }
  if (compositeCookie) {
    Reply<xcb_composite_query_version_reply_t> reply(
        xcb_composite_query_version_reply(conn, *compositeCookie, nullptr));
    // Naming a window's pixmap came with version 0.2.
    self->composite_ = reply && (reply->major_version > 0 || reply->minor_version >= 2);
  }
  if (damageCookie) {
    Reply<xcb_damage_query_version_reply_t> reply(
        xcb_damage_query_version_reply(conn, *damageCookie, nullptr));
    self->damage_ = reply != nullptr;
  }
  if (resCookie) {
    Reply<xcb_res_query_version_reply_t> reply(
        xcb_res_query_version_reply(conn, *resCookie, nullptr));
    // Client ids (and with them process ids) came with version 1.2.
    self->clientIds_ = reply && (reply->server_major > 1 ||
                                 (reply->server_major == 1 && reply->server_minor >= 2));
  }
  if (randrCookie) {
    Reply<xcb_randr_query_version_reply_t> reply(
        xcb_randr_query_version_reply(conn, *randrCookie, nullptr));
    // Version 1.4 fails this test, 1.5 and 2.0 pass.
    self->randrMonitors_ = reply && (reply->major_version > 1 ||
                                     (reply->major_version == 1 && reply->minor_version >= 5));
  }
  return self;
}

Connection::~Connection() {
  if (conn_) xcb_disconnect(conn_);
}

xcb_get_property_cookie_t Connection::askProperty(xcb_window_t window, Atom name, xcb_atom_t type,
                                                  std::uint32_t maxItems) const {
  return askProperty(window, atom(name), type, maxItems);
}

xcb_get_property_cookie_t Connection::askProperty(xcb_window_t window, xcb_atom_t name,
                                                  xcb_atom_t type, std::uint32_t maxItems) const {
  // Only queues the request, without deleting the property. The protocol counts length in 32-bit
  // units whatever the format, so the default 1024 reads at most 4096 bytes and a longer value is
  // cut there.
  return xcb_get_property(conn_, 0, window, name, type, 0, maxItems);
}

// Each cookie can be read once. If the property exists with another type than the one asked for,
// the server sends its real type and no data, so present() is true while bytes is empty.
Property Connection::property(xcb_get_property_cookie_t cookie) const {
  Property out;
  xcb_generic_error_t* error = nullptr;
  Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(conn_, cookie, &error));
  std::free(error);
  if (!reply || reply->type == XCB_ATOM_NONE) return out;
  out.type = reply->type;
  out.format = reply->format;
  const int length = xcb_get_property_value_length(reply.get());
  const auto* value = static_cast<const std::uint8_t*>(xcb_get_property_value(reply.get()));
  if (length > 0) out.bytes.assign(value, value + length);
  return out;
}

// The server handles a connection's requests in order, so the reply to this cheap one proves the
// earlier ones are done. Events read meanwhile stay in xcb's queue.
void Connection::sync() const {
  Reply<xcb_get_input_focus_reply_t> reply(
      xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr));
}

Woken waitForEvents(const Connection& conn, int otherFd, std::chrono::milliseconds limit,
                    const std::function<void(xcb_generic_event_t*)>& onEvent) {
  xcb_connection_t* c = conn.get();
  Woken woken;
  // The event is freed once onEvent returns, so the callback must copy what it wants to keep.
  const auto hand = [&](xcb_generic_event_t* event) {
    onEvent(event);
    std::free(event);
    woken.events = true;
  };
  while (xcb_generic_event_t* event = xcb_poll_for_queued_event(c)) hand(event);
  xcb_flush(c);  // what was asked goes out before the sleep
  pollfd fds[2] = {{xcb_get_file_descriptor(c), POLLIN, 0}, {otherFd, POLLIN, 0}};
  // A negative timeout would make poll() wait forever, so a limit of -5 becomes 0.
  const auto wait = std::max<std::chrono::milliseconds::rep>(limit.count(), 0);
  // After queued events the poll still runs, without sleeping, to learn whether otherFd is
  // readable.
  const int timeout = woken.events ? 0 : static_cast<int>(wait);
  // A signal counts as an ordinary early wake; revents then keeps its initial zero, so other stays
  // false.
  if (poll(fds, otherFd >= 0 ? 2 : 1, timeout) < 0 && errno != EINTR) woken.failed = true;
  woken.other = otherFd >= 0 && (fds[1].revents & POLLIN) != 0;
  while (xcb_generic_event_t* event = xcb_poll_for_event(c)) hand(event);
  return woken;
}

}  // namespace orvel::media::x11

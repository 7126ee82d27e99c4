/*
 * Answers questions about the user's desktop from the X server and from /proc. The X questions
 * share one lazily opened connection, which is checked before each use and replaced once it has an
 * error. When there is no display or no reply they give an empty answer instead of an error. Game
 * detection also carries its last result from one call to the next.
 */
#include "native/desktop_facts.hpp"

#include <unistd.h>
#include <xcb/screensaver.h>

#include <array>
#include <cstdlib>
#include <string_view>

#include "helper/sources/activity_scan.hpp"
#include "media/x11/connection.hpp"
#include "media/x11/window_facts.hpp"

namespace orvel::native {

// Defined here, where Connection is a complete type; the header only declares it, and its
// unique_ptr member needs the full type for deletion.
DesktopFacts::DesktopFacts() = default;
DesktopFacts::~DesktopFacts() = default;

// An xcb connection with an error stays unusable, so it is dropped and a new one is tried in the
// same call. The pointer is null when opening fails and holds only until a later call replaces the
// connection.
media::x11::Connection* DesktopFacts::connection() {
  if (conn_ && xcb_connection_has_error(conn_->get())) conn_.reset();
  if (!conn_) conn_ = media::x11::Connection::open();
  return conn_.get();
}

std::optional<std::uint64_t> DesktopFacts::inputIdleMillis() {
  media::x11::Connection* conn = connection();
  if (!conn) return std::nullopt;
  const xcb_query_extension_reply_t* ext = xcb_get_extension_data(conn->get(), &xcb_screensaver_id);
  if (!ext || !ext->present) return std::nullopt;
  auto info = media::x11::takeReply<xcb_screensaver_query_info_reply_t>(
      *conn, xcb_screensaver_query_info(conn->get(), conn->root()),
      xcb_screensaver_query_info_reply);
  if (!info) return std::nullopt;
  return info->ms_since_user_input;
}

std::string DesktopFacts::foregroundProcessName() {
  media::x11::Connection* conn = connection();
  if (!conn) return {};
  const auto active = media::x11::activeWindow(*conn);
  if (!active) return {};
  const auto pid =
      conn->property(conn->askProperty(*active, media::x11::Atom::netWmPid, XCB_ATOM_CARDINAL, 1)).items32();
  // A window need not state its process, and 0 names none.
  if (pid.empty() || pid[0] == 0) return {};
  return executableName(pid[0]).value_or("");
}

std::optional<std::string> DesktopFacts::activitySample() {
  media::x11::Connection* conn = connection();
  // Without a display the scan still runs, on an empty desktop. The previous game goes in, and the
  // result is kept for the next call.
  const auto desktop = conn ? helper::sources::readDesktop(*conn) : helper::sources::Desktop{};
  lastGame_ = helper::sources::scanActivity(desktop, lastGame_);
  if (!lastGame_) return std::nullopt;
  return lastGame_->name;
}

// Reads the /proc link, so "/opt/game/run (deleted)" gives "run".
std::optional<std::string> executableName(std::uint32_t pid) {
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  std::array<char, 4096> buffer{};
  const ssize_t n = ::readlink(link.c_str(), buffer.data(), buffer.size());
  // readlink cuts a long path silently, so a completely filled buffer counts as unreadable.
  if (n <= 0 || static_cast<std::size_t>(n) >= buffer.size()) return std::nullopt;
  std::string_view path(buffer.data(), static_cast<std::size_t>(n));
  // An image replaced or removed while it runs keeps its name with this mark.
  constexpr std::string_view deleted = " (deleted)";
  if (path.ends_with(deleted)) path.remove_suffix(deleted.size());
  const auto slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name.empty()) return std::nullopt;
  return std::string(name);
}

}  // namespace orvel::native

/*
 * Takes a snapshot of the X11 desktop and turns it into lists of windows and monitors.
 * read_desktop does the X queries over one connection, and the list functions that take a Desktop
 * work from that snapshot, so several lists can share one reading. The overloads without arguments
 * open a connection of their own. Executable names come from /proc by process id, not from X.
 */
#include "sources/desktop.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>

#include "sources/unicode_text.hpp"

namespace orvel::stream {

namespace {

constexpr std::size_t kTitleUnits = 511;

}  // namespace

// The reads follow one another, so the active window may be one that opened after the window list
// was taken.
Desktop read_desktop(const x11::Connection& conn) {
  Desktop out;
  const x11::TopLevels top = x11::top_level_windows(conn);
  out.windows = x11::window_facts(conn, top.windows, top.managed);
  out.active = x11::active_window(conn);
  out.monitors = x11::monitors(conn);
  return out;
}

// Counts the length in UTF-16 units, where a code point above U+FFFF takes two. A character that
// would cross the limit is left out whole: after 510 units an emoji would make 512, so the text
// ends at 510.
std::string window_title_text(const std::string& title) {
  std::size_t units = 0;
  std::u32string kept;
  for (char32_t c : to_u32(title)) {
    units += c > 0xFFFF ? 2 : 1;
    if (units > kTitleUnits) break;
    kept += c;
  }
  return to_utf8(kept);
}

std::vector<WindowInfo> list_windows(const Desktop& desktop) {
  const auto self = static_cast<std::uint32_t>(getpid());
  std::vector<WindowInfo> out;
  for (const x11::WindowFacts& f : desktop.windows) {
    // The rect test has to come before the next line, which dereferences it.
    if (!f.shown() || f.toolWindow() || !f.rect) continue;
    if (f.rect->width() <= 0 || f.rect->height() <= 0 || f.pid == 0) continue;
    WindowInfo w;
    w.title = f.pid == self ? "Orvel" : window_title_text(f.title);
    w.exe = process_image_name(f.pid);
    w.handle = f.window;
    w.pid = f.pid;
    w.width = f.rect->width();
    w.height = f.rect->height();
    out.push_back(std::move(w));
  }
  return out;
}

std::vector<MonitorInfo> list_monitors(const Desktop& desktop) {
  std::vector<MonitorInfo> out;
  for (const x11::Monitor& m : desktop.monitors) {
    MonitorInfo info;
    info.handle = m.name;
    // A negative size becomes 0 before the cast; -1 would otherwise turn into 4294967295.
    info.width = static_cast<std::uint32_t>(std::max(m.rect.width(), 0));
    info.height = static_cast<std::uint32_t>(std::max(m.rect.height(), 0));
    info.refreshRate = m.refreshHz;
    info.primary = m.primary;
    out.push_back(std::move(info));
  }
  // Stable, so monitors other than the primary keep the order of the snapshot.
  std::stable_sort(out.begin(), out.end(), [](const MonitorInfo& a, const MonitorInfo& b) {
    return a.primary && !b.primary;
  });
  // Numbered only after the sort, so a primary monitor gets index 0 and the title "Display 1".
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i].index = i;
    out[i].title = "Display " + std::to_string(i + 1);
  }
  return out;
}

// A failed connection gives an empty list, which callers cannot tell from a desktop without
// windows.
std::vector<WindowInfo> list_windows() {
  const auto conn = x11::Connection::open();
  return conn ? list_windows(read_desktop(*conn)) : std::vector<WindowInfo>{};
}

std::vector<MonitorInfo> list_monitors() {
  const auto conn = x11::Connection::open();
  return conn ? list_monitors(read_desktop(*conn)) : std::vector<MonitorInfo>{};
}

std::optional<std::string> process_image_path(std::uint32_t pid) {
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  std::array<char, 4096> buffer{};
  const ssize_t n = readlink(link.c_str(), buffer.data(), buffer.size());
  // readlink cuts a long path without an error and adds no terminator, so a result that fills all
  // 4096 bytes counts as failed.
  if (n <= 0 || static_cast<std::size_t>(n) >= buffer.size()) return std::nullopt;
  std::string path(buffer.data(), static_cast<std::size_t>(n));
  // An image replaced or removed while it runs is shown with this mark; the name stays.
  constexpr std::string_view deleted = " (deleted)";
  if (path.ends_with(deleted)) path.resize(path.size() - deleted.size());
  if (path.empty()) return std::nullopt;
  return to_lower(path);
}

std::optional<std::string> process_image_name(std::uint32_t pid) {
  const auto path = process_image_path(pid);
  if (!path) return std::nullopt;
  std::string name(last_path_component(*path));
  if (name.empty()) return std::nullopt;
  return name;
}

}  // namespace orvel::stream

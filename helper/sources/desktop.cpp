/*
 * Reads the windows, the active window and the monitors from the X server into one Desktop value,
 * and derives the lists offered to callers from it, looking up executables by process id through
 * /proc. The overloads without a Desktop open a connection and take a new reading on each call, so
 * a caller who needs windows and monitors to agree should read one Desktop and pass it to both.
 */
#include "helper/sources/desktop.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>

#include "helper/sources/unicode_text.hpp"

namespace orvel::helper::sources {

namespace {

constexpr std::size_t kTitleUnits = 511;

}  // namespace

Desktop readDesktop(const media::x11::Connection& conn) {
  Desktop out;
  const media::x11::TopLevels top = media::x11::topLevelWindows(conn);
  out.windows = media::x11::windowFacts(conn, top.windows, top.managed);
  out.active = media::x11::activeWindow(conn);
  out.monitors = media::x11::monitors(conn);
  return out;
}

std::string windowTitleText(const std::string& title) {
  std::size_t units = 0;
  std::u32string kept;
  // A code point above 0xFFFF takes two UTF-16 units and is kept or dropped whole. After 510
  // one-unit characters an emoji brings the count to 512, so the title ends before it rather than
  // with half a pair.
  for (char32_t c : toU32(title)) {
    units += c > 0xFFFF ? 2 : 1;
    if (units > kTitleUnits) break;
    kept += c;
  }
  return toUtf8(kept);
}

std::vector<WindowInfo> listWindows(const Desktop& desktop) {
  const auto self = static_cast<std::uint32_t>(getpid());
  std::vector<WindowInfo> out;
  for (const media::x11::WindowFacts& f : desktop.windows) {
    // Tool windows are left out even when they have the focus, unlike in the activity scan.
    if (!f.shown() || f.toolWindow() || !f.rect) continue;
    if (f.rect->width() <= 0 || f.rect->height() <= 0 || f.pid == 0) continue;
    WindowInfo w;
    w.title = f.pid == self ? "Orvel" : windowTitleText(f.title);
    w.exe = processImageName(f.pid);
    w.handle = f.window;
    w.pid = f.pid;
    w.width = f.rect->width();
    w.height = f.rect->height();
    out.push_back(std::move(w));
  }
  return out;
}

std::vector<MonitorInfo> listMonitors(const Desktop& desktop) {
  std::vector<MonitorInfo> out;
  for (const media::x11::Monitor& m : desktop.monitors) {
    MonitorInfo info;
    info.handle = m.name;
    // A negative size would become a huge number in the unsigned cast, -1 turning into 4294967295,
    // so it is clamped to 0 first.
    info.width = static_cast<std::uint32_t>(std::max(m.rect.width(), 0));
    info.height = static_cast<std::uint32_t>(std::max(m.rect.height(), 0));
    info.refreshRate = m.refreshHz;
    info.primary = m.primary;
    out.push_back(std::move(info));
  }
  // Sorting has to come before numbering, as index and title follow the final place. The stable
  // sort keeps the rest in the server's order: A, B (primary), C becomes B, A, C, titled "Display
  // 1" to "Display 3".
  std::stable_sort(out.begin(), out.end(), [](const MonitorInfo& a, const MonitorInfo& b) {
    return a.primary && !b.primary;
  });
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i].index = i;
    out[i].title = "Display " + std::to_string(i + 1);
  }
  return out;
}

std::vector<WindowInfo> listWindows() {
  const auto conn = media::x11::Connection::open();
  return conn ? listWindows(readDesktop(*conn)) : std::vector<WindowInfo>{};
}

std::vector<MonitorInfo> listMonitors() {
  const auto conn = media::x11::Connection::open();
  return conn ? listMonitors(readDesktop(*conn)) : std::vector<MonitorInfo>{};
}

std::optional<std::string> processImagePath(std::uint32_t pid) {
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  std::array<char, 4096> buffer{};
  const ssize_t n = readlink(link.c_str(), buffer.data(), buffer.size());
  // readlink adds no terminating zero and cuts a long target without an error, so a result that
  // fills the whole buffer may be incomplete and counts as unreadable.
  if (n <= 0 || static_cast<std::size_t>(n) >= buffer.size()) return std::nullopt;
  std::string path(buffer.data(), static_cast<std::size_t>(n));
  // An image replaced or removed while it runs is shown with this mark; the name stays.
  constexpr std::string_view deleted = " (deleted)";
  // If the mark stayed, a game replaced on disk while it runs would no longer compare equal to its
  // earlier detection.
  if (path.ends_with(deleted)) path.resize(path.size() - deleted.size());
  if (path.empty()) return std::nullopt;
  // Linux paths are case-sensitive, so the lower-cased result serves for comparing and naming and
  // may not open the file.
  return toLower(path);
}

std::optional<std::string> processImageName(std::uint32_t pid) {
  const auto path = processImagePath(pid);
  if (!path) return std::nullopt;
  std::string name(lastPathComponent(*path));
  if (name.empty()) return std::nullopt;
  return name;
}

}  // namespace orvel::helper::sources

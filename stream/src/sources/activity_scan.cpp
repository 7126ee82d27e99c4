/*
 * Turns a snapshot of the desktop into at most one game detection. Windows that qualify are merged
 * into one record per process, the Steam registry file is read for the running app, and
 * choose_game decides from both together with the previous detection. The overload without a
 * desktop takes the snapshot itself over X11.
 */
#include "sources/activity_scan.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <unordered_map>

#include "log.hpp"
#include "sources/unicode_text.hpp"

namespace orvel::stream {

namespace {

constexpr const char* kTarget = "orvel_client::activity";
// A registry file is a few hundred kilobytes at most; anything far larger is not one.
constexpr std::streamsize kRegistryLimit = 16 << 20;

ScreenRect screenRect(const x11::Rect& r) {
  return ScreenRect{r.left, r.top, r.right, r.bottom};
}

bool isForeground(const Desktop& desktop, const x11::WindowFacts& f) {
  return desktop.active && *desktop.active == f.window;
}

// Visible, not a tool window unless it has the focus, with an area and a process.
bool qualifies(const Desktop& desktop, const x11::WindowFacts& f) {
  return f.shown() && (!f.toolWindow() || isForeground(desktop, f)) && f.rect && !f.rect->empty() &&
         f.pid != 0;
}

std::string orNone(const std::optional<std::uint32_t>& value) {
  return value ? std::to_string(*value) : "none";
}

}  // namespace

// Records keep the order in which processes first appear. The foreground window decides geometry
// and title; other windows can only supply a missing title. If process 40 has a background window
// "A" followed by the focused "B", one record results, titled "B" and with the rectangle of "B".
std::vector<ProcessRecord> process_records(const Desktop& desktop) {
  const auto self = static_cast<std::uint32_t>(getpid());
  std::vector<ProcessRecord> records;
  // Stores indexes rather than pointers, since `records` may reallocate as it grows.
  std::unordered_map<std::uint32_t, std::size_t> byPid;
  for (const x11::WindowFacts& f : desktop.windows) {
    if (!qualifies(desktop, f)) continue;
    const bool foreground = isForeground(desktop, f);
    const bool own = f.pid == self;
    // Windows of this very process keep an empty title, and their executable path is not looked up
    // below.
    const std::string title = own ? std::string() : window_title_text(f.title);
    // Stays at its default for background windows, and also when no monitor is found.
    ScreenRect monitor;
    if (foreground) {
      if (auto m = x11::nearest_monitor(desktop.monitors, *f.rect)) monitor = screenRect(m->rect);
    }

    if (auto found = byPid.find(f.pid); found != byPid.end()) {
      ProcessRecord& r = records[found->second];
      if (foreground) {
        r.foreground = true;
        r.window = screenRect(*f.rect);
        r.monitor = monitor;
        r.decorated = f.decorated;
        // A focused window with a blank title does not erase a usable one from an earlier window.
        if (!is_blank(title)) r.title = title;
      } else if (is_blank(r.title) && !is_blank(title)) {
        r.title = title;
      }
      continue;
    }
    ProcessRecord r;
    r.title = title;
    r.window = screenRect(*f.rect);
    r.monitor = monitor;
    r.pid = f.pid;
    r.own = own;
    r.decorated = foreground && f.decorated;
    r.foreground = foreground;
    if (!own) r.exe = process_image_path(f.pid);
    // The size before push_back is the index the new record will get; the other order would point
    // one past it.
    byPid.emplace(f.pid, records.size());
    records.push_back(std::move(r));
  }
  return records;
}

// A missing HOME, an unreadable file and an oversized one all give the same empty result.
SteamRunning steam_running() {
  const char* home = std::getenv("HOME");
  if (!home || !*home) return {};
  std::ifstream file(std::string(home) + "/.steam/registry.vdf", std::ios::binary);
  if (!file) return {};
  // One byte more than the limit, so that an oversized file shows itself: the limit is 16777216
  // bytes, and a count of 16777217 means there was more than allowed. A shorter file ends the read
  // early, and gcount still tells its true length.
  std::string text(static_cast<std::size_t>(kRegistryLimit) + 1, '\0');
  file.read(text.data(), kRegistryLimit + 1);
  if (file.gcount() > kRegistryLimit) return {};
  text.resize(static_cast<std::size_t>(file.gcount()));
  return steam_running_from_registry(text);
}

const std::optional<std::string>& own_exe_name() {
  // Looked up on the first call and then kept for the life of the process, including an empty
  // result.
  static const std::optional<std::string> name =
      process_image_name(static_cast<std::uint32_t>(getpid()));
  return name;
}

std::optional<GameDetection> scan_activity(const Desktop& desktop,
                                           const std::optional<GameDetection>& previous) {
  const auto started = std::chrono::steady_clock::now();
  const std::vector<ProcessRecord> records = process_records(desktop);
  // Counted per window, for the log only: two windows of one process give windows 2 and processes
  // 1.
  const auto windows =
      std::count_if(desktop.windows.begin(), desktop.windows.end(),
                    [&](const x11::WindowFacts& f) { return qualifies(desktop, f); });
  const SteamRunning steam = steam_running();
  auto detection = choose_game(records, own_exe_name(), steam, previous);
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                      std::chrono::steady_clock::now() - started)
                      .count();
  log_event(Level::debug, kTarget, "activity scan",
            {{"us", static_cast<std::int64_t>(us)},
             {"windows", static_cast<std::uint64_t>(windows)},
             {"processes", static_cast<std::uint64_t>(records.size())},
             {"steam", orNone(steam.appId)},
             {"game", detection ? detection->name : std::string("none")}});
  return detection;
}

std::optional<GameDetection> scan_activity(const std::optional<GameDetection>& previous) {
  const auto conn = x11::Connection::open();
  // Without a connection an empty desktop is scanned, so there are no process records, but the
  // Steam state and `previous` still reach choose_game.
  return scan_activity(conn ? read_desktop(*conn) : Desktop{}, previous);
}

}  // namespace orvel::stream

/*
 * Turns one snapshot of the desktop into at most one detected game. Windows that qualify are
 * folded into one record per process, Steam's registry file supplies the app it reports as
 * running, and chooseGame weighs both against the caller's previous detection. Each scan reads the
 * registry file afresh, while our own executable name is looked up once and kept. The scan's
 * duration, counts and result go to the debug log.
 */
#include "helper/sources/activity_scan.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <unordered_map>

#include "base/log.hpp"
#include "helper/sources/unicode_text.hpp"

namespace orvel::helper::sources {

namespace {

constexpr const char* kTarget = "orvel_client::activity";
// A registry file is a few hundred kilobytes at most; anything far larger is not one.
constexpr std::streamsize kRegistryLimit = 16 << 20;

ScreenRect screenRect(const media::x11::Rect& r) {
  return ScreenRect{r.left, r.top, r.right, r.bottom};
}

bool isForeground(const Desktop& desktop, const media::x11::WindowFacts& f) {
  return desktop.active && *desktop.active == f.window;
}

// Visible, not a tool window unless it has the focus, with an area and a process.
bool qualifies(const Desktop& desktop, const media::x11::WindowFacts& f) {
  return f.shown() && (!f.toolWindow() || isForeground(desktop, f)) && f.rect && !f.rect->empty() &&
         f.pid != 0;
}

std::string orNone(const std::optional<std::uint32_t>& value) {
  return value ? std::to_string(*value) : "none";
}

}  // namespace

// A process gets its record at its first qualifying window, so the records keep the stacking order
// that chooseGame falls back on for its last choice.
std::vector<ProcessRecord> processRecords(const Desktop& desktop) {
  const auto self = static_cast<std::uint32_t>(getpid());
  std::vector<ProcessRecord> records;
  // Holds positions in records rather than pointers, because push_back can move the records.
  std::unordered_map<std::uint32_t, std::size_t> byPid;
  for (const media::x11::WindowFacts& f : desktop.windows) {
    if (!qualifies(desktop, f)) continue;
    const bool foreground = isForeground(desktop, f);
    const bool own = f.pid == self;
    const std::string title = own ? std::string() : windowTitleText(f.title);
    ScreenRect monitor;
    // qualifies() has already made sure that f.rect holds a value. For other windows the monitor
    // stays all zero, which fullScreenForeground treats as no monitor.
    if (foreground) {
      if (auto m = media::x11::nearestMonitor(desktop.monitors, *f.rect)) monitor = screenRect(m->rect);
    }

    // A later window of a known process changes its record in two cases. The foreground window
    // takes over the geometry, the frame flag and the title, though a blank title does not replace
    // one already found; a background window only fills a title that is still blank. With a
    // background window "Chat" followed by a focused untitled one, the record keeps "Chat" but
    // takes the second window's rectangle.
    if (auto found = byPid.find(f.pid); found != byPid.end()) {
      ProcessRecord& r = records[found->second];
      if (foreground) {
        r.foreground = true;
        r.window = screenRect(*f.rect);
        r.monitor = monitor;
        r.decorated = f.decorated;
        if (!isBlank(title)) r.title = title;
      } else if (isBlank(r.title) && !isBlank(title)) {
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
    if (!own) r.exe = processImagePath(f.pid);
    // size() is the index the record is about to get, so this has to come before the push_back.
    byPid.emplace(f.pid, records.size());
    records.push_back(std::move(r));
  }
  return records;
}

SteamRunning steamRunning() {
  const char* home = std::getenv("HOME");
  if (!home || !*home) return {};
  std::ifstream file(std::string(home) + "/.steam/registry.vdf", std::ios::binary);
  if (!file) return {};
  // The extra byte tells a file of exactly the limit from a longer one: a gcount() of 16777217
  // means too much, and nothing is parsed. A shorter file sets the stream's fail bit, which is
  // expected here, so only gcount() is consulted.
  std::string text(static_cast<std::size_t>(kRegistryLimit) + 1, '\0');
  file.read(text.data(), kRegistryLimit + 1);
  if (file.gcount() > kRegistryLimit) return {};
  text.resize(static_cast<std::size_t>(file.gcount()));
  return steamRunningFromRegistry(text);
}

const std::optional<std::string>& ownExeName() {
  // A failed lookup is kept as well; chooseGame then goes without the comparison by name for as
  // long as the process lives.
  static const std::optional<std::string> name =
      processImageName(static_cast<std::uint32_t>(getpid()));
  return name;
}

std::optional<GameDetection> scanActivity(const Desktop& desktop,
                                           const std::optional<GameDetection>& previous) {
  const auto started = std::chrono::steady_clock::now();
  const std::vector<ProcessRecord> records = processRecords(desktop);
  // Counted apart from the records, since windows can share a process: three windows of two
  // processes are logged as windows 3, processes 2.
  const auto windows =
      std::count_if(desktop.windows.begin(), desktop.windows.end(),
                    [&](const media::x11::WindowFacts& f) { return qualifies(desktop, f); });
  const SteamRunning steam = steamRunning();
  auto detection = chooseGame(records, ownExeName(), steam, previous);
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                      std::chrono::steady_clock::now() - started)
                      .count();
  base::logEvent(base::LogLevel::debug, kTarget, "activity scan",
            {{"us", static_cast<std::int64_t>(us)},
             {"windows", static_cast<std::uint64_t>(windows)},
             {"processes", static_cast<std::uint64_t>(records.size())},
             {"steam", orNone(steam.appId)},
             {"game", detection ? detection->name : std::string("none")}});
  return detection;
}

std::optional<GameDetection> scanActivity(const std::optional<GameDetection>& previous) {
  const auto conn = media::x11::Connection::open();
  // An empty Desktop yields no records, so the result rests on Steam's running app; previous
  // survives here only through a matching Steam app id.
  return scanActivity(conn ? readDesktop(*conn) : Desktop{}, previous);
}

}  // namespace orvel::helper::sources

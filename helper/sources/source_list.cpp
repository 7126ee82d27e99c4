/*
 * Builds the list of sources that can be streamed. buildSourceList first reads two environment
 * variables, which can add a test pattern or put fixed entries in place of the real ones.
 * Otherwise it reads the desktop, lets the activity scan pick a game, and has detectGameSources
 * filter and order the windows and monitors. Entries and thumbnail jobs are made in the same
 * order, and that order alone ties a picture to its entry.
 */
#include "helper/sources/source_list.hpp"

#include <cstdlib>

#include "helper/sources/activity_scan.hpp"
#include "helper/sources/source_id.hpp"
#include "helper/sources/thumbnail.hpp"
#include "helper/sources/thumbnail_capture.hpp"
#include "helper/sources/unicode_text.hpp"
#include "base/utf8.hpp"

namespace orvel::helper::sources {

namespace {

// Both limits must be met: a window of 1000 × 80 is left out for its height alone.
constexpr std::int32_t kMinWidth = 160;
constexpr std::int32_t kMinHeight = 90;

// A value that is not valid UTF-8 counts as unset.
std::optional<std::string> readVariable(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !base::isValidUtf8(value)) return std::nullopt;
  return std::string(value);
}

bool matchesDetection(const WindowInfo& w, const GameDetection& d) {
  if (d.pid && *d.pid == w.pid) return true;
  // The detection's executable may be a full path, so its last component is compared. Another
  // process with the same program name matches too; a detection with neither process id nor
  // executable matches no window.
  return d.exe && w.exe && equalsAsciiNocase(lastPathComponent(*d.exe), *w.exe);
}

proto::SourceInfo entryOf(const FoundSource& found) {
  proto::SourceInfo entry;
  if (const auto* w = std::get_if<WindowInfo>(&found.source)) {
    entry.id = formatSourceId(WindowSource{w->handle});
    entry.kind = proto::SourceKind::window;
    entry.title = w->title;
    entry.exe = w->exe;
    entry.width = w->width;
    entry.height = w->height;
    entry.detected = found.detected;
  } else {
    const auto& m = std::get<MonitorInfo>(found.source);
    entry.id = formatSourceId(MonitorSource{m.index});
    entry.kind = proto::SourceKind::monitor;
    entry.title = m.title;
    entry.width = m.width;
    entry.height = m.height;
  }
  return entry;
}

ThumbnailJob jobOf(const FoundSource& found) {
  if (const auto* w = std::get_if<WindowInfo>(&found.source)) {
    // The id keeps the handle signed; the cast carries the same bits over to the job.
    return ThumbnailJob{ThumbnailKind::window, static_cast<std::uint64_t>(w->handle)};
  }
  return ThumbnailJob{ThumbnailKind::monitor, std::get<MonitorInfo>(found.source).handle};
}

}  // namespace

std::vector<WindowInfo> filterWindows(const std::vector<WindowInfo>& windows,
                                       std::uint32_t appPid) {
  std::vector<WindowInfo> out;
  for (const WindowInfo& w : windows) {
    if (w.pid == appPid || isBlank(w.title)) continue;
    if (w.width < kMinWidth || w.height < kMinHeight) continue;
    out.push_back(w);
  }
  return out;
}

std::vector<FoundSource> detectGameSources(const std::vector<WindowInfo>& windows,
                                             const std::vector<MonitorInfo>& monitors,
                                             const std::optional<GameDetection>& detection,
                                             std::uint32_t appPid) {
  const std::vector<WindowInfo> kept = filterWindows(windows, appPid);
  std::vector<FoundSource> out;
  // Runs parallel to `kept`, so the second loop does not list a matched window again. With windows
  // A, B, C and B matched, the order is B, A, C, then the monitors.
  std::vector<bool> taken(kept.size(), false);
  if (detection) {
    for (std::size_t i = 0; i < kept.size(); ++i) {
      if (matchesDetection(kept[i], *detection)) {
        out.push_back(FoundSource{kept[i], true});
        taken[i] = true;
      }
    }
  }
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (!taken[i]) out.push_back(FoundSource{kept[i], false});
  }
  for (const MonitorInfo& m : monitors) out.push_back(FoundSource{m, false});
  return out;
}

std::optional<proto::SourceInfo> testSourceEntry(std::string_view value) {
  // parseTestPatternSpec trims nothing itself, so " 1280x720" would fail without this.
  const auto spec = parseTestPatternSpec(trim(value));
  if (!spec) return std::nullopt;
  proto::SourceInfo entry;
  entry.id = formatSourceId(*spec);
  entry.kind = proto::SourceKind::testPattern;
  entry.title = std::string(testPatternTitle(spec->kind));
  entry.width = spec->width;
  entry.height = spec->height;
  entry.thumbnail =
      testPatternThumbnail(spec->width, spec->height, testPatternSeed(spec->kind));
  return entry;
}

std::vector<proto::SourceInfo> fakeSourceEntries() {
  struct Fake {
    int number;
    proto::SourceKind kind;
    const char* title;
    const char* exe;
    std::uint32_t width, height;
    std::optional<std::uint32_t> seed;
  };
  // parseSourceId accepts none of the "fake:" ids made from these. A missing seed leaves the entry
  // without a thumbnail.
  static const Fake kFakes[] = {
      {1, proto::SourceKind::window, "Notes", "notes.exe", 1280, 800, 1},
      {2, proto::SourceKind::window, "Notes", "jot.exe", 1600, 900, 2},
      {3, proto::SourceKind::window, "Minimized window", "sleepy.exe", 1024, 768, std::nullopt},
      {5, proto::SourceKind::monitor, "Display 1", nullptr, 2560, 1440, 5},
      {6, proto::SourceKind::monitor, "Display 2", nullptr, 1080, 1920, 6},
  };
  std::vector<proto::SourceInfo> out;
  for (const Fake& f : kFakes) {
    proto::SourceInfo entry;
    entry.id = "fake:" + std::to_string(f.number);
    entry.kind = f.kind;
    entry.title = f.title;
    if (f.exe) entry.exe = f.exe;
    entry.width = f.width;
    entry.height = f.height;
    if (f.seed) entry.thumbnail = testPatternThumbnail(f.width, f.height, *f.seed);
    out.push_back(std::move(entry));
  }
  return out;
}

std::vector<proto::SourceInfo> buildSourceList(std::uint32_t appPid) {
  const auto testValue = readVariable(kTestSourceVariable);
  std::optional<proto::SourceInfo> testEntry;
  if (testValue) testEntry = testSourceEntry(*testValue);

  std::vector<proto::SourceInfo> entries;
  if (testEntry) entries.push_back(*testEntry);
  // This path returns before the X connection is opened. A test entry added above stays ahead of
  // the fake ones.
  if (const auto fake = readVariable(kFakeSourcesVariable); fake && trim(*fake) == "1") {
    for (auto& entry : fakeSourceEntries()) entries.push_back(std::move(entry));
    return entries;
  }
  // A value that is no valid spec, say "abc", adds no entry yet still turns the thumbnails off; a
  // blank one counts as unset.
  const bool thumbnailsWanted = !testValue || isBlank(*testValue);

  const auto conn = media::x11::Connection::open();
  // Without a connection the steps below run on an empty Desktop.
  const Desktop desktop = conn ? readDesktop(*conn) : Desktop{};
  const auto detection = scanActivity(desktop, std::nullopt);
  const std::vector<FoundSource> found =
      detectGameSources(listWindows(desktop), listMonitors(desktop), detection, appPid);

  std::vector<ThumbnailJob> jobs;
  for (const FoundSource& f : found) {
    jobs.push_back(jobOf(f));
    entries.push_back(entryOf(f));
  }
  if (thumbnailsWanted) {
    const auto pictures = captureThumbnails(jobs, x11ThumbnailCapture());
    // The pictures belong to the tail of the list: with a test entry and three found sources, 4 -
    // 3 = 1 skips the test entry. This needs one picture per job, in job order; with fewer, they
    // would land on the wrong entries.
    const std::size_t first = entries.size() - pictures.size();
    for (std::size_t i = 0; i < pictures.size(); ++i) entries[first + i].thumbnail = pictures[i];
  }
  return entries;
}

}  // namespace orvel::helper::sources

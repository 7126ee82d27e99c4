/*
 * Builds the list of sources that can be picked: an optional test pattern, then either fixed fake
 * entries or the real windows and monitors. For the real ones, one desktop snapshot feeds both the
 * game detection and the lists. detect_game_sources then filters and orders them, and each result
 * becomes one entry and one thumbnail job. Entries and jobs are built in step, because the
 * pictures are joined to the entries by position alone. Environment variables choose the test and
 * fake sources.
 */
#include "sources/source_list.hpp"

#include <cstdlib>

#include "sources/activity_scan.hpp"
#include "sources/source_id.hpp"
#include "sources/thumbnail.hpp"
#include "sources/thumbnail_capture.hpp"
#include "sources/unicode_text.hpp"

namespace orvel::stream {

namespace {

// Both limits are inclusive: a window of 160x90 stays, one of 160x89 is dropped.
constexpr std::int32_t kMinWidth = 160;
constexpr std::int32_t kMinHeight = 90;

// A value that is not valid UTF-8 counts as unset.
std::optional<std::string> readVariable(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !is_valid_utf8(value)) return std::nullopt;
  // Copied at once, since a later change to the environment may invalidate the pointer from
  // getenv.
  return std::string(value);
}

// An equal pid is enough. A different pid does not rule the window out, because the executable
// name is tried next, so several windows can match one detection.
bool matchesDetection(const WindowInfo& w, const GameDetection& d) {
  if (d.pid && *d.pid == w.pid) return true;
  // The detection may carry a full path while the window has a bare name: "C:\Games\Foo.exe"
  // matches "foo.exe".
  return d.exe && w.exe && equals_ascii_nocase(last_path_component(*d.exe), *w.exe);
}

proto::SourceInfo entryOf(const FoundSource& found) {
  proto::SourceInfo entry;
  if (const auto* w = std::get_if<WindowInfo>(&found.source)) {
    entry.id = format_source_id(WindowSource{w->handle});
    entry.kind = proto::SourceKind::window;
    entry.title = w->title;
    entry.exe = w->exe;
    entry.width = w->width;
    entry.height = w->height;
    entry.detected = found.detected;
  } else {
    const auto& m = std::get<MonitorInfo>(found.source);
    // The id holds the position in the monitor list, not the X handle, so it depends on the order
    // list_monitors gave.
    entry.id = format_source_id(MonitorSource{m.index});
    entry.kind = proto::SourceKind::monitor;
    entry.title = m.title;
    entry.width = m.width;
    entry.height = m.height;
  }
  return entry;
}

// A monitor's job carries its handle rather than the index used in its id, because the capture
// looks the monitor up by handle.
ThumbnailJob jobOf(const FoundSource& found) {
  if (const auto* w = std::get_if<WindowInfo>(&found.source)) {
    return ThumbnailJob{ThumbnailKind::window, static_cast<std::uint64_t>(w->handle)};
  }
  return ThumbnailJob{ThumbnailKind::monitor, std::get<MonitorInfo>(found.source).handle};
}

}  // namespace

// Drops the windows of the process appPid, those whose title is empty or only white space, and
// those under the minimum size. The order of the rest is kept.
std::vector<WindowInfo> filter_windows(const std::vector<WindowInfo>& windows,
                                       std::uint32_t appPid) {
  std::vector<WindowInfo> out;
  for (const WindowInfo& w : windows) {
    if (w.pid == appPid || is_blank(w.title)) continue;
    if (w.width < kMinWidth || w.height < kMinHeight) continue;
    out.push_back(w);
  }
  return out;
}

// Puts the detected windows first, then the other windows, then the monitors, each group in its
// incoming order. With windows A, B, C and a detection matching B and C, the result is B, C, A and
// the monitors. Detection sees only the filtered windows, so a game window below the minimum size
// is not listed.
std::vector<FoundSource> detect_game_sources(const std::vector<WindowInfo>& windows,
                                             const std::vector<MonitorInfo>& monitors,
                                             const std::optional<GameDetection>& detection,
                                             std::uint32_t appPid) {
  const std::vector<WindowInfo> kept = filter_windows(windows, appPid);
  std::vector<FoundSource> out;
  // Marks the windows already added in the first pass, so that the second does not list them
  // again.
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

// Null when the trimmed value is not a valid spec. The id is formatted from the parsed spec, not
// copied from the input.
std::optional<proto::SourceInfo> test_source_entry(std::string_view value) {
  const auto spec = parse_test_pattern_spec(trim(value));
  if (!spec) return std::nullopt;
  proto::SourceInfo entry;
  entry.id = format_source_id(*spec);
  entry.kind = proto::SourceKind::testPattern;
  entry.title = std::string(test_pattern_title(spec->kind));
  entry.width = spec->width;
  entry.height = spec->height;
  entry.thumbnail =
      test_pattern_thumbnail(spec->width, spec->height, test_pattern_seed(spec->kind));
  return entry;
}

std::vector<proto::SourceInfo> fake_source_entries() {
  struct Fake {
    int number;
    proto::SourceKind kind;
    const char* title;
    const char* exe;
    std::uint32_t width, height;
    // Null leaves the entry without a thumbnail.
    std::optional<std::uint32_t> seed;
  };
  // The set covers two windows with the same title, a window without a picture, monitors without
  // an executable, and a portrait screen.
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
    if (f.seed) entry.thumbnail = test_pattern_thumbnail(f.width, f.height, *f.seed);
    out.push_back(std::move(entry));
  }
  return out;
}

std::vector<proto::SourceInfo> build_source_list(std::uint32_t appPid) {
  const auto testValue = readVariable(kTestSourceVariable);
  std::optional<proto::SourceInfo> testEntry;
  if (testValue) testEntry = test_source_entry(*testValue);

  std::vector<proto::SourceInfo> entries;
  if (testEntry) entries.push_back(*testEntry);
  // Only "1", with white space around it allowed, selects the fakes; they follow the test entry if
  // there is one, and the desktop is not read.
  if (const auto fake = readVariable(kFakeSourcesVariable); fake && trim(*fake) == "1") {
    for (auto& entry : fake_source_entries()) entries.push_back(std::move(entry));
    return entries;
  }
  // A test value that is not blank turns the thumbnails off even when it does not parse and so
  // adds no entry.
  const bool thumbnailsWanted = !testValue || is_blank(*testValue);

  const auto conn = x11::Connection::open();
  // Without an X connection the desktop is empty, and the list holds no windows or monitors.
  const Desktop desktop = conn ? read_desktop(*conn) : Desktop{};
  const auto detection = scan_activity(desktop, std::nullopt);
  const std::vector<FoundSource> found =
      detect_game_sources(list_windows(desktop), list_monitors(desktop), detection, appPid);

  std::vector<ThumbnailJob> jobs;
  for (const FoundSource& f : found) {
    jobs.push_back(jobOf(f));
    entries.push_back(entryOf(f));
  }
  if (thumbnailsWanted) {
    const auto pictures = capture_thumbnails(jobs, x11_thumbnail_capture());
    // The pictures belong to the last entries, so a test entry in front must not shift them. This
    // needs one picture for each job, in job order, with an empty one where a capture failed.
    const std::size_t first = entries.size() - pictures.size();
    for (std::size_t i = 0; i < pictures.size(); ++i) entries[first + i].thumbnail = pictures[i];
  }
  return entries;
}

}  // namespace orvel::stream

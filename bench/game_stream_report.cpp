/*
 * Turns the record of one finished run into lines of text on stdout. print() reads the unit lines
 * out of the watch's log once, then calls one printer after another; they only read the Run and
 * share nothing else, so a printer can be changed alone. Times are microseconds that get
 * subtracted across sources, so the lists must share one clock and be in time order. Rates are
 * divided by the span from run.from to run.to, which must not be empty. paintLog() is called
 * beforehand to build the paints that the delay figures look up.
 */
#include "bench/game_stream_report.hpp"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>

#include "bench/bench_figures.hpp"

namespace orvel::bench::game_report {
namespace {

double seconds(std::int64_t us) { return static_cast<double>(us) / 1e6; }

// Half-open: a moment at run.from counts and one at run.to does not, so runs that touch share no
// sample.
bool inside(const Run& run, std::int64_t us) { return us >= run.from && us < run.to; }

std::string figure(double value, int decimals = 1) {
  char text[32];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

// The longest gap between the times (from the start to the end of the run) and how many exceed
// `limitMs`.
std::pair<double, int> freezes(const std::vector<std::int64_t>& times, std::int64_t from, std::int64_t to,
                               double limitMs) {
  double longest = 0;
  int over = 0;
  std::int64_t previous = from;
  // The start of the run stands in for a first picture, so the wait before the real first one
  // counts. With from 0, times 50,000 and 200,000, to 250,000 and a limit of 100, the gaps are 50,
  // 150 and 50 ms, which gives {150, 1}.
  auto gap = [&](std::int64_t t) {
    const double ms = static_cast<double>(t - previous) / 1000.0;
    longest = std::max(longest, ms);
    over += ms > limitMs;
    previous = t;
  };
  for (const auto t : times) gap(t);
  // Closes the last gap: without it a picture that stopped early would not show as a freeze. With
  // no times, the whole run is one gap.
  gap(to);
  return {longest, over};
}

void printShown(const Run& run) {
  std::vector<std::int64_t> times;
  std::vector<double> delays;
  for (const auto& s : run.seen) {
    if (!inside(run, s.us)) continue;
    times.push_back(s.us);
    // Pictures are matched to paints by frame number. One without a paint still counts for the
    // frame rate and the freezes, but gives no delay.
    if (const auto it = run.paints.frames.find(s.frame); it != run.paints.frames.end()) {
      const double ms = static_cast<double>(s.us - it->second) / 1000.0;
      // Frame numbers are kept to 16 bits and repeat after 65,536 frames, about 18 minutes at 60
      // fps. A match from another lap shows up as a negative or very long delay and is dropped.
      if (ms >= 0 && ms < 20000) delays.push_back(ms);
    }
  }
  const auto [longest, over] = freezes(times, run.from, run.to, 100);
  std::vector<double> psnr;
  for (const auto& q : run.quality) {
    if (inside(run, q.us)) psnr.push_back(q.psnr);
  }
  std::printf("  shown %.1f fps; longest freeze %.0f ms, %d over 100 ms; glass-to-glass median %.1f ms, p95 %.1f ms "
              "(%zu frames); PSNR median %.1f dB, lowest %.1f dB (%zu pictures)\n",
              static_cast<double>(times.size()) / seconds(run.to - run.from), longest, over, percentile(delays, 0.5),
              percentile(delays, 0.95), delays.size(), percentile(psnr, 0.5),
              psnr.empty() ? 0.0 : *std::min_element(psnr.begin(), psnr.end()), psnr.size());
  std::size_t painted = 0;
  for (const auto& [frame, us] : run.paints.frames) painted += inside(run, us);
  std::printf("  the source painted %.1f fps\n", static_cast<double>(painted) / seconds(run.to - run.from));
  if (run.restoredUs > 0) {
    // Searches all that was seen, not only the figures' time, so a picture that returns after
    // run.to is still found.
    const auto back = std::find_if(run.seen.begin(), run.seen.end(),
                                   [&](const ViewerWatcher::Seen& s) { return s.us >= run.restoredUs; });
    const std::string when =
        back == run.seen.end() ? std::string("never") : figure(seconds(back->us - run.restoredUs), 2) + " s";
    std::printf("  after the cut: the picture back %s after the path's return; both helpers %s\n", when.c_str(),
                run.helpersRan ? "still running" : "NOT running");
  }
}

void printFlashes(const Run& run) {
  std::vector<double> delays;
  int painted = 0;
  for (const auto flash : run.paints.flashes) {
    // A flash in the last half second is left out, because its 400 ms of grace could run past the
    // end. With run.to at 10 s, a flash at 9.6 s is skipped and one at 9.4 s counts.
    if (!inside(run, flash) || flash > run.to - 500'000) continue;
    ++painted;
    // The first picture seen within 400 ms is taken as the flash; frame numbers are not compared.
    // A flash without one stays in the painted count but adds no delay.
    const auto hit = std::find_if(run.seen.begin(), run.seen.end(), [&](const ViewerWatcher::Seen& s) {
      return s.us >= flash && s.us < flash + 400'000;
    });
    if (hit != run.seen.end()) delays.push_back(static_cast<double>(hit->us - flash) / 1000.0);
  }
  std::printf("  flashes shown %zu of %d; glass-to-glass median %.1f ms, p95 %.1f ms\n", delays.size(), painted,
              percentile(delays, 0.5), percentile(delays, 0.95));
}

struct UnitLine {
  std::int64_t us;
  std::uint64_t bytes;
  bool key;
  bool afterGap;
};

// The units the watch received, from its per-unit debug lines.
std::vector<UnitLine> unitLines(const Run& run) {
  // The pattern must follow the watch's log wording exactly: a changed line is passed over
  // silently, and the unit counts fall to zero. Static, so it is compiled once.
  static const std::regex unit(R"(watch: unit bytes=(\d+) key=(true|false) after_gap=(true|false) received_us=(-?\d+))");
  std::vector<UnitLine> out;
  for (auto it = std::sregex_iterator(run.watchLog.begin(), run.watchLog.end(), unit); it != std::sregex_iterator();
       ++it) {
    // The time is the fourth group in the log but the first field of the struct.
    out.push_back({std::stoll((*it)[4]), std::stoull((*it)[1]), (*it)[2] == "true", (*it)[3] == "true"});
  }
  return out;
}

void printUnits(const Run& run, const std::vector<UnitLine>& all) {
  std::uint64_t bytes = 0;
  std::uint64_t keyBytes = 0;
  std::uint64_t keys = 0;
  std::uint64_t units = 0;
  std::uint64_t afterGap = 0;
  for (const auto& u : all) {
    if (!inside(run, u.us)) continue;
    ++units;
    bytes += u.bytes;
    keys += u.key;
    keyBytes += u.key ? u.bytes : 0;
    afterGap += u.afterGap;
  }
  std::printf("  received %llu units: keyframes %.2f/s, %.1f %% of the bytes; %llu after a gap\n",
              static_cast<unsigned long long>(units), static_cast<double>(keys) / seconds(run.to - run.from),
              bytes ? 100.0 * static_cast<double>(keyBytes) / static_cast<double>(bytes) : 0.0,
              static_cast<unsigned long long>(afterGap));
}

// What the viewer received during each freeze over 300 ms: no units (held on the way), units
// that could not be decoded (after a gap), or whole units that were not shown.
void printLongFreezes(const Run& run, const std::vector<UnitLine>& units) {
  std::int64_t previous = run.from;
  for (const auto& s : run.seen) {
    if (!inside(run, s.us)) continue;
    // A freeze is written when the picture that ends it comes, so one still open at run.to gets no
    // line here, though freezes() counts it.
    if (s.us - previous > 300'000) {
      int arrived = 0;
      int afterGap = 0;
      std::int64_t lastArrival = previous;
      std::int64_t longestWait = 0;
      for (const auto& u : units) {
        if (u.us < previous || u.us >= s.us) continue;
        ++arrived;
        afterGap += u.afterGap;
        // The wait before the first unit counts from the freeze's start. In a freeze of 900 ms
        // with units at 100 and 700 ms, the waits are 100, 600 and, added after the loop, 200, so
        // 600 is printed. With no units it is the whole freeze.
        longestWait = std::max(longestWait, u.us - lastArrival);
        lastArrival = u.us;
      }
      longestWait = std::max(longestWait, s.us - lastArrival);
      std::printf("  freeze of %.0f ms from %.1f s: %d units arrived in it (%d after a gap), none for %.0f ms at most\n",
                  static_cast<double>(s.us - previous) / 1000.0, seconds(previous - run.from), arrived, afterGap,
                  static_cast<double>(longestWait) / 1000.0);
    }
    previous = s.us;
  }
}

// Filled by position in statsLines(), so the order of the fields must match the order there.
struct StatsLine {
  std::int64_t us;
  double kbps, target, fps;
  std::uint64_t keyframes;
  int width, height;
};

std::vector<StatsLine> statsLines(const Run& run) {
  std::vector<StatsLine> out;
  for (const auto& s : run.liveLines) {
    if (s.line.value("t", "") != "stats") continue;
    // A stats line must carry "d", as it is read unchecked on a const object; fields missing
    // inside it become zero.
    const auto& d = s.line["d"];
    out.push_back({s.us, d.value("kbps", 0.0), d.value("target_kbps", 0.0), d.value("fps", 0.0),
                   d.value("keyframes", std::uint64_t{0}), d.value("width", 0), d.value("height", 0)});
  }
  return out;
}

void printSent(const Run& run) {
  const auto stats = statsLines(run);
  std::string windows;
  double fps = 0;
  int lines = 0;
  std::uint64_t keysFrom = 0;
  std::uint64_t keysTo = 0;
  bool first = true;
  int width = 0;
  int height = 0;
  // The last window may reach up to 500 ms past the end, so a run slightly short of a multiple of
  // 5 s keeps it: 14.6 s gives three windows, 14.4 s gives two.
  for (std::int64_t start = run.from; start + 5'000'000 <= run.to + 500'000; start += 5'000'000) {
    double kbps = 0;
    double target = 0;
    int n = 0;
    for (const auto& s : stats) {
      if (s.us < start || s.us >= start + 5'000'000) continue;
      kbps += s.kbps;
      // The target is held to what the encoder may reach, so that sent and target compare fairly:
      // 6000 under an encoder cap of 4000 counts as 4000. A cap of zero means no limit.
      target += run.encoderCapKbps > 0 ? std::min(s.target, static_cast<double>(run.encoderCapKbps)) : s.target;
      ++n;
    }
    // A window without stats lines is left out, not printed as zero, which also avoids dividing by
    // zero.
    if (n > 0) windows += " " + figure(kbps / n, 0) + "/" + figure(target / n, 0);
  }
  for (const auto& s : stats) {
    if (!inside(run, s.us)) continue;
    // The keyframe count is a running total, so the run's own share is the last value less the
    // first.
    if (first) keysFrom = s.keyframes;
    first = false;
    keysTo = s.keyframes;
    fps += s.fps;
    ++lines;
    width = s.width;
    height = s.height;
  }
  std::printf("  sent %dx%d at %.1f fps, keyframes %.2f/s; kbps sent/target in 5 s windows (cap %d, the encoder's %d):%s\n",
              width, height, lines ? fps / lines : 0.0,
              static_cast<double>(keysTo - keysFrom) / seconds(run.to - run.from), run.capKbps, run.encoderCapKbps,
              windows.c_str());
  std::printf("  helper CPU %.2f cores\n", run.cpuCores);
  if (run.liftedUs > 0) {
    // The tightest limit wins: caps of 8000 and 5000 with a lift to 6000 give 5000, so the goal is
    // 4000 kbps. An unset encoder cap is replaced by capKbps, which changes nothing in the
    // minimum.
    const int newTarget = std::min({run.capKbps, run.liftKbps, run.encoderCapKbps > 0 ? run.encoderCapKbps : run.capKbps});
    const double goal = 0.8 * newTarget;
    const auto reached = std::find_if(stats.begin(), stats.end(),
                                      [&](const StatsLine& s) { return s.us >= run.liftedUs && s.kbps >= goal; });
    std::printf("  lifted to %d kbps: 80 %% of %d kbps sent %s\n", run.liftKbps, newTarget,
                reached == stats.end() ? "never" : (figure(seconds(reached->us - run.liftedUs), 1) + " s after").c_str());
  }
}

void printLink(const Run& run) {
  if (run.link.empty()) return;
  // Stops at the lift, so that samples from after the rate change do not mix into figures printed
  // against the first rate.
  const std::int64_t end = run.liftedUs > 0 ? run.liftedUs : run.to;
  std::vector<double> queueMs;
  const HelperLink::Sample* first = nullptr;
  const HelperLink::Sample* last = nullptr;
  for (const auto& s : run.link) {
    if (s.us < run.from || s.us >= end) continue;
    if (!first) first = &s;
    last = &s;
    // Bits divided by kbps come out as milliseconds: 50,000 bytes waiting at 4000 kbps take 100 ms
    // to drain. The floor of 1 guards against a zero rate.
    queueMs.push_back(static_cast<double>(s.backlogBytes) * 8.0 / std::max(1, s.kbps));
  }
  // The sent and dropped counters are running totals, so two samples are needed for a difference
  // and a time span above zero.
  if (!first || first == last) return;
  const double kbps = static_cast<double>(last->sentBytes - first->sentBytes) * 8.0 / 1000.0 /
                      seconds(last->us - first->us);
  std::printf("  bottleneck %d kbps: %.0f kbps through it (%.0f %% used), queue p50 %.0f ms, p95 %.0f ms, "
              "%llu packets dropped\n",
              first->kbps, kbps, 100.0 * kbps / first->kbps, percentile(queueMs, 0.5), percentile(queueMs, 0.95),
              static_cast<unsigned long long>(last->dropped - first->dropped));
}

// Units sent by the helper from `a` to `b`: each stats line gives the rate over the tick before it.
double unitsSent(const std::vector<StatsLine>& stats, std::int64_t a, std::int64_t b) {
  double sent = 0;
  for (std::size_t i = 1; i < stats.size(); ++i) {
    // Only the part of the tick that lies between a and b counts. With lines at 1, 2 and 3 s, the
    // last two at 30 and 20 fps, the span from 1.5 to 2.5 s gives 15 + 10 = 25 units. The first
    // line has no earlier one to mark its tick, so its rate is unused.
    const auto from = std::max(a, stats[i - 1].us);
    const auto to = std::min(b, stats[i].us);
    if (to > from) sent += stats[i].fps * seconds(to - from);
  }
  return sent;
}

// The units the viewer could not show, over the time between its first and last status lines in
// the figures' time: the count of decoded pictures moves only at those lines, so the units sent
// and received are counted over that same span (a count over the whole figures' time against the
// pictures between two status lines misses a status interval's worth of pictures).
void printLoss(const Run& run, const std::vector<UnitLine>& units) {
  std::optional<Stamped> first;
  std::optional<Stamped> last;
  for (const auto& s : run.watchLines) {
    if (s.line.value("t", "") != "status" || !inside(run, s.us)) continue;
    if (!first) first = s;
    last = s;
  }
  // A single status line spans no time and would leave nothing to compare.
  if (!first || first->us == last->us) {
    std::printf("  no status lines from the watch: no unit count\n");
    return;
  }
  const auto frames = [](const Stamped& s) { return s.line["d"].value("frames", std::uint64_t{0}); };
  const double decoded = static_cast<double>(frames(*last) - frames(*first));
  std::uint64_t received = 0;
  std::uint64_t afterGap = 0;
  for (const auto& u : units) {
    if (u.us < first->us || u.us >= last->us) continue;
    ++received;
    afterGap += u.afterGap;
  }
  const double sent = unitsSent(statsLines(run), first->us, last->us);
  // With 300 sent and 294 decoded this prints 2.00 %. The sent count is an estimate from rates and
  // can fall slightly below the decoded count, so the share is held at zero or more.
  std::printf("  over %.1f s: about %.0f units sent, %llu received (%llu after a gap), %.0f pictures decoded: "
              "%.2f %% of the units sent undecodable at the viewer\n",
              seconds(last->us - first->us), sent, static_cast<unsigned long long>(received),
              static_cast<unsigned long long>(afterGap), decoded,
              sent > 0 ? std::max(0.0, 100.0 * (1.0 - decoded / sent)) : 0.0);
}

void printSync(const Run& run) {
  // The whole log is searched here, including marks from outside the figures' time.
  static const std::regex mark(
      R"(watch: sync mark mark=(\d+) audio_after_video_ms=(-?\d+) ring_ms=(\d+) at_ring_exit_ms=(-?\d+))");
  std::vector<double> after;
  std::vector<double> exit;
  for (auto it = std::sregex_iterator(run.watchLog.begin(), run.watchLog.end(), mark); it != std::sregex_iterator();
       ++it) {
    after.push_back(std::stod((*it)[2]));
    exit.push_back(std::stod((*it)[4]));
  }
  double worst = 0;
  // Sound that comes early is negative, so sizes are compared: of -40 and 25 the worst is 40.
  for (const auto e : exit) worst = std::max(worst, std::abs(e));
  std::printf("  sync marks %zu: sound after the picture at the ring's exit median %.0f ms, p95 %.0f ms, worst |%.0f| ms; "
              "at the ring's entry median %.0f ms\n",
              exit.size(), percentile(exit, 0.5), percentile(exit, 0.95), worst, percentile(after, 0.5));
  static const std::regex sound(R"(watch: game sound frames=(\d+) played=(\d+) dropped=(\d+)[^\n]*)");
  std::string last;
  for (auto it = std::sregex_iterator(run.watchLog.begin(), run.watchLog.end(), sound); it != std::sregex_iterator();
       ++it) {
    // Each match replaces the one before, so the log's final totals are what gets printed.
    last = it->str();
  }
  if (!last.empty()) std::printf("  last %s\n", last.c_str());
}

}  // namespace

Paints paintLog(const std::string& text) {
  Paints out;
  std::istringstream in(text);
  std::string what;
  std::uint32_t number = 0;
  long long us = 0;
  // Reads a word, a number and a time at once, and ends at the first entry that does not fit,
  // dropping the rest. Other words are passed over.
  while (in >> what >> number >> us) {
    // Cut to 16 bits to serve as the key printShown() looks up. emplace keeps the first time when
    // a number comes again.
    if (what == "paint") out.frames.emplace(number & 0xFFFFu, us);
    if (what == "flash") out.flashes.push_back(us);
  }
  return out;
}

void print(const Run& run) {
  const auto units = unitLines(run);
  // Flash runs take the flash figures and plain runs the shown ones; a sync run has neither, and
  // later gets the sync marks in place of the loss count.
  if (run.flashes) {
    printFlashes(run);
  } else if (!run.sync) {
    printShown(run);
    printLongFreezes(run, units);
  }
  printUnits(run, units);
  printSent(run);
  printLink(run);
  if (run.sync) {
    printSync(run);
  } else {
    printLoss(run, units);
  }
}

// Gives the first word of the file as text, or an empty string when it cannot be read.
std::string loadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one;
  in >> one;
  return one;
}

}  // namespace orvel::bench::game_report

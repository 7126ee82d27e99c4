/*
 * Polls the audio mixer and logs what changed. A tick of AudioWatchLoop awaits read, which
 * compares the new snapshot with the previous one for device changes and checks the program in
 * front. The tick then feeds the snapshot to AudioWatch, which finds programs that stopped
 * sounding, hands it to onMixer, and last feeds LevelTrail, which finds level moves. Both trackers
 * count calls rather than time, so their thresholds rest on one feed per tick. The reads are
 * coroutines that may outlive the loop object, so each holds a copy of alive_ and checks it after
 * a wait before touching members.
 */
#include "app/voice/audio_watch.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <set>
#include <unistd.h>

#include "app/log/logging.hpp"

namespace orvel::voice {

namespace {

const log::Logger& watchLog() {
  static const log::Logger log("audio.watch");
  return log;
}

// About -46 dB (20 × log10(0.005)). A session below this counts as quiet even while its state is
// active.
constexpr double kLoudPeak = 0.005;
constexpr int kQuietTicksToForget = 30;
// 10 dB is a factor of about 3.2 in peak. From 0.5 (-6.0 dB) to 0.1 (-20.0 dB) is a move of 14 dB
// and gets a line.
constexpr double kLevelMoveDb = 10;
constexpr int kListingEvery = 10;

std::string oneDecimal(double value) {
  // Spelled out because printf may write "nan" or "-nan" for such a value.
  if (std::isnan(value)) return "NaN";
  char text[64];
  std::snprintf(text, sizeof text, "%.1f", value);
  return text;
}

// 20 × log10(peak), -120 at or below 0.000001; not a number stays not a number.
double trailDb(double peak) {
  if (std::isnan(peak)) return peak;
  return peak <= 0.000001 ? -120.0 : 20.0 * std::log10(peak);
}

long percent(double scalar) { return std::lround(scalar * 100); }

std::string_view stateName(native::MixerSessionState state) {
  switch (state) {
    case native::MixerSessionState::active:
      return "active";
    case native::MixerSessionState::inactive:
      return "inactive";
    case native::MixerSessionState::expired:
      return "expired";
  }
  return "";
}

std::string who(const native::MixerSession& s, std::int64_t ownPid) {
  std::string name = s.processName;
  if (name.empty() && s.pid == 0) name = "system";
  name += "#" + std::to_string(s.pid);
  if (s.pid == ownPid) name += " (me)";
  return name;
}

std::string lowered(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// A program that plays on two endpoints gets two keys and is followed separately on each.
std::string keyOf(const native::MixerEndpoint& e, const native::MixerSession& s) {
  return e.id + "/" + std::to_string(s.pid);
}

// The process id after the key's last "/", 0 when unreadable.
std::pair<std::string, std::int64_t> splitKey(const std::string& key) {
  // Searches from the end because an endpoint id may hold slashes itself: "a/b/42" gives "a/b" and
  // 42. "a/4x" gives process id 0, since stoll reads just one of the two characters.
  const auto slash = key.rfind('/');
  if (slash == std::string::npos) return {key, 0};
  std::int64_t pid = 0;
  try {
    std::size_t used = 0;
    pid = std::stoll(key.substr(slash + 1), &used);
    if (used != key.size() - slash - 1) pid = 0;
  } catch (const std::exception&) {
    pid = 0;
  }
  return {key.substr(0, slash), pid};
}

std::string defaultName(const MixerSnapshot& snapshot, bool communications) {
  for (const auto& e : snapshot)
    if (communications ? e.communicationsDefault : e.consoleDefault) return e.name;
  return "none";
}

const native::MixerEndpoint* endpointById(const MixerSnapshot& snapshot, const std::string& id) {
  for (const auto& e : snapshot)
    if (e.id == id) return &e;
  return nullptr;
}

}  // namespace

std::string peakDb(double level) {
  if (std::isnan(level)) return "NaN";
  if (level > 0.000001) return oneDecimal(20.0 * std::log10(level));
  return "-120.0";
}

std::vector<std::string> describeMixer(const MixerSnapshot& snapshot, std::int64_t ownPid) {
  std::vector<std::string> lines;
  for (const auto& e : snapshot) {
    std::vector<std::string> flags;
    if (e.consoleDefault) flags.push_back("console-default");
    if (e.communicationsDefault) flags.push_back("comm-default");
    std::string line = e.name + " [";
    for (std::size_t i = 0; i < flags.size(); ++i) line += (i ? " " : "") + flags[i];
    line += "]";
    if (!e.format.empty()) line += " " + e.format;
    line += " master " + std::to_string(percent(e.masterVolume)) + "% mix " + peakDb(e.mixPeak) + " dB: ";
    if (e.sessions.empty()) line += "no sessions";
    for (std::size_t i = 0; i < e.sessions.size(); ++i) {
      const auto& s = e.sessions[i];
      if (i) line += "; ";
      line += who(s, ownPid) + " " + std::string(stateName(s.state)) + " " + peakDb(s.peak) + " dB vol " +
              std::to_string(percent(s.volume)) + "%";
      if (s.muted) line += " muted";
    }
    lines.push_back(std::move(line));
  }
  return lines;
}

std::vector<std::string> describeDeviceChanges(const MixerSnapshot& before, const MixerSnapshot& after) {
  std::vector<std::string> lines;
  for (const auto& e : after) {
    // Endpoints are matched by id, so a changed name alone does not make one new. One that was not
    // there before has no old format and is left to the "appeared" loop below.
    const auto* old = endpointById(before, e.id);
    if (old && old->format != e.format)
      lines.push_back("device change: " + e.name + " format " + old->format + " -> " + e.format);
  }
  // The playback default comes first, then the communications default. A snapshot without such a
  // default reads as "none".
  for (const bool communications : {false, true}) {
    const std::string was = defaultName(before, communications);
    const std::string now = defaultName(after, communications);
    if (was != now)
      lines.push_back(std::string("device change: default ") +
                      (communications ? "communications" : "playback") + " device " + was + " -> " + now);
  }
  for (const auto& e : after)
    if (!endpointById(before, e.id)) lines.push_back("device change: " + e.name + " appeared");
  for (const auto& e : before)
    if (!endpointById(after, e.id)) lines.push_back("device change: " + e.name + " gone");
  return lines;
}

std::string AudioWatchEvent::text() const {
  using std::chrono::duration_cast;
  using std::chrono::seconds;
  // The casts cut off part seconds: 2999 ms reads as 2 s.
  return process + "#" + std::to_string(pid) + " on " + endpoint + " went quiet after playing " +
         std::to_string(duration_cast<seconds>(played).count()) + " s, silent " +
         std::to_string(duration_cast<seconds>(silent).count()) + " s";
}

// --- programs that go quiet ------------------------------------------------------------------

void AudioWatch::loud(Tracked& t, platform::Millis now) {
  // One loud tick ends the quiet run, but it takes three in a row to mark the program as playing
  // and to arm another report. A short blip after a report therefore does not lead to a second
  // one.
  t.quietTicks = 0;
  t.quietSince.reset();
  if (t.loudTicks == 0) t.loudSince = now;
  ++t.loudTicks;
  t.lastLoud = now;
  if (t.loudTicks >= 3) {
    t.playing = true;
    t.reported = false;
  }
}

void AudioWatch::quiet(Tracked& t, const std::string& process, std::int64_t pid,
                       platform::Millis now, std::vector<AudioWatchEvent>& events) {
  // The report comes at the third quiet tick in a row. Loud at 0, 1 and 2 s, then quiet at 3, 4
  // and 5 s, gives played 2 s and silent 2 s, because each span runs from the first to the last
  // tick of its run.
  t.loudTicks = 0;
  ++t.quietTicks;
  if (!t.quietSince) t.quietSince = now;
  if (t.playing && !t.reported && t.quietTicks >= 3) {
    t.reported = true;
    events.push_back(AudioWatchEvent{process, pid, t.endpoint, t.lastLoud.value_or(now) - t.loudSince.value_or(now),
                                     now - *t.quietSince});
  }
}

// Works in two passes: sessions in the snapshot are counted loud or quiet, then tracked keys
// missing from it are counted quiet. A program that exits is thus reported like one that falls
// silent.
std::vector<AudioWatchEvent> AudioWatch::feed(const MixerSnapshot& snapshot, platform::Millis now) {
  std::vector<AudioWatchEvent> events;
  std::set<std::string> seen;
  for (const auto& e : snapshot) {
    for (const auto& s : e.sessions) {
      // The system sounds and this app's own programs never count.
      if (s.pid == 0 || s.pid == ownPid_ || lowered(s.processName).starts_with("orvel")) continue;
      const std::string key = keyOf(e, s);
      seen.insert(key);
      Tracked& t = tracked_[key];
      t.endpoint = e.name;
      // An empty name does not replace a known one, because a session that has vanished is
      // reported under the name kept here.
      if (!s.processName.empty()) t.process = s.processName;
      // A peak that is not a number fails this comparison and counts as quiet.
      if (s.state == native::MixerSessionState::active && s.peak >= kLoudPeak) {
        loud(t, now);
      } else {
        quiet(t, s.processName, s.pid, now, events);
      }
    }
  }
  for (auto it = tracked_.begin(); it != tracked_.end();) {
    if (seen.contains(it->first)) {
      ++it;
      continue;
    }
    Tracked& t = it->second;
    // A program that never reached three loud ticks in a row has nothing to report, so its entry
    // goes as soon as its session is missing.
    if (!t.playing) {
      it = tracked_.erase(it);
      continue;
    }
    quiet(t, t.process, splitKey(it->first).second, now, events);
    // Dropped once the quiet run passes 30 ticks, so that tracked_ does not keep programs that
    // ended long ago.
    if (t.reported && t.quietTicks > kQuietTicksToForget) {
      it = tracked_.erase(it);
    } else {
      ++it;
    }
  }
  return events;
}

// --- level changes ---------------------------------------------------------------------------

void LevelTrail::remember(const std::string& key, double db) {
  for (auto& [k, level] : levels_) {
    if (k == key) {
      level = db;
      return;
    }
  }
  levels_.emplace_back(key, db);
}

// Every tenth call lists the levels and stores them through remember; the calls between compare
// against the stored ones. The first nine calls return nothing, as levels_ is still empty.
std::vector<std::string> LevelTrail::feed(const MixerSnapshot& snapshot) {
  ++ticks_;
  struct Current {
    const native::MixerEndpoint* endpoint;
    const native::MixerSession* session;
  };
  // The pointers lead into snapshot and are not kept beyond this call.
  std::map<std::string, Current> current;
  const auto counts = [this](const native::MixerSession& s) {
    // This app's own sessions count even when silent, so their level is listed beside the others.
    return (s.state == native::MixerSessionState::active && s.peak >= kLoudPeak) || s.pid == ownPid_;
  };
  for (const auto& e : snapshot)
    for (const auto& s : e.sessions)
      if (counts(s)) current[keyOf(e, s)] = Current{&e, &s};

  std::vector<std::string> lines;
  if (ticks_ % kListingEvery != 0) {
    for (auto& [key, old] : levels_) {
      const auto found = current.find(key);
      // A remembered program that no longer counts is taken as -120 dB, so one that falls silent
      // from -20 dB shows a move of 100 dB.
      const double now = found != current.end() ? trailDb(found->second.session->peak) : -120.0;
      const double move = now - old;
      // A difference that is not a number fails both comparisons, so it is written as a change.
      if (move == 0 || std::abs(move) < kLevelMoveDb) continue;
      native::MixerEndpoint endpoint;
      native::MixerSession session;
      if (found != current.end()) {
        endpoint = *found->second.endpoint;
        session = *found->second.session;
      } else {
        // Last seen: the endpoint and session as they stand, or placeholders.
        const auto [endpointId, pid] = splitKey(key);
        if (const auto* e = endpointById(snapshot, endpointId)) {
          endpoint = *e;
        } else {
          endpoint = native::MixerEndpoint{.id = endpointId, .name = endpointId, .masterVolume = 1};
        }
        const auto s = std::find_if(endpoint.sessions.begin(), endpoint.sessions.end(),
                                    [pid](const native::MixerSession& x) { return x.pid == pid; });
        if (s != endpoint.sessions.end()) {
          session = *s;
        } else {
          // The names come from earlier listings, since the mixer no longer has this session to
          // ask.
          const auto name = names_.find(key);
          session = native::MixerSession{.pid = pid,
                                         .processName = name != names_.end() ? name->second : "",
                                         .state = native::MixerSessionState::expired,
                                         .peak = 0,
                                         .volume = 1};
        }
      }
      lines.push_back("level " + who(session, ownPid_) + " on " + endpoint.name + ": " + oneDecimal(old) +
                      " -> " + oneDecimal(now) + " dB");
      // The logged level becomes the new base, so a steady level is not logged again. Smaller
      // moves leave the base alone and add up: -20, -25, -31 between two listings gives one line,
      // at -31.
      old = now;
    }
    return lines;
  }

  for (const auto& e : snapshot) {
    std::string listed;
    for (const auto& s : e.sessions) {
      if (!counts(s)) continue;
      if (!listed.empty()) listed += "; ";
      listed += who(s, ownPid_) + " " + peakDb(s.peak) + " dB";
      const std::string key = keyOf(e, s);
      // The listing also moves the base, so the next calls compare with what was just listed.
      remember(key, trailDb(s.peak));
      if (!s.processName.empty()) names_[key] = s.processName;
    }
    if (!listed.empty()) lines.push_back("levels " + e.name + " mix " + peakDb(e.mixPeak) + " dB: " + listed);
  }
  return lines;
}

// --- the loop --------------------------------------------------------------------------------

AudioWatchLoop::AudioWatchLoop(std::int64_t ownPid, MixerReader reader, platform::Clock& clock,
                               QObject* parent)
    : QObject(parent),
      ownPid_(ownPid),
      reader_(std::move(reader)),
      clock_(clock),
      watch_(ownPid),
      trail_(ownPid) {}

// Coroutines still waiting hold the flag through their own shared pointer, so they can read it
// after this object is gone.
AudioWatchLoop::~AudioWatchLoop() { *alive_ = false; }

void AudioWatchLoop::start() {
  if (running_) return;
  running_ = true;
  // Forgets the snapshot of an earlier run, so that devices changed between two runs are not
  // logged as changes now.
  havePrevious_ = false;
  timer_ = clock_.startRepeating(kTick, [this] { tick(false); });
  tick(true);
}

void AudioWatchLoop::stop() {
  if (!running_) return;
  // Cleared before the last read, so an ordinary tick still waiting for its snapshot drops it,
  // while a waiting baseline is still logged. stop does not wait for the last read to finish.
  running_ = false;
  timer_.cancel();
  stopRead();
}

QCoro::Task<> AudioWatchLoop::stopRead() {
  const auto alive = alive_;
  auto snapshot = co_await read();
  if (*alive && snapshot) logMixer("last", *snapshot);
}

QCoro::Task<> AudioWatchLoop::tick(bool baseline) {
  // When a read takes longer than a tick, later ticks are skipped rather than piled up. Neither
  // tracker counts a skipped tick.
  if (reading_) co_return;
  const auto alive = alive_;
  auto snapshot = co_await read();
  if (!*alive || !snapshot || (!running_ && !baseline)) co_return;
  const auto events = watch_.feed(*snapshot, clock_.now());
  if (onMixer) onMixer(*snapshot);
  // The callback is outside code and may have destroyed this object.
  if (!*alive) co_return;
  if (baseline) logMixer("baseline", *snapshot);
  for (const auto& event : events) {
    watchLog().warning(event.text());
    logMixer("quiet", *snapshot);
  }
  for (auto& line : trail_.feed(*snapshot)) watchLog().info(std::move(line));
}

QCoro::Task<std::optional<MixerSnapshot>> AudioWatchLoop::read() {
  const auto alive = alive_;
  reading_ = true;
  try {
    auto snapshot = co_await reader_.snapshot();
    if (!*alive) co_return std::nullopt;
    if (havePrevious_)
      for (auto& line : describeDeviceChanges(previous_, snapshot)) watchLog().info(std::move(line));
    previous_ = snapshot;
    havePrevious_ = true;
    // reading_ stays set during this wait, so a slow foreground read holds back ticks as well.
    co_await readForeground();
    if (!*alive) co_return std::nullopt;
    reading_ = false;
    co_return snapshot;
  } catch (const std::exception& error) {
    if (!*alive) co_return std::nullopt;
    const std::string text = "mixer not read: " + log::errorTypeName(error);
    // The first failure is logged at info and later ones at fine, since the flag stays set for the
    // life of this object.
    if (failureLogged_) {
      watchLog().fine(text);
    } else {
      watchLog().info(text);
    }
    failureLogged_ = true;
  }
  reading_ = false;
  co_return std::nullopt;
}

QCoro::Task<> AudioWatchLoop::readForeground() {
  if (!reader_.foreground) co_return;
  const auto alive = alive_;
  try {
    std::string name = co_await reader_.foreground();
    // foreground_ starts out empty, so an empty name on the first read gives no line, while one
    // that follows a known name is logged as unreadable.
    if (!*alive || name == foreground_) co_return;
    foreground_ = name;
    watchLog().info("foreground: " + (name.empty() ? std::string("(unreadable)") : name));
  } catch (const std::exception&) {
    // A program in front that cannot be named is no news.
  }
}

void AudioWatchLoop::logMixer(const std::string& label, const MixerSnapshot& snapshot) const {
  watchLog().info("mixer (" + label + "):");
  for (const auto& line : describeMixer(snapshot, ownPid_)) watchLog().info("  " + line);
}

std::shared_ptr<AudioWatchLoop> audioWatchOver(std::shared_ptr<native::DefaultDevices> devices,
                                               platform::Clock& clock) {
  // Both functions share ownership of devices, which keeps it alive while the loop holds them. The
  // clock is kept by reference and must outlive the loop.
  MixerReader reader{
      .snapshot = [devices] { return devices->mixerSnapshot(); },
      .foreground = [devices] { return devices->foregroundProcess(); },
  };
  return std::make_shared<AudioWatchLoop>(static_cast<std::int64_t>(::getpid()), std::move(reader), clock);
}

}  // namespace orvel::voice

/*
 * Works out how much louder or softer to play each friend from the received audio statistics.
 * FriendLevels::sample turns two successive energy and duration totals into a level, takes our own
 * playback volume back out of it, and feeds the track's Leveller, which gates speech and moves a
 * gain slowly towards the target. Trackers belong to a track key, while gains_ and peaks_ belong
 * to the user, so a friend who returns on a new track keeps both. The volume last played must be
 * reported through sample or played, because the next reading is corrected by it.
 */
#include "app/voice/leveller.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace orvel::voice {

namespace {

constexpr double kSilentDb = -120;
constexpr double kLowestLevelDb = -90;
constexpr double kStatsOffsetDb = 8;
constexpr double kGateAboveFloorDb = 9;
constexpr double kLowestThresholdDb = -45;
constexpr double kGateCloseMarginDb = 3;
constexpr double kFloorRiseDbPerSecond = 2;
constexpr double kSteadySpanDb = 1.5;
constexpr std::int64_t kSteadyWindowUs = 200000;
constexpr std::int64_t kSpeechBeforeLearningUs = 100000;
constexpr std::int64_t kMatureUs = 500000;
constexpr double kSmoothingUs = 400000;
constexpr std::int64_t kFastLearningUs = 4000000;
constexpr double kFastRateDb = 8;
constexpr double kSlowRateDb = 2;
constexpr double kPauseFloorDb = -54;
constexpr double kPeakCeilingDb = -1;
constexpr double kPeakDecayDbPerSecond = 0.5;
constexpr double kFullScaleDb = -0.5;
constexpr double kClippedHeadroomDb = 6;
constexpr double kLongGapSeconds = 0.5;
constexpr double kSameVolumeDb = 0.1;
constexpr double kSmallChangeDb = 1;
constexpr int kSkipAfterChange = 2;

double db20(double amplitude) {
  return amplitude > 0 ? 20.0 * std::log10(amplitude) : -std::numeric_limits<double>::infinity();
}

std::int64_t microseconds(double seconds) { return std::llround(seconds * 1000000.0); }

}  // namespace

double dbToGain(double db) { return std::pow(10.0, db / 20.0); }

std::optional<double> levelFromStats(double powerDb, double volume) {
  if (volume <= 0 || !std::isfinite(powerDb)) return std::nullopt;
  return powerDb - 20.0 * std::log10(volume) - kStatsOffsetDb;
}

// A reading below full scale simply loses the playback volume. At full scale the true peak may
// have been higher, so up to 6 dB is assumed, but not beyond 0 dB: level -0.2 at volume 2 gives
// -6.22 by subtraction and -0.02 by the second term, and the larger one, -0.02, is returned. The
// volume must be above zero.
double peakBeforeVolume(double levelDb, double volume) {
  const double v = 20.0 * std::log10(volume);
  const double d = levelDb - v;
  if (levelDb < kFullScaleDb) return d;
  return std::max(d, std::min(kClippedHeadroomDb - v, 0.0));
}

// --- one track -------------------------------------------------------------------------------

double Leveller::clampGain(double g) {
  if (!std::isfinite(g)) return 0;
  return std::clamp(g, -kMaxGainDb, kMaxGainDb);
}

// With 250 ms readings of steady speech the first is marked unlearnable, since no speech ran
// before it. The second falls due 500 ms later, when the fourth arrives, and is learned only if
// the gate is still open then.
void Leveller::feed(std::int64_t durationUs, double levelDb) {
  if (!std::isfinite(levelDb) || durationUs <= 0) return;
  const double x = std::max(levelDb, kLowestLevelDb);
  speaking_ = detect(durationUs, x);
  // The start of an utterance is never learned.
  const bool mayLearn = speaking_ && speechRun_ >= kSpeechBeforeLearningUs;
  speechRun_ = speaking_ ? speechRun_ + durationUs : 0;
  clock_ += durationUs;
  pending_.push_back(Pending{mayLearn ? std::optional<double>(x) : std::nullopt, durationUs, clock_ + kMatureUs});
  // A reading counts only if speech still goes on half a second later: ends are never learned.
  while (!pending_.empty() && pending_.front().due <= clock_) {
    const Pending p = pending_.front();
    pending_.pop_front();
    if (speaking_ && p.level) learn(p.duration, *p.level);
  }
}

// Gain, smoothed level and learned time survive a pause; only the speech detection starts over.
// The floor drops to -54 dB at most, which puts the gate at its lowest threshold of -45 dB, and
// readings that fall due during the pause are discarded unlearned.
void Leveller::pause(std::int64_t durationUs) {
  if (durationUs <= 0) return;
  speaking_ = false;
  speechRun_ = 0;
  readings_.clear();
  floor_ = std::min(floor_, kPauseFloorDb);
  clock_ += durationUs;
  while (!pending_.empty() && pending_.front().due <= clock_) pending_.pop_front();
}

// The floor follows a quieter reading at once but rises by only 2 dB per second, so speech cannot
// lift it quickly. It starts at 0, so a first reading of -40 becomes the floor itself and does not
// open the gate.
bool Leveller::detect(std::int64_t duration, double x) {
  if (x < floor_) {
    floor_ = x;
  } else {
    floor_ = std::min(floor_ + kFloorRiseDbPerSecond * static_cast<double>(duration) / 1000000.0, x);
  }
  // A steady sound such as a fan is noise.
  if (steady(x)) floor_ = std::max(floor_, x);
  readings_.push_back(Reading{x, duration});
  const double threshold = std::max(floor_ + kGateAboveFloorDb, kLowestThresholdDb);
  // The gate closes 3 dB lower than it opens, so it does not flutter: a floor of -50 opens it
  // above -41 and closes it at -44 or below.
  speaking_ = speaking_ ? x > threshold - kGateCloseMarginDb : x > threshold;
  return speaking_;
}

bool Leveller::steady(double x) {
  std::int64_t covered = 0;
  for (const auto& r : readings_) covered += r.duration;
  // Old readings go only while the rest still covers 200 ms, and two are kept in any case. The new
  // level x is not in the list yet and is compared separately.
  while (readings_.size() >= 3 && covered - readings_.front().duration >= kSteadyWindowUs) {
    covered -= readings_.front().duration;
    readings_.pop_front();
  }
  if (covered < kSteadyWindowUs || readings_.size() < 2) return false;
  double high = x;
  double low = x;
  for (const auto& r : readings_) {
    high = std::max(high, r.level);
    low = std::min(low, r.level);
  }
  return high - low <= kSteadySpanDb;
}

void Leveller::learn(std::int64_t duration, double x) {
  // The weight grows with the reading's length: 250 ms moves the smoothed level about 46% of the
  // way. The gain then steps at most 2 dB for such a reading during the first four seconds of
  // learned speech, and 0.5 dB afterwards.
  const double alpha = 1.0 - std::exp(-static_cast<double>(duration) / kSmoothingUs);
  smoothed_ = smoothed_ ? *smoothed_ + alpha * (x - *smoothed_) : x;
  const double target = std::clamp(kTargetDb - *smoothed_, -kMaxGainDb, kMaxGainDb);
  const double rate = learned_ < kFastLearningUs ? kFastRateDb : kSlowRateDb;
  learned_ += duration;
  const double step = rate * static_cast<double>(duration) / 1000000.0;
  gain_ += std::clamp(target - gain_, -step, step);
}

// --- every friend ----------------------------------------------------------------------------

FriendLevels::TrackLevels& FriendLevels::track(const std::string& key, std::int64_t user) {
  auto it = tracks_.find(key);
  if (it != tracks_.end() && it->second.user == user) return it->second;
  // A friend back on a new track starts from the gain learned so far.
  TrackLevels fresh{.user = user, .leveller = Leveller(gainOf(user))};
  return tracks_.insert_or_assign(key, std::move(fresh)).first->second;
}

std::optional<double> FriendLevels::sample(const std::string& key, std::int64_t user,
                                           std::optional<double> audioLevel,
                                           const std::function<double()>& volumeNow, double totalDuration,
                                           double totalEnergy) {
  TrackLevels& t = track(key, user);
  const auto e0 = t.lastEnergy;
  const auto d0 = t.lastDuration;
  const auto v0 = t.lastPlayed;
  // The totals are stored even when this sample is skipped, so the next difference covers one step
  // only.
  t.lastEnergy = totalEnergy;
  t.lastDuration = totalDuration;

  bool skipped = false;
  if (t.skip > 0) {
    skipped = true;
    --t.skip;
  }
  // Over a long gap the difference would average speech and silence together, so it counts as a
  // pause instead of a reading.
  if (d0 && totalDuration - *d0 > kLongGapSeconds) {
    t.leveller.pause(microseconds(totalDuration - *d0));
  } else if (!skipped && e0 && d0 && v0 && *v0 > 0) {
    const double dD = totalDuration - *d0;
    const double dE = totalEnergy - *e0;
    // Totals that stand still or run backwards give no reading. Otherwise energy 0.0025 over 0.25
    // s is a power of 0.01, or -20 dB.
    if (dD > 0 && dE >= 0) {
      const double power = dE > 0 ? 10.0 * std::log10(dE / dD) : kSilentDb;
      const double level = audioLevel && *audioLevel > 0 ? 20.0 * std::log10(*audioLevel) : kSilentDb;
      notePeak(user, peakBeforeVolume(std::max(power, level), *v0), dD);
      if (const auto friendLevel = levelFromStats(power, *v0))
        t.leveller.feed(microseconds(dD), *friendLevel);
      gains_[user] = t.leveller.gain();
    }
  }

  // Asked only now, so that a volume computed from the learned gain sees this step's value.
  const double v = volumeNow();
  const auto apart = [](double a, double b) { return std::abs(db20(a) - db20(b)); };
  // lastPlayed stays as it was here, so tiny drifts add up until they reach 0.1 dB and are set.
  // From 1.0, a volume of 1.05 (0.42 dB) is set without skipping, while 1.2 (1.58 dB) also skips
  // the next two samples.
  if (v0 && (v == *v0 || (v > 0 && *v0 > 0 && apart(v, *v0) < kSameVolumeDb))) return std::nullopt;
  t.lastPlayed = v;
  if (v0 && v > 0 && *v0 > 0 && apart(v, *v0) < kSmallChangeDb) return v;
  // A larger change shows in the next statistics only after a while.
  t.skip = kSkipAfterChange;
  return v;
}

void FriendLevels::played(const std::string& key, std::int64_t user, bool fresh, double volume) {
  TrackLevels& t = track(key, user);
  if (fresh) {
    t.lastEnergy.reset();
    t.lastDuration.reset();
  }
  if (!t.lastPlayed || *t.lastPlayed != volume) t.skip = kSkipAfterChange;
  t.lastPlayed = volume;
}

void FriendLevels::keep(const std::set<std::string>& keys) {
  std::erase_if(tracks_, [&](const auto& entry) { return !keys.contains(entry.first); });
}

// Dropping the totals makes the next sample a mere starting point, so the paused time is not
// measured.
void FriendLevels::pause(const std::string& key, std::int64_t durationUs) {
  auto it = tracks_.find(key);
  if (it == tracks_.end()) return;
  it->second.lastEnergy.reset();
  it->second.lastDuration.reset();
  it->second.leveller.pause(durationUs);
}

void FriendLevels::seed(const std::map<std::int64_t, settings::LevelMemory>& memory) {
  for (const auto& [user, level] : memory) {
    // What this transport learned itself wins.
    if (gains_.contains(user)) continue;
    gains_[user] = Leveller::clampGain(level.gainDb);
    if (level.peakDbfs && std::isfinite(*level.peakDbfs)) peaks_[user] = *level.peakDbfs;
  }
}

std::map<std::int64_t, settings::LevelMemory> FriendLevels::memory() const {
  std::map<std::int64_t, settings::LevelMemory> out;
  for (const auto& [user, gain] : gains_) out[user] = settings::LevelMemory{gain, peakOf(user)};
  return out;
}

double FriendLevels::gainOf(std::int64_t user) const {
  const auto it = gains_.find(user);
  return it == gains_.end() ? 0.0 : it->second;
}

std::optional<double> FriendLevels::peakOf(std::int64_t user) const {
  const auto it = peaks_.find(user);
  if (it == peaks_.end() || !std::isfinite(it->second)) return std::nullopt;
  return it->second;
}

// The hold falls by 0.5 dB per second of audio: a hold of -10 and a new peak of -20 after 250 ms
// leave -10.125.
void FriendLevels::notePeak(std::int64_t user, double peakDb, double seconds) {
  if (!std::isfinite(peakDb) || peakDb <= kSilentDb) return;
  const auto it = peaks_.find(user);
  const double hold = it == peaks_.end() ? -std::numeric_limits<double>::infinity() : it->second;
  peaks_[user] = std::max(peakDb, hold - kPeakDecayDbPerSecond * seconds);
}

// The largest gain that keeps the held peak at -1 dB: a peak of -10 at volume 2 leaves 2.98 dB.
std::optional<double> FriendLevels::capOf(std::int64_t user, double volume) const {
  const auto peak = peakOf(user);
  if (!peak || volume <= 0) return std::nullopt;
  return kPeakCeilingDb - *peak - 20.0 * std::log10(volume);
}

double FriendLevels::appliedGainOf(std::int64_t user, double volume) const {
  const double g = gainOf(user);
  const auto cap = capOf(user, volume);
  if (!cap || g <= *cap) return g;
  return std::max(*cap, -Leveller::kMaxGainDb);
}

double FriendLevels::cappedGain(std::int64_t user, double reported, double volume) const {
  const auto cap = capOf(user, volume);
  // Without a known peak a sender's own gain may only soften.
  if (!cap) return std::min(reported, 0.0);
  if (reported <= *cap) return reported;
  return std::max(*cap, -Leveller::kMaxGainDb);
}

}  // namespace orvel::voice

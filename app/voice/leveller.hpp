#pragma once

// Friends' voices brought to a common loudness on the listener's side. Per remote microphone
// track a `Leveller` watches the received level, decides when the friend speaks and slowly learns
// a gain that brings that speech to -18 dB within ±15 dB; per friend `FriendLevels` keeps the
// learned gain and a peak hold, so that the gain never pushes the friend's peaks above -1 dBFS.
// Plain arithmetic on the event loop; times inside the leveller are whole microseconds.

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>

// moc trips over the wire-record templates; it needs none of them.
#ifndef Q_MOC_RUN
#include "app/settings/settings_values.hpp"
#endif

namespace orvel::voice {

// 10^(dB/20).
double dbToGain(double db);
// The friend's level before our playback volume: P − 20·log10(V) − 8 dB; none when V ≤ 0 or P is
// not finite.
std::optional<double> levelFromStats(double powerDb, double volume);
// A received peak taken back before the playback volume; a full-scale peak may have been clipped.
double peakBeforeVolume(double levelDb, double volume);

class Leveller {
 public:
  static constexpr double kTargetDb = -18;
  static constexpr double kMaxGainDb = settings::LevelMemory::kMaxGainDb;

  explicit Leveller(double startGainDb = 0) : gain_(clampGain(startGainDb)) {}

  void feed(std::int64_t durationUs, double levelDb);
  void pause(std::int64_t durationUs);

  double gain() const { return gain_; }
  bool speaking() const { return speaking_; }
  double floor() const { return floor_; }
  std::int64_t learned() const { return learned_; }

  static double clampGain(double g);

 private:
  struct Reading {
    double level;
    std::int64_t duration;
  };
  struct Pending {
    std::optional<double> level;  // none: may not be learned
    std::int64_t duration;
    std::int64_t due;
  };

  bool detect(std::int64_t duration, double x);
  bool steady(double x);
  void learn(std::int64_t duration, double x);

  double gain_;
  double floor_ = 0;
  bool speaking_ = false;
  std::deque<Reading> readings_;
  std::optional<double> smoothed_;
  std::int64_t speechRun_ = 0;
  std::int64_t learned_ = 0;
  std::int64_t clock_ = 0;
  std::deque<Pending> pending_;
};

class FriendLevels {
 public:
  // One 250 ms step of one track: D and E are the track's total samples duration (s) and total
  // audio energy, A its audio level; the result is a volume to set on the track, or none.
  std::optional<double> sample(const std::string& key, std::int64_t user, std::optional<double> audioLevel,
                               const std::function<double()>& volumeNow, double totalDuration,
                               double totalEnergy);
  // The transport applied `volume` outside a sample; `fresh`: the track was just subscribed.
  void played(const std::string& key, std::int64_t user, bool fresh, double volume);
  // Forgets the trackers of every other key.
  void keep(const std::set<std::string>& keys);
  // Takes remembered levels for friends not learned yet.
  void seed(const std::map<std::int64_t, settings::LevelMemory>& memory);
  std::map<std::int64_t, settings::LevelMemory> memory() const;
  // The tracker of a friend not sampled this tick: its leveller pauses.
  void pause(const std::string& key, std::int64_t durationUs);

  double gainOf(std::int64_t user) const;
  std::optional<double> peakOf(std::int64_t user) const;
  double appliedGainOf(std::int64_t user, double volume) const;
  double cappedGain(std::int64_t user, double reported, double volume) const;

  bool tracks(const std::string& key) const { return tracks_.contains(key); }

 private:
  struct TrackLevels {
    std::int64_t user = 0;
    Leveller leveller;
    std::optional<double> lastEnergy;
    std::optional<double> lastDuration;
    std::optional<double> lastPlayed;
    int skip = 0;
  };

  TrackLevels& track(const std::string& key, std::int64_t user);
  void notePeak(std::int64_t user, double peakDb, double seconds);
  std::optional<double> capOf(std::int64_t user, double volume) const;

  std::map<std::string, TrackLevels> tracks_;
  std::map<std::int64_t, double> gains_;
  std::map<std::int64_t, double> peaks_;
};

}  // namespace orvel::voice

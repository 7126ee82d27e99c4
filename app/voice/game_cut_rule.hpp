#pragma once

// Whether the system silences a game's sound during a call: the game's own session still meters
// sound while next to nothing of it reaches the playback device's mix. Two signatures:
// "S1", the game plays loudly at full volume with the master near full, yet the mix stays 10 dB
// below it for 5 s; "S2", the game meters sound, the mix is nearly silent and 10 dB below what
// the game and the master volume predict while this app's own output is active but silent, five
// times within a minute. One rule per call; a process is reported at most once.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/native/health_io.hpp"
#include "app/platform/clock.hpp"

namespace orvel::voice {

struct CutSample {
  double masterDb = 0;
  double mixDb = 0;
  double sessionDb = 0;
  friend bool operator==(const CutSample&, const CutSample&) = default;
};

struct GameCut {
  std::string process;  // the session's process name, or "pid " + id without one
  double sessionDb = 0;
  double mixDb = 0;
  std::string signature;  // "S1" or "S2"
  // S1: the reading that completed the hold; S2: the collected samples; empty in the callback.
  std::vector<CutSample> samples;
  double masterDb = 0;  // 0 for an S1 cut
  friend bool operator==(const GameCut&, const GameCut&) = default;
};

class GameCutRule {
 public:
  static constexpr platform::Millis kHold{5000};
  static constexpr double kLoudDb = -55;
  static constexpr double kCutDepthDb = 10;
  static constexpr double kFullVolume = 0.9;

  // `onFirstSample` hears a process's first S2 evidence, once per process.
  GameCutRule(std::function<void(const GameCut&)> onFirstSample, std::int64_t ownPid)
      : onFirstSample_(std::move(onFirstSample)), ownPid_(ownPid) {}

  // At most one cut per reading. `speakerMuted` is none when the speaker was not read.
  std::optional<GameCut> feed(const std::vector<native::MixerEndpoint>& snapshot,
                              const std::optional<std::string>& speakerId, platform::Millis now,
                              std::optional<bool> speakerMuted);

 private:
  struct Track {
    platform::Millis since{};
    double volume = 0;
  };
  struct Sample {
    platform::Millis at{};
    CutSample levels;
  };

  std::function<void(const GameCut&)> onFirstSample_;
  std::int64_t ownPid_;
  std::map<std::int64_t, Track> tracks_;
  std::map<std::int64_t, std::vector<Sample>> samples_;
  std::set<std::int64_t> logged_;
  std::set<std::int64_t> reported_;
};

}  // namespace orvel::voice

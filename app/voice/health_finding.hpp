#pragma once

// The audio problems a call can show, with the sentence, fix and undo of each, and the one line
// of the health line view. Device findings come from the rules (health_rules.hpp); conflicts are
// raised by the health watch itself.

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <string_view>

namespace orvel::voice {

enum class HealthFinding {
  micMuted,
  micVolumeZero,
  micBlocked,
  micNoAudio,
  micSilent,
  speakerMuted,
  speakerVolumeZero,
  handsFree,
  duck,
  gameCut,
};

// The member name, as logs, notes and report keys write it: "micMuted".
std::string_view findingName(HealthFinding finding);

// True for the three findings the watch raises itself beside the device readings.
bool isConflict(HealthFinding finding);

// The fix button's label, or none for findings without one.
std::optional<std::string> fixLabel(HealthFinding finding);

// Whether a fix of the finding records a change that can be undone.
bool fixCanBeUndone(HealthFinding finding);

// What a finding's sentence names: the microphone, the speaker, the system switch that blocks the
// microphone, the game whose sound was cut. Empty names take the plain words.
struct FindingSubjects {
  std::string mic;      // "your microphone" when empty
  std::string speaker;  // "your speaker" when empty
  std::string toggle;   // "Microphone access" when empty
  std::string game;
};

// The finding's sentence (the first form of a game cut).
std::string findingText(HealthFinding finding, const FindingSubjects& subjects);

// One line of the health line view.
struct HealthLineModel {
  HealthFinding finding{};
  std::string text;
  std::optional<std::string> fix;  // label of "health-fix"
  std::optional<std::string> alt;  // label of "health-alt"
  bool undo = false;               // an "Undo" ("health-undo") is offered
  bool fixed = false;              // the line reports a fix

  friend bool operator==(const HealthLineModel&, const HealthLineModel&) = default;
};

// dB of a linear level (peak or volume, 0..1), never below -120; not a number stays not a number.
inline double levelDb(double level) {
  if (std::isnan(level)) return level;
  return 20.0 * std::log10(std::max(level, 0.000001));
}

// A volume this low counts as zero.
inline constexpr double kVolumeZero = 0.02;
// The volume a "Turn up" sets.
inline constexpr double kTurnUpVolume = 0.75;
// The ducking preference that leaves other sounds alone.
inline constexpr int kDuckingNothing = 3;

}  // namespace orvel::voice

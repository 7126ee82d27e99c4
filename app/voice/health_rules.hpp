#pragma once

// The two rule objects the health watch feeds once a second: `HealthRules` turns one reading of
// the microphone, the speaker, the capture counters and the consent into at most one device
// finding; `GameGoneRule`, alive only after the app restarted to cure a game cut, tells when the
// game is heard in the mix again. Plain state machines: no input or output, no failures.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/native/health_io.hpp"
#include "app/platform/clock.hpp"
#include "app/voice/health_finding.hpp"

namespace orvel::voice {

// The capture chain's counters: 10 ms frames handed to it so far, and the frames in a row up
// to the latest one without signal (0 while the microphone carries signal).
struct CaptureCounters {
  std::int64_t frames = 0;
  std::int64_t silentRun = 0;
};

// One reading of the health watch.
struct HealthSample {
  platform::Millis at{};
  bool transmitting = false;                    // the call's microphone gate is open
  std::optional<CaptureCounters> capture;       // none without a capture chain or unreadable
  std::optional<native::EndpointHealth> mic;    // the chosen microphone, as a capture endpoint
  std::optional<native::EndpointHealth> speaker;  // the chosen playback endpoint
  native::Consent consent;
  bool noMicrophones = false;  // no microphone id known and the system lists none
};

class HealthRules {
 public:
  explicit HealthRules(platform::Millis noAudioTime = platform::Millis(5000),
                       platform::Millis silenceTime = platform::Millis(30000))
      : noAudioTime_(noAudioTime), silenceTime_(silenceTime) {}

  // The speaker is judged first (it keeps state); the microphone finding wins.
  std::optional<HealthFinding> feed(const HealthSample& sample);
  // Restarts the microphone counters; `device` also forgets that the microphone was heard,
  // `speaker` forgets the speaker's judgement.
  void rearm(bool device = false, bool speaker = false);
  // The microphone counters only.
  void restart();

  bool heard() const { return heard_; }

 private:
  std::optional<HealthFinding> micFinding(const HealthSample& sample);
  std::optional<HealthFinding> judgeSpeaker(const std::optional<native::EndpointHealth>& speaker);

  platform::Millis noAudioTime_;
  platform::Millis silenceTime_;
  std::optional<std::int64_t> lastFrames_;
  std::optional<std::int64_t> baseFrames_;
  std::optional<platform::Millis> framesMovedAt_;
  std::optional<platform::Millis> peakSeenAt_;
  bool heard_ = false;
  bool speakerJudged_ = false;
  std::optional<HealthFinding> speakerFinding_;
};

// After a restart for a game cut: the fifth reading within a minute in which the game plays in
// the mix while this app's own output is active and silent.
class GameGoneRule {
 public:
  GameGoneRule(std::int64_t ownPid, std::string game) : ownPid_(ownPid), game_(std::move(game)) {}

  bool feed(const std::vector<native::MixerEndpoint>& snapshot,
            const std::optional<std::string>& speakerId, platform::Millis now,
            std::optional<bool> speakerMuted);
  const std::string& game() const { return game_; }

 private:
  std::int64_t ownPid_;
  std::string game_;
  std::vector<platform::Millis> heardTimes_;
};

// Text equality without regard to ASCII letter case.
bool sameNameIgnoringCase(const std::string& a, const std::string& b);

// The speaker's endpoint in a mixer picture; none without a speaker or when it is not there.
const native::MixerEndpoint* speakerEndpoint(const std::vector<native::MixerEndpoint>& snapshot,
                                             const std::optional<std::string>& speakerId);

// This app's own sessions on an endpoint.
struct OwnSessions {
  bool any = false;
  bool active = false;  // at least one of them is active
  bool silent = true;   // every one of them is silent (also when there are none)
  // The app plays there and is not heard: its sound is being cut.
  bool silentButActive() const { return any && active && silent; }
};
OwnSessions ownSessions(const native::MixerEndpoint& endpoint, std::int64_t ownPid);

}  // namespace orvel::voice

/*
 * Judges health readings against time: HealthRules looks for a microphone that delivers nothing
 * and a speaker that was off at arming, GameGoneRule for a game that is back in the mix. The rules
 * read no clock; time comes in with each reading and has to run forward. HealthRules measures from
 * its first reading after a restart, so restart and rearm decide which past counts. The free
 * helpers pick out the endpoint and this app's own sessions, and the game cut rule relies on them
 * too.
 */
#include "app/voice/health_rules.hpp"

#include <algorithm>
#include <cctype>

namespace orvel::voice {

namespace {

constexpr platform::Millis kFrame{10};
constexpr double kSilentSessionDb = -90;
constexpr double kGameAudibleDb = -80;
constexpr double kMixMarginDb = 6;
constexpr platform::Millis kGoneWindow{60000};
constexpr std::size_t kGoneReadings = 5;

}  // namespace

bool sameNameIgnoringCase(const std::string& a, const std::string& b) {
  // Sizes are compared first because std::equal walks b by the length of a. The casts matter:
  // tolower is undefined for a negative char, which bytes beyond ASCII can be.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

const native::MixerEndpoint* speakerEndpoint(const std::vector<native::MixerEndpoint>& snapshot,
                                             const std::optional<std::string>& speakerId) {
  // The result points into the snapshot and must not outlive it.
  if (!speakerId) return nullptr;
  for (const auto& e : snapshot)
    if (e.id == *speakerId) return &e;
  return nullptr;
}

OwnSessions ownSessions(const native::MixerEndpoint& endpoint, std::int64_t ownPid) {
  OwnSessions own;
  for (const auto& s : endpoint.sessions) {
    if (s.pid != ownPid) continue;
    own.any = true;
    own.active = own.active || s.state == native::MixerSessionState::active;
    // Inactive sessions count here as well: one session above -90 dB, whatever its state, makes
    // the whole app not silent.
    own.silent = own.silent && levelDb(s.peak) <= kSilentSessionDb;
  }
  return own;
}

// While a microphone finding hides the speaker's, the speaker is still tracked and can show once
// the microphone is in order.
std::optional<HealthFinding> HealthRules::feed(const HealthSample& sample) {
  const auto speaker = judgeSpeaker(sample.speaker);
  if (auto mic = micFinding(sample)) return mic;
  return speaker;
}

// Leaves heard_ alone: a microphone that has carried signal stays proven when the gate closes and
// opens again.
void HealthRules::restart() {
  lastFrames_.reset();
  baseFrames_.reset();
  framesMovedAt_.reset();
  peakSeenAt_.reset();
}

void HealthRules::rearm(bool device, bool speaker) {
  restart();
  if (device) heard_ = false;
  if (speaker) {
    speakerJudged_ = false;
    speakerFinding_.reset();
  }
}

std::optional<HealthFinding> HealthRules::micFinding(const HealthSample& sample) {
  if (!sample.transmitting || sample.noMicrophones) {
    restart();
    return std::nullopt;
  }
  if (sample.mic && sample.mic->muted) return HealthFinding::micMuted;
  if (sample.mic && sample.mic->volume <= kVolumeZero) return HealthFinding::micVolumeZero;

  const platform::Millis at = sample.at;
  bool framesStopped = false;
  bool longSilence = false;
  if (const auto& capture = sample.capture) {
    if (!baseFrames_) baseFrames_ = capture->frames;
    // A lower count (the chain started again) moves as well.
    if (capture->frames != lastFrames_) {
      framesMovedAt_ = at;
      lastFrames_ = capture->frames;
      // Asked just when the count moved, so a stalled chain whose last run was 0 does not pass for
      // a working microphone.
      if (capture->silentRun == 0) heard_ = true;
    }
    framesStopped = at - *framesMovedAt_ >= noAudioTime_;
    // Silence from before the restart is left out. With a base of 10000 frames and a run of 4000
    // already there, frame 12900 counts min(6900, 2900), or 29 s; the 30 s are reached at frame
    // 13000.
    const std::int64_t counted = std::min(capture->silentRun, capture->frames - *baseFrames_);
    longSilence = kFrame * counted >= silenceTime_;
  }

  bool peakSilence = false;
  if (const auto& mic = sample.mic) {
    if (mic->peak > 0) {
      peakSeenAt_ = at;
      if (!sample.capture) heard_ = true;
    }
    if (!peakSeenAt_) peakSeenAt_ = at;
    peakSilence = at - *peakSeenAt_ >= silenceTime_;
  }

  // Once heard, silence is taken as the user being quiet until rearm(device). Stopped frames are
  // still reported.
  const bool silent = !heard_ && (longSilence || peakSilence);
  if (!framesStopped && !silent) return std::nullopt;
  // Denied consent is named only after a symptom shows, and it explains either one.
  if (sample.consent.denied()) return HealthFinding::micBlocked;
  return framesStopped ? HealthFinding::micNoAudio : HealthFinding::micSilent;
}

std::optional<HealthFinding> HealthRules::judgeSpeaker(
    const std::optional<native::EndpointHealth>& speaker) {
  if (!speaker) return speakerFinding_;
  std::optional<HealthFinding> now;
  if (speaker->muted) {
    now = HealthFinding::speakerMuted;
  } else if (speaker->volume <= kVolumeZero) {
    now = HealthFinding::speakerVolumeZero;
  }
  if (!speakerJudged_) {
    speakerJudged_ = true;
    speakerFinding_ = now;
    return now;
  }
  // Muting it later is the user's wish: only the state at arming is reported.
  if (!speakerFinding_) return std::nullopt;
  // Any change ends the finding for good, even from muted to zero volume. Muted at arming, then
  // unmuted, then muted again reports nothing more until the speaker is rearmed.
  if (now != speakerFinding_) {
    speakerFinding_.reset();
    return std::nullopt;
  }
  return speakerFinding_;
}

bool GameGoneRule::feed(const std::vector<native::MixerEndpoint>& snapshot,
                        const std::optional<std::string>& speakerId, platform::Millis now,
                        std::optional<bool> speakerMuted) {
  const native::MixerEndpoint* endpoint = speakerEndpoint(snapshot, speakerId);
  if (!endpoint || speakerMuted != false) return false;
  if (!ownSessions(*endpoint, ownPid_).silentButActive()) return false;

  const double mixDb = levelDb(endpoint->mixPeak);
  std::optional<double> gameDb;
  for (const auto& s : endpoint->sessions) {
    if (s.pid == ownPid_ || !sameNameIgnoringCase(s.processName, game_)) continue;
    if (s.state != native::MixerSessionState::active || s.muted) continue;
    const double db = levelDb(s.peak);
    if (!gameDb || db > *gameDb) gameDb = db;
  }
  // With the game at -30 dB the mix must reach -36, and in the loop below another program above
  // -36 spoils the reading.
  if (!gameDb || *gameDb < kGameAudibleDb || mixDb < *gameDb - kMixMarginDb) return false;
  // Another loud program would hide whether the game itself reaches the mix.
  for (const auto& s : endpoint->sessions) {
    if (s.pid == ownPid_ || sameNameIgnoringCase(s.processName, game_)) continue;
    if (s.state != native::MixerSessionState::active || s.muted) continue;
    if (levelDb(s.peak) > *gameDb - kMixMarginDb) return false;
  }

  // Readings that fail a check above return early without clearing the list, so the five need not
  // follow one another, just fall within 60 s.
  std::erase_if(heardTimes_, [now](platform::Millis t) { return now - t > kGoneWindow; });
  heardTimes_.push_back(now);
  return heardTimes_.size() >= kGoneReadings;
}

}  // namespace orvel::voice

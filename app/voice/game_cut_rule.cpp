/*
 * Compares what each foreign process meters on the speaker's endpoint with what arrives in that
 * endpoint's mix, and reports a process whose sound goes missing in between. A reading is first
 * reduced to one candidate session per process; each candidate then passes the S2 check, which
 * collects samples, and the S1 check, which times an unbroken hold. Both kinds of evidence live
 * between calls, so readings must come in time order. Reported processes are skipped from then on.
 */
#include "app/voice/game_cut_rule.hpp"

#include <algorithm>

#include "app/voice/health_finding.hpp"
#include "app/voice/health_rules.hpp"

namespace orvel::voice {

namespace {

// levelDb puts a peak of 0.0001 at -80 dB. A session below this is evidence neither for nor
// against an S2 cut.
constexpr double kMeteredDb = -80;
constexpr double kHeardMarginDb = 6;
constexpr double kNearlySilentMixDb = -95;
constexpr platform::Millis kS2Window{60000};
constexpr std::size_t kS2Samples = 5;

}  // namespace

std::optional<GameCut> GameCutRule::feed(const std::vector<native::MixerEndpoint>& snapshot,
                                         const std::optional<std::string>& speakerId,
                                         platform::Millis now, std::optional<bool> speakerMuted) {
  const native::MixerEndpoint* endpoint = speakerEndpoint(snapshot, speakerId);
  if (!endpoint) {
    // The device switched or went: every piece of evidence belonged to the old one.
    tracks_.clear();
    samples_.clear();
    return std::nullopt;
  }

  const double mixDb = levelDb(endpoint->mixPeak);
  // The library's second master figure is the master volume level in dB.
  const double masterDb = endpoint->masterPeak;
  const bool masterFull = endpoint->masterVolume >= kFullVolume;
  // The S1 hold needs a full master throughout, so one reading below it starts every hold again.
  // S2 samples stay, as their check allows for the master level.
  if (!masterFull) tracks_.clear();

  const OwnSessions own = ownSessions(*endpoint, ownPid_);

  std::set<std::int64_t> seen;
  // The loudest session of each candidate process, in the order the processes first appear.
  std::vector<const native::MixerSession*> candidates;
  for (const auto& s : endpoint->sessions) {
    if (s.pid == ownPid_ || s.pid == 0 || reported_.contains(s.pid)) continue;
    if (s.state != native::MixerSessionState::active || s.muted) continue;
    auto held = std::find_if(candidates.begin(), candidates.end(),
                             [&](const native::MixerSession* c) { return c->pid == s.pid; });
    if (held == candidates.end()) {
      candidates.push_back(&s);
    } else if (s.peak > (*held)->peak) {
      *held = &s;
    }
  }

  std::optional<GameCut> cut;
  for (const native::MixerSession* session : candidates) {
    const std::int64_t pid = session->pid;
    const double sessionDb = levelDb(session->peak);
    const std::string process =
        session->processName.empty() ? "pid " + std::to_string(pid) : session->processName;

    // An unread mute state fails this test too: a muted speaker could explain the missing sound.
    // The first branch also works when this app has no session here, while collecting a sample
    // needs one that is active.
    if (speakerMuted == false && own.silent) {
      if (sessionDb >= kMeteredDb && mixDb >= sessionDb - kHeardMarginDb) {
        samples_.erase(pid);  // the game is heard in the mix
      } else if (own.silentButActive() && session->volume >= kFullVolume &&
                 sessionDb >= kMeteredDb && mixDb <= kNearlySilentMixDb &&
                 mixDb <= sessionDb + masterDb - kCutDepthDb) {
        // Both mix limits had to hold. With the session at -40 dB and the master at -6, the
        // prediction allows -56, so the -95 limit decides; with the session at -80 it allows -96
        // and is the stricter one.
        auto& list = samples_[pid];
        std::erase_if(list, [now](const Sample& s) { return now - s.at > kS2Window; });
        list.push_back(Sample{now, CutSample{masterDb, mixDb, sessionDb}});
        if (logged_.insert(pid).second && onFirstSample_)
          onFirstSample_(GameCut{process, sessionDb, mixDb, "S2", {}, masterDb});
        // Just one cut leaves per reading. Another process that is also due keeps its samples and
        // can be reported on a later one.
        if (!cut && list.size() >= kS2Samples) {
          GameCut made{process, sessionDb, mixDb, "S2", {}, masterDb};
          for (const auto& s : list) made.samples.push_back(s.levels);
          reported_.insert(pid);
          samples_.erase(pid);
          tracks_.erase(pid);
          cut = std::move(made);
          continue;
        }
      }
    }

    if (masterFull && sessionDb >= kLoudDb && session->volume >= kFullVolume &&
        mixDb <= sessionDb - kCutDepthDb) {
      // Marks the hold as unbroken. A track not marked in this reading is erased after the loop,
      // so a single miss costs the process its whole 5 s.
      seen.insert(pid);
      auto track = tracks_.find(pid);
      if (track == tracks_.end() || track->second.volume != session->volume) {
        // A volume the user moves during the hold starts it again.
        tracks_[pid] = Track{now, session->volume};
      } else if (!cut && now - track->second.since >= kHold) {
        reported_.insert(pid);
        cut = GameCut{process, sessionDb, mixDb, "S1", {CutSample{masterDb, mixDb, sessionDb}}, 0};
      }
    }
  }

  std::erase_if(tracks_, [&](const auto& entry) { return !seen.contains(entry.first); });
  return cut;
}

}  // namespace orvel::voice

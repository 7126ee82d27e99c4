// The transport's periodic work on the room's statistics: the level tick that feeds the leveller,
// the link tick that measures each friend's link, and the two logs.

#include <cmath>
#include <cstdio>

#include "app/log/logging.hpp"
#include "app/voice/livekit_transport.hpp"
#include "app/voice/rejoin.hpp"
#include "app/voice/room_link.hpp"

namespace orvel::voice {

namespace {

const log::Logger& lk() {
  static const log::Logger logger("voice.lk");
  return logger;
}

// A missing, NaN or infinite statistic gives the fallback. This matters for the casts to integers
// made from the result, since converting NaN to an integer is undefined.
double numberOr(const rtc::RtcStat& s, const char* name, double fallback = 0) {
  auto v = s.number(name);
  return v && std::isfinite(*v) ? *v : fallback;
}

std::string fixed(double value, int decimals) {
  if (std::isnan(value)) return "NaN";
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
  return buffer;
}

// A value as reported, or "null".
std::string reported(const rtc::RtcStat& s, const char* name) {
  if (auto n = s.number(name)) {
    // Whole numbers print without decimals, 640 as 640, while 29.97 becomes 29.970. The bound
    // keeps the cast inside the range of long long; larger values and infinity go through fixed.
    if (*n == std::floor(*n) && std::fabs(*n) < 1e15) return std::to_string(static_cast<long long>(*n));
    return fixed(*n, 3);
  }
  if (auto t = s.text(name)) return *t;
  return "null";
}

}  // namespace

// Turns two readings of running totals into values for the time between them. Energy over duration
// is the mean square: 0.02 of energy in 2 s gives 0.01, which is -20 dB. Without a previous
// reading the totals are compared with zero, so the window covers everything counted so far.
RxWindow rxWindow(const std::optional<RxCounters>& previous, const RxCounters& current) {
  const RxCounters before = previous.value_or(RxCounters{});
  RxWindow w;
  const double dD = current.duration - before.duration;
  const double dE = current.energy - before.energy;
  // Both differences must be positive: log10 of zero is minus infinity, and totals that started
  // over give negative differences. Such a window counts as silence at -120, which is also the
  // floor for real values.
  w.levelDb = dD > 0 && dE > 0 ? std::max(-120.0, 10.0 * std::log10(dE / dD)) : -120.0;
  const double dS = current.samples - before.samples;
  // 480 concealed out of 48000 new samples gives 1.0. No new samples gives 0 instead of a division
  // by zero.
  w.concealedPercent = dS > 0 ? (current.concealed - before.concealed) * 100.0 / dS : 0.0;
  return w;
}

std::optional<double> audioLevelOf(const std::vector<rtc::RtcStat>& reports) {
  for (const auto& s : reports) {
    if (s.type != "inbound-rtp") continue;
    if (auto level = s.number("audioLevel")) return *level;
  }
  return std::nullopt;
}

// Both totals must come from the same report; one that has only one of them is passed over. On
// nullopt levelTick builds the totals itself from the plain level.
std::optional<AudioTotalsOf> audioTotals(const std::vector<rtc::RtcStat>& reports) {
  for (const auto& s : reports) {
    if (s.type != "inbound-rtp") continue;
    auto duration = s.number("totalSamplesDuration");
    auto energy = s.number("totalAudioEnergy");
    if (duration && energy) return AudioTotalsOf{*duration, *energy};
  }
  return std::nullopt;
}

// Works in two passes, because the RTP report names its codec only by id and the readable name
// sits in a separate codec report. A gap anywhere in that chain gives "?".
std::string codecOf(const std::vector<rtc::RtcStat>& reports, const std::string& type) {
  std::optional<std::string> codecId;
  for (const auto& s : reports) {
    if (s.type != type) continue;
    if (auto id = s.text("codecId")) {
      codecId = *id;
      break;
    }
  }
  if (!codecId) return "?";
  for (const auto& s : reports) {
    if (s.type != "codec" || s.id != *codecId) continue;
    auto mime = s.text("mimeType");
    if (!mime) return "?";
    // "audio/opus" becomes "opus". Without a slash rfind returns npos, and npos + 1 wraps to 0, so
    // the whole string is kept.
    auto name = mime->substr(mime->rfind('/') + 1);
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return name;
  }
  return "?";
}

// --- statistics of one track --------------------------------------------------------------------

QCoro::Task<std::optional<std::vector<rtc::RtcStat>>> LiveKitTransport::trackStats(
    std::shared_ptr<RoomLink> room, std::string sid, bool audio) {
  auto reading = room->trackReports(sid, false);
  auto [ssrc, all] = co_await std::move(reading);
  // No reports at all is told apart from reports without a matching stream: callers skip the track
  // on nullopt.
  if (all.empty()) co_return std::nullopt;
  std::vector<rtc::RtcStat> out;
  std::set<std::string> codecIds;
  for (auto& s : all) {
    const bool rtp = s.type == "inbound-rtp" || s.type == "remote-outbound-rtp";
    if (rtp) {
      // RTP rows count only when they carry this track's ssrc. An ssrc of 0 matches nothing,
      // because a row that lacks the field also reads as 0 and would pass the comparison.
      if (ssrc == 0 || static_cast<std::uint32_t>(numberOr(s, "ssrc")) != ssrc) continue;
      if (auto id = s.text("codecId")) codecIds.insert(*id);
    }
    if (s.type == "outbound-rtp" || s.type == "remote-inbound-rtp") continue;
    // Codec rows wait for the second pass. One may stand before the RTP row that refers to it, and
    // codecIds is complete only when this loop has ended.
    if (s.type == "codec") continue;
    out.push_back(std::move(s));
  }
  for (auto& s : all) {
    if (s.type == "codec" && codecIds.contains(s.id)) out.push_back(s);
  }
  if (audio) {
    // What the engine does not measure of received sound, measured at our playout.
    if (auto totals = audio_->trackTotals(sid)) {
      for (auto& s : out) {
        if (s.type != "inbound-rtp") continue;
        // try_emplace adds only what is missing, so a figure the engine did report is kept.
        s.numbers.try_emplace("audioLevel", totals->audioLevel);
        s.numbers.try_emplace("totalAudioEnergy", totals->totalAudioEnergy);
        s.numbers.try_emplace("totalSamplesDuration", totals->totalSamplesDuration);
        s.numbers.try_emplace("concealedSamples", totals->concealedSamples);
        s.numbers.try_emplace("totalSamplesReceived", totals->totalSamplesReceived);
      }
    }
  }
  co_return out;
}

// The sending counterpart of trackStats: it keeps the outbound rows of the microphone's ssrc with
// their codecs and drops the received ones. The result has at least one row, the media-source row
// added at the end.
QCoro::Task<std::vector<rtc::RtcStat>> LiveKitTransport::micStats(std::shared_ptr<RoomLink> room) {
  auto reading = room->trackReports(mic_ ? mic_->sid : std::string(), true);
  auto [ssrc, all] = co_await std::move(reading);
  std::vector<rtc::RtcStat> out;
  std::set<std::string> codecIds;
  for (auto& s : all) {
    if (s.type == "outbound-rtp" || s.type == "remote-inbound-rtp") {
      if (static_cast<std::uint32_t>(numberOr(s, "ssrc")) != ssrc) continue;
      if (auto id = s.text("codecId")) codecIds.insert(*id);
    }
    if (s.type == "codec") continue;
    if (s.type == "inbound-rtp" || s.type == "remote-outbound-rtp") continue;
    out.push_back(std::move(s));
  }
  for (auto& s : all) {
    if (s.type == "codec" && codecIds.contains(s.id)) out.push_back(s);
  }
  // The sound before the encoder, measured by us.
  const auto totals = audio_->micTotals();
  rtc::RtcStat source;
  source.id = "media-source-microphone";
  source.type = "media-source";
  source.texts["kind"] = "audio";
  source.numbers["audioLevel"] = totals.audioLevel;
  source.numbers["totalAudioEnergy"] = totals.totalAudioEnergy;
  source.numbers["totalSamplesDuration"] = totals.totalSamplesDuration;
  // Stands last, and statisticsLog lets a later media-source row overwrite an earlier one, so its
  // transmit level comes from these figures.
  out.push_back(std::move(source));
  co_return out;
}

// --- ticks --------------------------------------------------------------------------------------

void LiveKitTransport::startTicks(const std::shared_ptr<RoomLink>&) {
  // The callbacks hold a bare this, so neither timer may fire once the transport is gone.
  levelTimer_ = clock_.startRepeating(kLevelTick, [this] { levelTick(); });
  linkTimer_ = clock_.startRepeating(kLinkTick, [this] { linkTick(); });
}

// Cancelling prevents further ticks only. A tick already waiting for statistics ends through its
// own checks when it resumes.
void LiveKitTransport::stopTicks() {
  levelTimer_.cancel();
  linkTimer_.cancel();
}

double LiveKitTransport::playedGain(std::int64_t user) const {
  if (!levelling_) return 0;
  double volume = 1;
  if (auto it = volumes_.find(user); it != volumes_.end()) volume = it->second;
  const double u = clampVolume(volume);
  std::optional<double> reported;
  // A level reported by the friend's side replaces our own measurement, with its sign turned and
  // held within 6 dB: -3 gives a gain of +3, and 10 gives -6.
  if (auto it = senderLevels_.find(user); it != senderLevels_.end())
    reported = std::clamp(-static_cast<double>(it->second), -6.0, 6.0);
  if (!limiter_) return reported ? levels_.cappedGain(user, *reported, u) : levels_.appliedGainOf(user, u);
  // While the limiter mixes, the mix's headroom caps the gain instead of the friend's peaks.
  const double g = reported ? *reported : levels_.gainOf(user);
  // The cap below needs a positive volume, since log10 of zero is minus infinity.
  if (u <= 0) return g;
  // Volume and gain share one headroom. At volume 1 the cap is kLimiterDb itself; at volume 2 it
  // is about 6.02 dB lower, and at 0.5 as much higher.
  return std::min(g, kLimiterDb - 20.0 * std::log10(u));
}

void LiveKitTransport::seedLevels(const std::map<std::int64_t, settings::LevelMemory>& memory) {
  levels_.seed(memory);
}

std::map<std::int64_t, settings::LevelMemory> LiveKitTransport::levelMemory() const {
  return levels_.memory();
}

QCoro::Task<> LiveKitTransport::levelTick() {
  auto alive = alive_;
  auto room = room_;
  const int generation = levelGeneration_;
  // A run that takes longer than a tick keeps its mark, and the ticks in between return here. The
  // mark holds the generation, so a run left over from an older generation does not block a new
  // one.
  if (runningMark_ == generation || !levelling_ || !room || !connected_ || reconnecting_) co_return;
  std::vector<FriendTrack> tracks;
  for (const auto& t : friendTracks()) {
    if (t.user) tracks.push_back(t);
  }
  std::set<std::string> keys;
  for (const auto& t : tracks) keys.insert(t.identity + "/" + t.sid);
  // Levelling state is kept per track under identity and sid. State of tracks that are gone is
  // dropped before the sampling, otherwise both stores would grow with each newly published track.
  levels_.keep(keys);
  std::erase_if(levelTotals_, [&](const auto& entry) { return !keys.contains(entry.first); });
  std::vector<FriendTrack> candidates;
  for (const auto& t : tracks) {
    bool active = false;
    // The mark catches somebody who spoke between two ticks and is already quiet. Who is still
    // among the last speakers is marked again, so a friend heard at tick 1 and silent by tick 2 is
    // sampled at both and paused at tick 3.
    if (spokeSinceTick_.erase(*t.user)) active = true;
    if (lastSpeakers_ && lastSpeakers_->contains(*t.user)) {
      active = true;
      spokeSinceTick_.insert(*t.user);  // a candidate again next tick
    }
    if (active && volumeOf(t.identity) > 0) {
      candidates.push_back(t);
    } else {
      // Quiet tracks and those at volume 0 are not read; the leveller is only told that one tick,
      // in microseconds, went by for them.
      levels_.pause(t.identity + "/" + t.sid, std::chrono::microseconds(kLevelTick).count());
    }
  }
  if (candidates.empty()) co_return;
  // Set after the last early return, so a tick with nothing to sample leaves no mark behind to
  // block the next one.
  runningMark_ = generation;
  // Gathers what can change during a wait. alive has to come first: the short circuit then keeps
  // the other terms from reading members of a destroyed transport.
  auto stale = [&] {
    return !*alive || levelGeneration_ != generation || !current(room) || !connected_ ||
           reconnecting_ || !levelling_;
  };
  for (const auto& t : candidates) {
    if (stale()) break;
    try {
      auto reading = trackStats(room, t.sid, true);
      auto reports = co_await std::move(reading);
      if (!*alive) co_return;
      if (stale()) {
        runningMark_.reset();
        co_return;
      }
      if (!reports) continue;
      const auto key = t.identity + "/" + t.sid;
      auto totals = audioTotals(*reports);
      if (!totals) {
        // Only a level: the totals are summed up here from it, by the time between samples.
        const auto level = audioLevelOf(*reports);
        if (!level) continue;
        const auto now = clock_.now();
        // The first sample only notes the time: elapsed is 0 and the totals start at zero. After
        // that a level of 0.5 held for an elapsed of 2 adds 0.5 to the energy and 2 to the
        // duration, a mean square of 0.25.
        auto [it, fresh] = levelTotals_.try_emplace(key, LevelTotal{now, 0, 0});
        const double elapsed = fresh ? 0.0 : static_cast<double>((now - it->second.at).count()) / 1000.0;
        it->second.energy += *level * *level * elapsed;
        it->second.duration += elapsed;
        it->second.at = now;
        totals = AudioTotalsOf{it->second.duration, it->second.energy};
      }
      const auto identity = t.identity;
      auto volume = levels_.sample(key, *t.user, audioLevelOf(*reports),
                                   [this, identity] { return volumeOf(identity); },
                                   totals->duration, totals->energy);
      // An empty result leaves the track's volume as it is.
      if (volume) audio_->setTrackVolume(t.sid, *volume);
    } catch (const std::exception& e) {
      if (!*alive) co_return;
      lk().fine("level sample failed: " + log::errorTypeName(e));
    }
  }
  if (*alive && runningMark_ == generation) runningMark_.reset();
}

QCoro::Task<> LiveKitTransport::linkTick() {
  auto alive = alive_;
  auto room = room_;
  if (!room || !connected_) co_return;
  std::map<std::int64_t, FriendLink> links;
  std::set<std::string> seen;
  for (const auto& t : friendTracks()) {
    if (!t.user) continue;
    const auto key = t.sid;
    // Noted before the reading, so a friend whose statistics fail this time keeps the old
    // counters, and the next tick still has something to compare with.
    seen.insert(key);
    try {
      auto reading = trackStats(room, t.sid, true);
      auto reports = co_await std::move(reading);
      if (!*alive) co_return;
      if (!reports || !current(room)) continue;
      std::optional<LinkCounters> before;
      if (auto it = linkCounters_.find(key); it != linkCounters_.end()) before = it->second;
      auto [counters, link] = friendLinkOf(before, *reports);
      linkCounters_[key] = counters;
      links[*t.user] = link;
    } catch (const std::exception& e) {
      if (!*alive) co_return;
      lk().fine("link stats failed: " + log::errorTypeName(e));
    }
  }
  // The connection may have ended during the waits. Links measured in a room that is no longer
  // current are not reported, and the counters are left unpruned.
  if (!connected_ || !current(room)) co_return;
  std::erase_if(linkCounters_, [&](const auto& entry) { return !seen.contains(entry.first); });
  emitEvent(FriendLinksChanged{links});
}

// Logs each received track and then the microphone, as change since the previous call. The earlier
// readings live in rxCounters_ by sid, with the microphone under the fixed key "tx".
QCoro::Task<> LiveKitTransport::statisticsLog() {
  auto alive = alive_;
  auto room = room_;
  if (!room || !connected_) co_return;
  try {
    for (const auto& t : friendTracks()) {
      auto reading = trackStats(room, t.sid, true);
      auto reports = co_await std::move(reading);
      if (!*alive) co_return;
      if (!reports || !current(room)) continue;
      // Used only to work out a sample count below; a codec report with a positive rate replaces
      // it.
      double clockRate = 48000;
      for (const auto& s : *reports) {
        if (s.type == "codec" && numberOr(s, "clockRate") > 0) clockRate = numberOr(s, "clockRate");
      }
      for (const auto& s : *reports) {
        if (s.type != "inbound-rtp") continue;
        RxCounters now;
        now.samples = numberOr(s, "totalSamplesReceived");
        // Without a sample count it is derived from the duration: 10 s at 48000 gives 480000.
        // rxWindow needs it as the base of the concealed share.
        if (now.samples == 0) now.samples = numberOr(s, "totalSamplesDuration") * clockRate;
        now.energy = numberOr(s, "totalAudioEnergy");
        now.duration = numberOr(s, "totalSamplesDuration");
        now.concealed = numberOr(s, "concealedSamples");
        std::optional<RxCounters> before;
        if (auto it = rxCounters_.find(t.sid); it != rxCounters_.end()) before = it->second;
        rxCounters_[t.sid] = now;
        const auto w = rxWindow(before, now);
        // The identity stands in when the participant has no name or has left the room during the
        // wait.
        std::string name = t.identity;
        for (const auto& p : room->remotes()) {
          if (p.identity == t.identity && !p.name.empty()) name = p.name;
        }
        const double gain = t.user ? levels_.gainOf(*t.user) : 0.0;
        // A missing jitter stays NaN through the multiplication and prints as "NaN", so it cannot
        // be mistaken for a jitter of zero.
        std::string line =
            "voice rx " + log::logExcerpt(name) + " codec=" + codecOf(*reports, "inbound-rtp") +
            " level=" + fixed(w.levelDb, 1) + " concealed_pct=" + fixed(w.concealedPercent, 2) +
            " jitter_ms=" + fixed(s.number("jitter").value_or(NAN) * 1000.0, 1) +
            " gain_db=" + fixed(gain, 1);
        if (t.user && senderLevels_.contains(*t.user))
          line += " reported=" + std::to_string(senderLevels_.at(*t.user));
        if (!levelling_) line += " levelling=off";
        lk().info(line);
      }
      // The playout's queue over the 10 s since the last line: where it was against its target,
      // how fast it played to stay there, and what it had to fill in or leave out.
      if (auto p = audio_->trackPlayout(t.sid, true)) {
        lk().info("voice queue " + log::logExcerpt(t.identity) + " target_ms=" + fixed(p->targetMs, 1) +
                  " queue_ms=" + fixed(p->queueMs, 1) + " off_min_ms=" + fixed(p->offMinMs, 1) +
                  " off_max_ms=" + fixed(p->offMaxMs, 1) + " ratio=" + fixed(p->ratio, 5) +
                  " underruns=" + std::to_string(p->underruns) + " skipped_ms=" + fixed(p->skippedMs, 0) +
                  " cut_ms=" + fixed(p->cutMs, 0) + " overflow_ms=" + fixed(p->overflowMs, 0) +
                  " speaker_underflows=" + std::to_string(audio_->outputUnderflows()));
      }
    }
    // The room is checked again because the loop above may have waited once for each track.
    if (mic_ && current(room)) {
      auto reading = micStats(room);
      auto reports = co_await std::move(reading);
      if (!*alive || !current(room)) co_return;
      double packets = 0;
      RxCounters now;
      for (const auto& s : reports) {
        if (s.type == "outbound-rtp") packets = numberOr(s, "packetsSent");
        if (s.type == "media-source") {
          now.energy = numberOr(s, "totalAudioEnergy");
          now.duration = numberOr(s, "totalSamplesDuration");
        }
      }
      std::optional<RxCounters> before;
      if (auto it = rxCounters_.find("tx"); it != rxCounters_.end()) before = it->second;
      rxCounters_["tx"] = now;
      const auto w = rxWindow(before, now);
      lk().info("voice tx codec=" + codecOf(reports, "outbound-rtp") + " level=" + fixed(w.levelDb, 1) +
                " packets=" + fixed(packets, 0));
    }
  } catch (const std::exception& e) {
    if (!*alive) co_return;
    lk().fine("stats failed: " + log::errorTypeName(e));
  }
}

QCoro::Task<> LiveKitTransport::cameraLog() {
  auto alive = alive_;
  auto room = room_;
  if (!room || !connected_) co_return;
  for (const auto& pub : cameraPublications()) {
    if (!pub.allowed || !pub.publication.subscribed) continue;
    auto track = room->room().remoteVideoTrack(pub.publication.sid);
    if (!track) continue;
    std::optional<std::vector<rtc::RtcStat>> reports;
    try {
      auto reading = trackStats(room, pub.publication.sid, false);
      reports = co_await std::move(reading);
    } catch (const std::exception&) {
      reports.reset();
    }
    // Placed after the try so that it covers a finished and a failed reading alike, before any
    // member is used.
    if (!*alive) co_return;
    if (!reports || !current(room)) continue;
    for (const auto& s : *reports) {
      if (s.type != "inbound-rtp") continue;
      CameraCounters now{numberOr(s, "framesDecoded"), numberOr(s, "framesDropped"),
                         numberOr(s, "nackCount"), numberOr(s, "pliCount")};
      const auto key = pub.publication.sid;
      // At first sight the previous counters are the current ones, so the line shows no change
      // instead of everything since the track began: 900 and then 1200 decoded frames log +0 and
      // then +300.
      const auto before = cameraCounters_.contains(key) ? cameraCounters_[key] : now;
      cameraCounters_[key] = now;
      auto diff = [](double a, double b) { return std::to_string(static_cast<long long>(a - b)); };
      lk().info("camera rx u" + std::to_string(pub.user) + ": +" + diff(now.decoded, before.decoded) +
                " decoded +" + diff(now.dropped, before.dropped) + " dropped +" +
                diff(now.nack, before.nack) + " nack +" + diff(now.pli, before.pli) + " pli " +
                reported(s, "framesPerSecond") + " fps " + reported(s, "frameWidth") + "x" +
                reported(s, "frameHeight") + " " + reported(s, "decoderImplementation"));
      // One received stream per camera. The counters are stored by sid, so a second row would be
      // compared with the first one's figures.
      break;
    }
  }
}

}  // namespace orvel::voice

/*
 * Turns running receiver counters into figures for the time since the last step. statsStep drives
 * it: it reads audio, then video, logs the jitter buffer of each, takes a route snapshot of the
 * video list and lets statsDelta subtract the remembered one. StatsMemory carries the earlier
 * values between steps. A failed read leaves that track's memory as it was, so the next good step
 * covers the longer span. Numbers missing from a list count as 0.
 */
#include "helper/watch/net_stats.hpp"

#include <cmath>
#include <cstdio>

#include "base/log.hpp"

namespace orvel::helper::watch {
namespace {

const rtc::RtcStat* firstOfType(const StatsList& list, std::string_view type) {
  for (const auto& stat : list) {
    if (stat.type == type) return &stat;
  }
  return nullptr;
}

const rtc::RtcStat* byId(const StatsList& list, std::string_view type, const std::string& id) {
  for (const auto& stat : list) {
    if (stat.type == type && stat.id == id) return &stat;
  }
  return nullptr;
}

// Missing and negative numbers become 0, because converting a negative floating-point value to an
// unsigned type is undefined.
std::uint64_t count(const rtc::RtcStat& stat, const char* name) {
  const auto value = stat.number(name).value_or(0);
  return value > 0 ? static_cast<std::uint64_t>(value) : 0;
}

// Also stops at the 32-bit maximum, since an out-of-range conversion would be undefined too.
std::uint32_t count32(const rtc::RtcStat& stat, const char* name) {
  const auto value = stat.number(name).value_or(0);
  if (value <= 0) return 0;
  return value >= 4294967295.0 ? 4294967295u : static_cast<std::uint32_t>(value);
}

// A text that is not on the list is treated as absent, so only the known words reach the figures
// and the log.
std::optional<std::string> oneOf(const rtc::RtcStat& stat, const char* name,
                                 std::initializer_list<const char*> allowed) {
  const auto text = stat.text(name);
  if (!text) return std::nullopt;
  for (const char* a : allowed) {
    if (*text == a) return text;
  }
  return std::nullopt;
}

// A counter that fell gives 0 instead of wrapping: 3 after 5 would otherwise be 4294967294.
std::uint32_t diff32(std::uint32_t now, std::uint32_t before) { return now >= before ? now - before : 0; }

}  // namespace

double roundOneDecimal(double value) { return std::round(value * 10.0) / 10.0; }

std::string oneDecimalText(double value) {
  char text[48];
  // Rounding first settles the halves: 0.25 becomes 0.3, where a plain "%.1f" with ties to even
  // prints 0.2.
  std::snprintf(text, sizeof text, "%.1f", roundOneDecimal(value));
  return text;
}

JitterSample jitterSample(const StatsList& list) {
  const auto* inbound = firstOfType(list, "inbound-rtp");
  if (!inbound) return {};
  JitterSample s;
  s.present = true;
  s.delay = inbound->number("jitterBufferDelay").value_or(0);
  s.targetDelay = inbound->number("jitterBufferTargetDelay").value_or(0);
  s.minimumDelay = inbound->number("jitterBufferMinimumDelay").value_or(0);
  s.emitted = count(*inbound, "jitterBufferEmittedCount");
  s.samplesReceived = count(*inbound, "totalSamplesReceived");
  s.concealedSamples = count(*inbound, "concealedSamples");
  return s;
}

// The delays are running sums in seconds over all emitted items, so growth of the sum divided by
// growth of the count is the interval's mean. With 12 s more delay over 300 more frames, the mean
// is 12 * 1000 / 300 = 40 ms.
void reportJitterBuffer(std::string_view kind, JitterSample& previous, const JitterSample& current) {
  if (!current.present) return;
  // Strict growth keeps n above 0 and the unsigned subtraction from wrapping. After a counter
  // restart no line is logged; the sample only becomes the new base.
  if (previous.present && current.emitted > previous.emitted) {
    const double n = static_cast<double>(current.emitted - previous.emitted);
    auto mean = [&](double now, double before) { return std::max(0.0, now - before) * 1000.0 / n; };
    double concealed = 0;
    // Share of the received samples that were concealed: 480 of 48000 new ones give 1.0. It stays
    // 0 when no samples came in, which also avoids dividing by zero.
    if (current.samplesReceived > previous.samplesReceived) {
      const double grown = static_cast<double>(current.concealedSamples >= previous.concealedSamples
                                                   ? current.concealedSamples - previous.concealedSamples
                                                   : 0);
      concealed = grown * 100.0 / static_cast<double>(current.samplesReceived - previous.samplesReceived);
    }
    base::logEvent(base::LogLevel::info, kJitterTarget, "watch: jitter buffer",
                   {{"kind", kind},
                    {"mean_ms", oneDecimalText(mean(current.delay, previous.delay))},
                    {"target_ms", oneDecimalText(mean(current.targetDelay, previous.targetDelay))},
                    {"minimum_ms", oneDecimalText(mean(current.minimumDelay, previous.minimumDelay))},
                    {"emitted", current.emitted - previous.emitted},
                    {"concealed_pct", oneDecimalText(concealed)}});
  }
  previous = current;
}

// Follows ids from the inbound entry to its transport, the selected candidate pair and the local
// candidate. Where a link is missing, the snapshot goes back with what was filled so far; only a
// list without an inbound entry gives none.
std::optional<RouteSnapshot> describeRoute(const StatsList& list, std::uint64_t afterGap) {
  const auto* inbound = firstOfType(list, "inbound-rtp");
  if (!inbound) return std::nullopt;
  RouteSnapshot s;
  s.packets = count(*inbound, "packetsReceived");
  // Kept signed, because RTP loss is expected minus received packets and duplicates can push it
  // below zero.
  s.lost = static_cast<std::int64_t>(inbound->number("packetsLost").value_or(0));
  s.jitter = inbound->number("jitter").value_or(0);
  s.bufferDelay = inbound->number("jitterBufferDelay").value_or(0);
  s.emitted = count(*inbound, "jitterBufferEmittedCount");
  s.nacks = count32(*inbound, "nackCount");
  s.plis = count32(*inbound, "pliCount");
  s.afterGap = afterGap;
  const auto transportId = inbound->text("transportId");
  const auto* transport = transportId ? byId(list, "transport", *transportId) : nullptr;
  const auto pairId = transport ? transport->text("selectedCandidatePairId") : std::nullopt;
  const auto* pair = pairId ? byId(list, "candidate-pair", *pairId) : nullptr;
  if (!pair) return s;
  s.rtt = pair->number("currentRoundTripTime").value_or(0);
  // A missing round-trip time reads as 0, so 0 stands for unknown and no rtt figure is made from
  // it.
  s.rttKnown = s.rtt > 0;
  const auto localId = pair->text("localCandidateId");
  const auto* local = localId ? byId(list, "local-candidate", *localId) : nullptr;
  if (!local) return s;
  s.route = oneOf(*local, "candidateType", {"host", "srflx", "prflx", "relay"});
  s.relay = oneOf(*local, "relayProtocol", {"udp", "tcp", "tls"});
  s.network = local->text("networkType");
  return s;
}

// The packet counter decides whether the receiver is still the same one. From 1000 to 1600 packets
// the interval has 600; from 1600 to 50 the counters have restarted, so the 50 and the other
// current totals are taken whole.
NetFigures statsDelta(const std::optional<RouteSnapshot>& previous, const RouteSnapshot& current) {
  NetFigures f;
  std::uint64_t emitted = 0;
  double delay = 0;
  // Negative loss is clipped before subtracting, so going from -3 to 2 counts as 2 lost packets,
  // not 5.
  const auto positive = [](std::int64_t v) { return v > 0 ? static_cast<std::uint64_t>(v) : 0u; };
  if (previous && current.packets >= previous->packets) {
    f.packets = current.packets - previous->packets;
    const auto now = positive(current.lost);
    const auto before = positive(previous->lost);
    f.lost = now >= before ? now - before : 0;
    emitted = current.emitted >= previous->emitted ? current.emitted - previous->emitted : current.emitted;
    delay = current.bufferDelay - previous->bufferDelay;
    f.nacks = diff32(current.nacks, previous->nacks);
    f.plis = diff32(current.plis, previous->plis);
  } else {
    f.packets = current.packets;
    f.lost = positive(current.lost);
    emitted = current.emitted;
    delay = current.bufferDelay;
    f.nacks = current.nacks;
    f.plis = current.plis;
  }
  f.jitterMs = static_cast<float>(current.jitter * 1000.0);
  // Without emitted frames there is nothing to divide by, and a delay sum that shrank has no
  // meaningful mean; bufferMs is then not set.
  if (delay >= 0 && emitted != 0) f.bufferMs = static_cast<float>(delay * 1000.0 / static_cast<double>(emitted));
  if (current.rttKnown) f.rttMs = static_cast<float>(current.rtt * 1000.0);
  // The after-gap total comes from the caller, not from the receiver's counters, so a receiver
  // restart does not make it count whole again.
  if (previous) {
    f.afterGap = current.afterGap >= previous->afterGap ? current.afterGap - previous->afterGap : 0;
  } else {
    f.afterGap = current.afterGap;
  }
  f.route = current.route;
  f.relay = current.relay;
  f.network = current.network;
  return f;
}

// A null source means the track is not subscribed. Audio only feeds the log; the returned figures
// come from video alone.
std::optional<NetFigures> statsStep(StatsMemory& memory, const StatsSource* audio,
                                    const StatsSource* video, std::uint64_t afterGapTotal) {
  if (!audio) {
    // The next audio sample then only sets a new base, so no logged interval spans the time
    // without a subscription.
    memory.audio.present = false;
  } else if (auto list = (*audio)(); !list) {
    base::logEvent(base::LogLevel::debug, kJitterTarget, "watch: audio stats unavailable",
                   {{"error", list.error()}});
  } else {
    reportJitterBuffer("audio", memory.audio, jitterSample(list.value()));
  }

  if (!video) {
    memory.video.present = false;
    // A new subscription may start its counters afresh, so the old snapshot must not be subtracted
    // from them.
    memory.previous.reset();
    return std::nullopt;
  }
  auto list = (*video)();
  if (!list) {
    base::logEvent(base::LogLevel::debug, kJitterTarget, "watch: video stats unavailable",
                   {{"error", list.error()}});
    return std::nullopt;
  }
  reportJitterBuffer("video", memory.video, jitterSample(list.value()));
  auto snapshot = describeRoute(list.value(), afterGapTotal);
  if (!snapshot) return std::nullopt;
  auto figures = statsDelta(memory.previous, *snapshot);
  // Counted against what the last figures saw, not against the previous snapshot: a resubscribe
  // forgets the snapshot, and the app adds these up.
  figures.afterGap = memory.afterGapSeen
                         ? (afterGapTotal >= *memory.afterGapSeen ? afterGapTotal - *memory.afterGapSeen : 0)
                         : afterGapTotal;
  // Moves on only in a step that returns figures. Units counted during failed steps therefore land
  // in the next figures: 5 seen last time and 9 now give 4.
  memory.afterGapSeen = afterGapTotal;

  base::LogFields fields{{"packets", figures.packets}, {"lost", figures.lost},
                         {"nacks", figures.nacks},     {"plis", figures.plis},
                         {"jitter_ms", oneDecimalText(figures.jitterMs)}};
  if (figures.rttMs) fields.emplace_back("rtt_ms", std::to_string(std::lround(*figures.rttMs)));
  if (figures.route) fields.emplace_back("route", *figures.route);
  if (figures.relay) fields.emplace_back("relay", *figures.relay);
  if (figures.network) fields.emplace_back("network", *figures.network);
  fields.emplace_back("after_gap", figures.afterGap);
  base::logEvent(base::LogLevel::info, kJitterTarget, "watch: net", fields);
  memory.previous = std::move(snapshot);
  return figures;
}

}  // namespace orvel::helper::watch

#pragma once

// The watch's statistics step: every 10 s the receiver figures of the game sound and the screen
// share, a jitter-buffer log line per kind, and the screen share's network figures of the
// interval for the `net` line.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "helper/watch/watch_types.hpp"
#include "rtc/media.hpp"

namespace orvel::helper::watch {

struct JitterSample {
  bool present = false;
  double delay = 0;         // jitterBufferDelay, s
  double targetDelay = 0;   // jitterBufferTargetDelay, s
  double minimumDelay = 0;  // jitterBufferMinimumDelay, s
  std::uint64_t emitted = 0;
  std::uint64_t samplesReceived = 0;
  std::uint64_t concealedSamples = 0;
};

struct RouteSnapshot {
  bool rttKnown = false;
  double rtt = 0;  // s
  std::optional<std::string> network;
  std::uint64_t packets = 0;
  std::int64_t lost = 0;
  double jitter = 0;       // s
  double bufferDelay = 0;  // s
  std::uint64_t emitted = 0;
  std::optional<std::string> route;
  std::optional<std::string> relay;
  std::uint64_t afterGap = 0;
  std::uint32_t nacks = 0;
  std::uint32_t plis = 0;
};

using StatsList = std::vector<rtc::RtcStat>;

// The first inbound-RTP entry's jitter figures; not present without one.
JitterSample jitterSample(const StatsList& list);

// Logs "watch: jitter buffer" for the interval when frames were emitted since `previous`, and
// keeps `current` when it is present.
void reportJitterBuffer(std::string_view kind, JitterSample& previous, const JitterSample& current);

std::optional<RouteSnapshot> describeRoute(const StatsList& list, std::uint64_t afterGap);
NetFigures statsDelta(const std::optional<RouteSnapshot>& previous, const RouteSnapshot& current);

// What the session keeps between steps.
struct StatsMemory {
  JitterSample audio;
  JitterSample video;
  std::optional<RouteSnapshot> previous;
  // The after-gap total at the last figures; never emptied, so that the app, which adds the
  // interval figures up, never gets a total again after a resubscribe.
  std::optional<std::uint64_t> afterGapSeen;
};

// A track's statistics, or the failure's text; none when the track is not subscribed.
using StatsSource = std::function<base::Result<StatsList>()>;

// One step: audio first, then video; the figures to post, or none.
std::optional<NetFigures> statsStep(StatsMemory& memory, const StatsSource* audio,
                                    const StatsSource* video, std::uint64_t afterGapTotal);

// Rounds to one decimal, halves away from zero.
double roundOneDecimal(double value);
std::string oneDecimalText(double value);

}  // namespace orvel::helper::watch

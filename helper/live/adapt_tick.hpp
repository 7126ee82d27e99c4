#pragma once

// Once a second: the pipeline's counters turned into rates over the past interval, the stats line
// for the app, the strain test and the step of the adaptation ladder.

#include <chrono>
#include <cstdint>

#include "helper/live/stream_state.hpp"
#include "media/starve.hpp"

namespace orvel::helper::live {

struct TickRates {
  media::RateWindow window;
  double bitsPerSecond = 0;
};

// The running totals of the encode thread, the pump and the capture.
TickBaselines tickCounters(const StreamState& state);

// Rates since `baselines`, over `elapsed` (at least 1 ms); a counter below its baseline counts 0.
TickRates tickRates(const TickBaselines& baselines, const TickBaselines& now,
                    std::chrono::nanoseconds elapsed);

// Bits per second as whole kbps: rounded half away from zero, 0 below zero or for a NaN, the
// largest u32 above it.
std::uint32_t kbpsOf(double bitsPerSecond);
// Frames per second with one decimal.
double fpsOf(float sent);

// Whether the GPU fails to keep up: a source that delivers something, falling short of 80 % of
// the frame rate, with late pictures or an encode time three times its baseline.
bool strained(const media::RateWindow& window, std::uint32_t fps, const media::StarveState& starve);

// Feeds the starvation classifier one interval; a cause it newly reports is logged once, so a
// slow stream says why.
void noteStarve(media::StarveState& starve, const media::RateWindow& window, std::uint32_t fps);

// The tick: writes the stats line, logs the rates, feeds the starvation classifier and steps the
// ladder, sending the encoder a new rung when it moved.
void adaptTick(StreamState& state);

}  // namespace orvel::helper::live

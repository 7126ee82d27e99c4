/*
 * Turns the stream's running totals into rates and uses them to report, explain and relieve a slow
 * stream. adaptTick drives it: tickCounters reads the totals, tickRates compares them with the
 * baselines kept in the stream state, and the new totals replace those baselines, so a tick covers
 * just the time since the one before. The rates go out as a stats message and a debug log. The
 * same window is then tested for strain, given to the starvation classifier and, where the stream
 * has a ladder, may lead to a new rung for the encoder.
 */
#include "helper/live/adapt_tick.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/log.hpp"
#include "helper/shell/ipc.hpp"

namespace orvel::helper::live {

namespace {

// A total that fell, as after a restart from zero, yields 0; the plain unsigned subtraction would
// wrap to a huge number and so to an absurd rate.
std::uint64_t delta(std::uint64_t now, std::uint64_t before) {
  return now < before ? 0 : now - before;
}

}  // namespace

TickBaselines tickCounters(const StreamState& state) {
  TickBaselines c;
  const auto& e = *state.encodeStats;
  c.taken = e.captured.load();
  c.encoded = e.access_units.load();
  c.encodeCalls = e.encodes.load();
  c.encodeUs = e.encode_us_total.load();
  c.sent = state.sendStats->framesSent.load();
  c.bytes = state.sendStats->bytesSent.load();
  if (state.captureStats) {
    c.captureFrames = state.captureStats->arrived.load();
    c.captureDelayUs = state.captureStats->delay_sum_us.load();
  }
  return c;
}

TickRates tickRates(const TickBaselines& before, const TickBaselines& now,
                    std::chrono::nanoseconds elapsed) {
  // In seconds. The floor of 1 ms keeps the divisions below away from zero when two ticks fall
  // together; 30 frames in 500 ms give 30 / 0.5 = 60 per second.
  const double window =
      std::max(std::chrono::duration<double>(std::max(elapsed, std::chrono::nanoseconds(0))).count(),
               0.001);
  TickRates r;
  r.window.captured = static_cast<float>(static_cast<double>(delta(now.taken, before.taken)) / window);
  r.window.encoded = static_cast<float>(static_cast<double>(delta(now.encoded, before.encoded)) / window);
  r.window.sent = static_cast<float>(static_cast<double>(delta(now.sent, before.sent)) / window);
  // An average per frame that arrived, not per second: the divisor is a count, raised to 1 so that
  // an idle window gives a finite result. 120000 us over 60 frames is 2000 us, so 2 ms.
  r.window.delay_ms = static_cast<float>(
      static_cast<double>(delta(now.captureDelayUs, before.captureDelayUs)) /
      static_cast<double>(std::max<std::uint64_t>(1, delta(now.captureFrames, before.captureFrames))) /
      1000.0);
  r.window.encode_ms = static_cast<float>(
      static_cast<double>(delta(now.encodeUs, before.encodeUs)) /
      static_cast<double>(std::max<std::uint64_t>(1, delta(now.encodeCalls, before.encodeCalls))) /
      1000.0);
  r.bitsPerSecond = static_cast<double>(delta(now.bytes, before.bytes)) * 8.0 / window;
  return r;
}

std::uint32_t kbpsOf(double bitsPerSecond) {
  const double kbps = std::round(bitsPerSecond / 1000.0);
  // A NaN fails every comparison: it is taken as nothing sent.
  if (!(kbps > 0)) return 0;
  // The bound is 2^32 - 256; anything above it, infinity included, saturates, because casting a
  // double that does not fit the integer is undefined.
  if (kbps > 4294967040.0) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(kbps);
}

double fpsOf(float sent) {
  return std::round(static_cast<double>(sent) * 10.0) / 10.0;
}

// At 60 fps the bar f is 48. Capturing 40 with a delay of 5 ms is strain; so is the same shortfall
// with an encode time of 6 ms against a known baseline of 2 ms. A low rate alone is not enough,
// and a source below 0.5 frames a second counts as still.
bool strained(const media::RateWindow& w, std::uint32_t fps, const media::StarveState& starve) {
  const float f = 0.8f * static_cast<float>(std::max<std::uint32_t>(1, fps));
  if (w.captured < 0.5f) return false;
  if (!(w.captured < f || w.encoded < f)) return false;
  return w.delay_ms >= 4.0f ||
         (w.encode_ms >= 1.0f && starve.baseline_known && w.encode_ms >= 3.0f * starve.baseline_ms);
}

void noteStarve(media::StarveState& starve, const media::RateWindow& window, std::uint32_t fps) {
  const auto report = media::classifyStarve(starve, window, std::max<std::uint32_t>(1, fps), false);
  if (!report) return;
  base::logEvent(
      base::LogLevel::info, kLiveTarget,
      "live: the stream is starved: " + std::string(media::starveCauseName(report->cause)),
      {{"rate", report->number}});
}

void adaptTick(StreamState& state) {
  const auto now = std::chrono::steady_clock::now();
  const auto counters = tickCounters(state);
  const auto rates = tickRates(state.baselines, counters, now - state.lastTick);
  // The baselines take the same readings the rates were made from: reading the counters again here
  // would lose whatever was counted in between.
  state.baselines = counters;
  state.lastTick = now;

  const auto& e = *state.encodeStats;
  const std::uint32_t fps = e.fps.load();
  proto::FromLiveStats stats;
  stats.codec = e.codec.load() == VideoCodec::av1 ? VideoCodec::av1 : VideoCodec::h264;
  stats.width = e.width.load();
  stats.height = e.height.load();
  stats.fps = fpsOf(rates.window.sent);
  stats.kbps = kbpsOf(rates.bitsPerSecond);
  stats.targetKbps = state.sendStats->targetKbps.load();
  stats.keyframes = static_cast<std::int64_t>(e.keyframes.load());
  stats.gameAudio = state.gameAudioPhase == GameAudioPhase::running;
  stats.encoder = state.encoderIsX264 ? proto::StreamEncoder::x264 : proto::StreamEncoder::auto_;
  shell::sendFromLive(shell::ipcSender(), proto::FromLive{stats});

  const auto& w = rates.window;
  base::logEvent(base::LogLevel::debug, kLiveTarget, "live: rates",
                 {{"captured", static_cast<double>(w.captured)},
                  {"encoded", static_cast<double>(w.encoded)},
                  {"sent", static_cast<double>(w.sent)},
                  {"delay_ms", static_cast<double>(w.delay_ms)},
                  {"encode_ms", static_cast<double>(w.encode_ms)},
                  {"keyframe_requests",
                   static_cast<std::uint64_t>(state.sendStats->keyframeRequests.load())}});

  // Judged before noteStarve hands the state to the classifier, which may change it, so the encode
  // time is held against the baseline that earlier ticks left.
  const bool strain = strained(w, fps, state.starve);
  noteStarve(state.starve, w, fps);
  if (!state.ladder) return;
  const auto rung = media::ladderTick(*state.ladder, strain);
  if (!rung) return;
  const auto& first = state.ladder->rungs.front();
  base::logEvent(base::LogLevel::warn, kLiveTarget, "live: the stream adapts to the GPU",
                 {{"resolution", media::ceilingLabel(rung->ceiling)},
                  {"fps", rung->fps},
                  {"ceiling", media::ceilingLabel(first.ceiling)},
                  {"ceiling_fps", first.fps},
                  {"encode_ms", static_cast<double>(w.encode_ms)},
                  {"captured", static_cast<double>(w.captured)},
                  {"encoded", static_cast<double>(w.encoded)}});
  state.encoderCommands.send(media::SetRung{rung->fps, rung->ceiling});
}

}  // namespace orvel::helper::live

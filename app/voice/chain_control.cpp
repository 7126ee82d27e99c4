/*
 * Wraps the native capture and render controls so that a std::exception from the library becomes a
 * warning and an empty result. State comes in through of(), which copies the library's record into
 * a plain struct with signed counters, and goes out as a log line or, for the capture chain, JSON.
 * Settings go the other way, through captureSettingsOf into configure. The chain objects need a
 * control that is not null, which captureChainOver and renderChainOver check before making one.
 * The delayed log checks use only the abstract chains, so they work over any implementation.
 */
#include "app/voice/chain_control.hpp"

#include <cmath>
#include <cstdio>
#include <limits>

#include "app/log/logging.hpp"

namespace orvel::voice {

namespace {

const log::Logger& voiceLog() {
  static const log::Logger log("voice");
  return log;
}

// Clamps instead of wrapping: a count of 2^63 or more gives the largest signed value, where a
// plain cast would turn negative.
std::int64_t counter(std::uint64_t value) {
  constexpr auto most = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(value > most ? most : value);
}

// One decimal; "-inf" for minus infinity and for not a number.
std::string peakText(double db) {
  if (std::isnan(db) || (std::isinf(db) && db < 0)) return "-inf";
  char text[64];
  // Rounded for reading: -3.24 becomes "-3.2".
  std::snprintf(text, sizeof text, "%.1f", db);
  return text;
}

// Runs one library call; a failure is the prefix and the library's text on "voice".
template <class F>
auto guarded(const char* prefix, F&& call) -> std::optional<decltype(call())> {
  try {
    // The result gets one more optional around it. A call that itself returns an optional
    // therefore gives two layers: the outer is empty on failure, the inner when there was no
    // value.
    return call();
  } catch (const std::exception& error) {
    voiceLog().warning(std::string(prefix) + error.what());
    return std::nullopt;
  }
}

// For calls without a result, since there is no optional of void. The caller does not learn of a
// failure; it shows only in the log.
template <class F>
void guardedVoid(const char* prefix, F&& call) {
  try {
    call();
  } catch (const std::exception& error) {
    voiceLog().warning(std::string(prefix) + error.what());
  }
}

}  // namespace

CaptureChainState CaptureChainState::of(const native::CaptureState& s) {
  return CaptureChainState{
      .installed = s.installed,
      .enabled = s.enabled,
      .initializes = counter(s.initializes),
      .frames = counter(s.frames),
      .passed = counter(s.passed),
      .rate = s.rate,
      .channels = s.channels,
      .inPeakDb = s.inPeakDb,
      .outPeakDb = s.outPeakDb,
      .gated = counter(s.gated),
      .inPeakHoldDb = s.inPeakHoldDb,
  };
}

// Leaves out the installed flag, the initialize count and the peaks, which toJson() carries.
std::string CaptureChainState::text() const {
  return std::string("capture chain ") + (enabled ? "on" : "off") + ": " + std::to_string(frames) +
         " frames processed, " + std::to_string(passed) + " passed through, " + std::to_string(gated) +
         " gated, " + std::to_string(rate) + "Hz/" + std::to_string(channels) + " ch";
}

proto::Json CaptureChainState::toJson() const {
  proto::Json json = proto::Json::object();
  json["installed"] = installed;
  json["enabled"] = enabled;
  json["initializes"] = initializes;
  json["frames"] = frames;
  json["passed"] = passed;
  json["rate"] = rate;
  json["channels"] = channels;
  json["inPeakDb"] = inPeakDb;
  json["outPeakDb"] = outPeakDb;
  json["gated"] = gated;
  json["inPeakHoldDb"] = inPeakHoldDb;
  return json;
}

// Maps the library's number to a state. Whatever lies past 4, such as 7, becomes unavailable, so
// an unknown number cannot turn into a value outside the enum.
StrongState strongStateOf(std::uint8_t value) {
  switch (value) {
    case 0:
      return StrongState::off;
    case 1:
      return StrongState::loading;
    case 2:
      return StrongState::ready;
    case 3:
      return StrongState::running;
    case 4:
      return StrongState::fellBehind;
    default:
      return StrongState::unavailable;
  }
}

// With no default case, a compiler can point out a state added without a name. The empty text at
// the end covers values outside the enum.
std::string_view strongStateName(StrongState state) {
  switch (state) {
    case StrongState::off:
      return "off";
    case StrongState::loading:
      return "loading";
    case StrongState::ready:
      return "ready";
    case StrongState::running:
      return "running";
    case StrongState::fellBehind:
      return "fellBehind";
    case StrongState::unavailable:
      return "unavailable";
  }
  return "";
}

RenderChainState RenderChainState::of(const native::RenderState& s) {
  // The first counter of the native state is the library's own.
  return RenderChainState{
      .installed = s.installed,
      .on = s.on,
      .headroomDb = s.headroomDb,
      .frames = counter(s.frames),
      .passed = counter(s.passed),
      .rate = s.rate,
      .channels = s.channels,
      .limited = counter(s.limited),
      .peakIn = s.peakInDb,
      .peakOut = s.peakOutDb,
  };
}

std::string RenderChainState::text() const {
  char headroom[64];
  // No decimals here: 18.4 shows as "18".
  std::snprintf(headroom, sizeof headroom, "%.0f", headroomDb);
  return std::string("render hook: ") + (installed ? "installed" : "not installed") + ", " + (on ? "on" : "off") +
         " at +" + headroom + " dB, " + std::to_string(frames) + " frames, " + std::to_string(passed) +
         " passed, " + std::to_string(rate) + " Hz x" + std::to_string(channels) + ", " +
         std::to_string(limited) + " limited, peak in " + peakText(peakIn) + " out " + peakText(peakOut) +
         " dBFS";
}

native::CaptureSettings captureSettingsOf(const settings::VoiceProcessing& processing,
                                          bool voiceGate) {
  native::CaptureSettings s;
  s.enabled = true;
  // True for each filter but off, so the strong filter sets both this and strongDenoise below.
  s.denoise = processing.noiseFilter != settings::NoiseFilter::off;
  s.autoGain = processing.agc;
  // Passed as the enum's number, so reordering the compressor's values would change what the
  // library is told.
  s.compressor = static_cast<std::uint8_t>(processing.compressor);
  // The square makes low settings much quieter: 1 stays 1, 0.5 gives 0.25 (about -12 dB) and 0.1
  // gives 0.01 (-40 dB).
  s.inputGain = static_cast<float>(processing.micLevel * processing.micLevel);
  s.flag6 = false;
  s.voiceGate = voiceGate;
  s.gateSensitivity = static_cast<float>(processing.vadSensitivity);
  s.gateHoldMs = static_cast<float>(processing.vadHoldMs);
  s.flag10 = true;
  s.clickFilter = processing.clickFilter;
  s.strongDenoise = processing.noiseFilter == settings::NoiseFilter::strong;
  return s;
}

std::optional<CaptureChainState> NativeCaptureChain::state() {
  return guarded("capture chain: state failed: ", [&] { return CaptureChainState::of(control_->state()); });
}

// The native record is rebuilt in full on each call, so the caller passes the complete settings,
// not just what changed.
void NativeCaptureChain::configure(const settings::VoiceProcessing& processing, bool voiceGate) {
  guardedVoid("capture chain: configure failed: ",
              [&] { control_->configure(captureSettingsOf(processing, voiceGate)); });
}

std::optional<double> NativeCaptureChain::gain() {
  auto read = guarded("capture chain: gain not read: ", [&] { return control_->gain(); });
  // The first test is a call that failed and is already logged, the second a call that worked but
  // had no gain to give. The caller sees none for both.
  if (!read || !*read) return std::nullopt;
  return static_cast<double>(**read);
}

std::optional<double> NativeCaptureChain::levelError() {
  auto read = guarded("capture chain: level not read: ", [&] { return control_->levelError(); });
  if (!read || !*read) return std::nullopt;
  return static_cast<double>(**read);
}

void NativeCaptureChain::seedGain(double db) {
  guardedVoid("capture chain: seed failed: ", [&] { control_->seedGain(static_cast<float>(db)); });
}

void NativeCaptureChain::setLearning(bool on) {
  guardedVoid("capture chain: learning not set: ", [&] { control_->setLearning(on); });
}

// None means the call failed; StrongState::unavailable means it worked but gave a number without a
// state of its own.
std::optional<StrongState> NativeCaptureChain::strongState() {
  return guarded("capture chain: strong state failed: ", [&] { return strongStateOf(control_->strongState()); });
}

void NativeCaptureChain::strongReset() {
  guardedVoid("capture chain: strong reset failed: ", [&] { control_->strongReset(); });
}

void NativeRenderChain::configure(bool on, double headroomDb) {
  guardedVoid("render hook: configure failed: ",
              [&] { control_->configure(on, static_cast<float>(headroomDb)); });
}

std::optional<RenderChainState> NativeRenderChain::state() {
  return guarded("render hook: state not read: ", [&] { return RenderChainState::of(control_->state()); });
}

// A null control gives a null chain, so the methods can use control_ unchecked and callers test
// the chain pointer instead.
std::shared_ptr<CaptureChain> captureChainOver(std::shared_ptr<native::CaptureChainControl> control) {
  if (!control) return nullptr;
  return std::make_shared<NativeCaptureChain>(std::move(control));
}

std::shared_ptr<RenderChain> renderChainOver(std::shared_ptr<native::RenderChainControl> control) {
  if (!control) return nullptr;
  return std::make_shared<NativeRenderChain>(std::move(control));
}

platform::Timer logCaptureChain(std::shared_ptr<CaptureChain> chain, platform::Clock& clock) {
  // The callback shares ownership of the chain, so it is still there when the timer fires. The
  // state is read then, not now, and so shows what the chain did in the meantime.
  return clock.start(kChainLogDelay, [chain = std::move(chain)] {
    if (!chain) return;
    const auto state = chain->state();
    if (!state) return;
    // Frames passed through with none processed mean that sound arrived in a form the chain does
    // not take: 0 processed and 500 passed warns. With both at 0 no sound has come yet, which is
    // only noted.
    if (state->enabled && state->frames == 0 && state->passed >= 1) {
      voiceLog().warning(state->text() + ": libwebrtc did not hand it 48 kHz mono frames");
    } else {
      voiceLog().info(state->text());
    }
  });
}

platform::Timer logRenderChain(std::shared_ptr<RenderChain> chain, platform::Clock& clock) {
  return clock.start(kChainLogDelay, [chain = std::move(chain)] {
    if (!chain) return;
    const auto state = chain->state();
    if (!state) return;
    // A hook that is off does not warn, however many frames it passed.
    if (state->on && state->frames == 0 && state->passed >= 1) {
      voiceLog().warning(state->text() + ": libwebrtc did not hand it 16, 32 or 48 kHz frames");
    } else {
      voiceLog().info(state->text());
    }
  });
}

std::function<void()> chainLogsAfterConnect(std::shared_ptr<platform::SessionChannel> host,
                                            std::shared_ptr<CaptureChain> capture,
                                            std::shared_ptr<RenderChain> render,
                                            platform::Clock& clock) {
  struct Checks {
    platform::Timer capture;
    platform::Timer render;
  };
  // A std::function must be copyable, so the timers sit behind a shared pointer and copies of the
  // function share one pair. When the last copy goes, the waiting checks go with it.
  auto checks = std::make_shared<Checks>();
  // The clock is held by reference and has to outlive the returned function.
  return [host = std::move(host), capture = std::move(capture), render = std::move(render), &clock,
          checks] {
    platform::logVoiceDsp(host.get());
    // Assigning the new timer lets go of the older one. The chain is copied, not moved, because
    // the function runs again at the next connection.
    if (capture) checks->capture = logCaptureChain(capture, clock);
    if (render) checks->render = logRenderChain(render, clock);
  };
}

}  // namespace orvel::voice

#pragma once

// The app's control of the native audio chains in the voice path: the capture chain that cleans
// the microphone before it is sent (noise filters, click filter, automatic gain with a learned
// gain per microphone, compressor, voice gate), and the render hook's limiter on the played mix.
// The operations call into the native library synchronously and never throw: a failure is a
// warning on "voice" with the library's text, and gives none or does nothing.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/native/native_chains.hpp"
#include "app/platform/clock.hpp"
#include "app/platform/runner_channels.hpp"
#include "native/native_types.hpp"
// moc trips over the wire-record templates; it needs none of them.
#ifndef Q_MOC_RUN
#include "app/settings/settings_values.hpp"
#endif

namespace orvel::voice {

struct CaptureChainState {
  bool installed = false;
  bool enabled = false;
  std::int64_t initializes = 0;
  std::int64_t frames = 0;
  std::int64_t passed = 0;
  std::int64_t rate = 0;
  std::int64_t channels = 0;
  double inPeakDb = -120;
  double outPeakDb = -120;
  std::int64_t gated = 0;
  double inPeakHoldDb = -120;

  static CaptureChainState of(const native::CaptureState& state);
  // "capture chain on: 500 frames processed, 0 passed through, 3 gated, 48000Hz/1 ch"
  std::string text() const;
  proto::Json toJson() const;
  friend bool operator==(const CaptureChainState&, const CaptureChainState&) = default;
};

// The strong noise filter.
enum class StrongState { off, loading, ready, running, fellBehind, unavailable };
StrongState strongStateOf(std::uint8_t value);
std::string_view strongStateName(StrongState state);

struct RenderChainState {
  bool installed = false;
  bool on = false;
  double headroomDb = 0;
  std::int64_t frames = 0;
  std::int64_t passed = 0;
  std::int64_t rate = 0;
  std::int64_t channels = 0;
  std::int64_t limited = 0;
  double peakIn = -120;  // dBFS
  double peakOut = -120;

  static RenderChainState of(const native::RenderState& state);
  // "render hook: installed, on at +18 dB, 100 frames, 0 passed, 48000 Hz x2, 4 limited, peak
  // in -3.2 out -1.0 dBFS"
  std::string text() const;
  friend bool operator==(const RenderChainState&, const RenderChainState&) = default;
};

// The native capture settings made of the processing settings and the voice gate.
native::CaptureSettings captureSettingsOf(const settings::VoiceProcessing& processing,
                                          bool voiceGate);

class CaptureChain {
 public:
  virtual ~CaptureChain() = default;
  virtual std::optional<CaptureChainState> state() = 0;
  virtual void configure(const settings::VoiceProcessing& processing, bool voiceGate) = 0;
  virtual std::optional<double> gain() = 0;
  virtual std::optional<double> levelError() = 0;
  virtual void seedGain(double db) = 0;
  virtual void setLearning(bool on) = 0;
  virtual std::optional<StrongState> strongState() = 0;
  virtual void strongReset() = 0;
};

class RenderChain {
 public:
  virtual ~RenderChain() = default;
  virtual void configure(bool on, double headroomDb) = 0;
  virtual std::optional<RenderChainState> state() = 0;
};

class NativeCaptureChain final : public CaptureChain {
 public:
  explicit NativeCaptureChain(std::shared_ptr<native::CaptureChainControl> control)
      : control_(std::move(control)) {}
  std::optional<CaptureChainState> state() override;
  void configure(const settings::VoiceProcessing& processing, bool voiceGate) override;
  std::optional<double> gain() override;
  std::optional<double> levelError() override;
  void seedGain(double db) override;
  void setLearning(bool on) override;
  std::optional<StrongState> strongState() override;
  void strongReset() override;

 private:
  std::shared_ptr<native::CaptureChainControl> control_;
};

class NativeRenderChain final : public RenderChain {
 public:
  explicit NativeRenderChain(std::shared_ptr<native::RenderChainControl> control)
      : control_(std::move(control)) {}
  void configure(bool on, double headroomDb) override;
  std::optional<RenderChainState> state() override;

 private:
  std::shared_ptr<native::RenderChainControl> control_;
};

// The chains over the opened native controls; none without them.
std::shared_ptr<CaptureChain> captureChainOver(std::shared_ptr<native::CaptureChainControl> control);
std::shared_ptr<RenderChain> renderChainOver(std::shared_ptr<native::RenderChainControl> control);

// After a room connection: 5 s later the chain's state goes into the log, as a warning when the
// chain is on but was handed no frame it could process. The check runs while the timer is kept.
platform::Timer logCaptureChain(std::shared_ptr<CaptureChain> chain, platform::Clock& clock);
platform::Timer logRenderChain(std::shared_ptr<RenderChain> chain, platform::Clock& clock);

inline constexpr platform::Millis kChainLogDelay{5000};

// The check after each connection of a call's media room: at once whether the host blocks the
// system's own voice processing, then the two chains' states side by side, each 5 s later. A
// newer connection's checks take the place of those still waiting.
std::function<void()> chainLogsAfterConnect(std::shared_ptr<platform::SessionChannel> host,
                                            std::shared_ptr<CaptureChain> capture,
                                            std::shared_ptr<RenderChain> render,
                                            platform::Clock& clock);

}  // namespace orvel::voice

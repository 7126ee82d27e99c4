#pragma once

// The voice path's audio chains in the native library, as the voice session drives them: the
// capture chain's settings, gain and counters, the render hook's limiter.

#include <memory>
#include <optional>
#include <string>

#include "app/native/ptt_hook.hpp"
#include "native/native_types.hpp"

namespace orvel::native {

class AudioChain {
 public:
  explicit AudioChain(std::string name) : name(std::move(name)) {}
  virtual ~AudioChain() = default;
  const std::string name;  // "capture" or "render"
};

// Each call answers from the library's state at once; a failure of the library is thrown.
class CaptureChainControl final : public AudioChain {
 public:
  CaptureChainControl() : AudioChain("capture") {}
  void configure(const CaptureSettings& settings);
  std::optional<float> gain();
  CaptureHealth health();
  std::optional<float> levelError();
  void seedGain(float db);
  void setLearning(bool on);
  CaptureState state();
  void strongReset();
  std::uint8_t strongState();
};

class RenderChainControl final : public AudioChain {
 public:
  RenderChainControl() : AudioChain("render") {}
  void configure(bool on, float headroomDb);
  RenderState state();
};

// Present only with the native library; the "voice" logger says why not otherwise.
std::shared_ptr<CaptureChainControl> openCaptureChain(const PttHook& hook);
std::shared_ptr<RenderChainControl> openRenderChain(const PttHook& hook);

}  // namespace orvel::native

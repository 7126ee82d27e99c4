/*
 * Forwards the voice session's chain calls to the matching native operations. The control objects
 * hold no chain state and no reference to the library: each call finds it through loaded(), so it
 * throws StateError once the library is shut down. The open functions decide whether a session
 * gets a control at all.
 */
#include "app/native/native_chains.hpp"

#include "app/log/logging.hpp"
#include "app/native/native_bridge.hpp"

namespace orvel::native {

void CaptureChainControl::configure(const CaptureSettings& settings) {
  captureChainConfigure(settings);
}
std::optional<float> CaptureChainControl::gain() {
  return captureChainGain();
}
CaptureHealth CaptureChainControl::health() {
  return captureChainHealth();
}
std::optional<float> CaptureChainControl::levelError() {
  return captureChainLevelError();
}
void CaptureChainControl::seedGain(float db) {
  captureChainSeedGain(db);
}
void CaptureChainControl::setLearning(bool on) {
  captureChainSetLearning(on);
}
CaptureState CaptureChainControl::state() {
  return captureChainState();
}
void CaptureChainControl::strongReset() {
  captureChainStrongReset();
}
std::uint8_t CaptureChainControl::strongState() {
  return captureChainStrongState();
}

void RenderChainControl::configure(bool on, float headroomDb) {
  renderChainConfigure(on, headroomDb);
}
RenderState RenderChainControl::state() {
  return renderChainState();
}

// Null when the hook is not available, so callers must test the result before using it.
std::shared_ptr<CaptureChainControl> openCaptureChain(const PttHook& hook) {
  if (!hook.available()) {
    log::Logger("voice").warning("capture chain: no native library");
    return nullptr;
  }
  return std::make_shared<CaptureChainControl>();
}

// Same rule as openCaptureChain, decided separately, with its own warning text.
std::shared_ptr<RenderChainControl> openRenderChain(const PttHook& hook) {
  if (!hook.available()) {
    log::Logger("voice").warning("render hook: no native library");
    return nullptr;
  }
  return std::make_shared<RenderChainControl>();
}

}  // namespace orvel::native

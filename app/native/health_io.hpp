#pragma once

// The app's typed access to the facts and fixes behind the voice health checks, over the native
// library: microphone consent, endpoint states, the microphone probe, the capture counters,
// communications ducking, the system's sound pages; and the default devices, the program in
// front and the mixer. Reads turn failures into empty answers and log them quietly; only the
// two endpoint writes report failures.

#include <qcoro/qcorotask.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/native/native_stream.hpp"
#include "app/native/ptt_hook.hpp"
#include "app/platform/capabilities.hpp"
#include "app/platform/clock.hpp"
#include "app/settings/windows_change_undo.hpp"

namespace orvel::native {

// The microphone privacy switches that apply to this executable.
struct Consent {
  std::optional<std::string> apps;
  std::optional<std::string> desktopApps;
  std::optional<std::string> thisApp;
  std::optional<std::string> device;

  // The switch the user must turn on, the per-app one first; none when nothing is denied.
  std::optional<std::string> deniedToggle() const;
  bool denied() const { return deniedToggle().has_value(); }
  // "consent: this app Allow, desktop apps -, apps -, device -"
  std::string text() const;
  friend bool operator==(const Consent&, const Consent&) = default;
};

struct EndpointHealth {
  std::string id;
  std::string name;
  bool muted = false;
  double volume = 0;  // scalar 0..1
  double peak = 0;    // 0..1
  bool bluetooth = false;
  bool handsFree = false;
  std::string note;
  // "Mic: on, 46 %, peak 0.100, Bluetooth hands-free, a note"
  std::string text() const;
  friend bool operator==(const EndpointHealth&, const EndpointHealth&) = default;
};

struct ProbeLevel {
  std::string id;
  std::string name;
  bool bluetooth = false;
  double peakDb = -120;
  std::int64_t voiceMs = 0;
  std::int64_t soundMs = 0;
  bool onlyZeros = true;
  bool failed = false;
  friend bool operator==(const ProbeLevel&, const ProbeLevel&) = default;
};

enum class SystemPage { micPrivacy, sound, soundControlPanel };

// The program and argument that open a page.
struct PageCommand {
  std::string program;
  std::string argument;
};
// The pages' own commands where they exist; on this desktop the sound settings stand in.
PageCommand pageCommand(SystemPage page);

// An endpoint that did not answer a write in time.
class EndpointTimeout : public std::runtime_error {
 public:
  EndpointTimeout() : std::runtime_error("the endpoint did not answer") {}
};

// Runs an endpoint write: a library text with "no answer within" becomes EndpointTimeout, any
// other failure passes on.
QCoro::Task<> guardedEndpointWrite(std::function<QCoro::Task<>()> write);

class NativeHealthIo final : public settings::HealthAccess {
 public:
  NativeHealthIo(bool captureChainOn, std::string exePath)
      : captureChainOn_(captureChainOn), exePath_(std::move(exePath)) {}

  Consent consent();
  // One starting level per microphone; failures pass to the caller.
  QCoro::Task<std::vector<ProbeLevel>> probeStart(bool includeHandsFree, std::vector<std::string> exclude = {});
  std::vector<ProbeLevel> probeRead();
  QCoro::Task<> probeStop();
  QCoro::Task<std::optional<EndpointHealth>> endpointHealth(std::string id, bool capture);
  QCoro::Task<std::vector<EndpointHealth>> captureEndpoints();
  // (frames, silent run) while the capture chain is on and counting.
  std::optional<std::pair<std::int64_t, std::int64_t>> captureHealth();
  // Each listen starts a watch; cancelling ends it.
  Stream<bool> ducks();
  void openPage(SystemPage page);

  // HealthAccess
  QCoro::Task<std::optional<::orvel::settings::EndpointState>> endpoint(std::string id,
                                                                        bool capture) override;
  QCoro::Task<> setMute(std::string id, bool muted) override;
  QCoro::Task<> setVolume(std::string id, double scalar) override;
  std::optional<std::int64_t> duckingPreference() override;
  QCoro::Task<> setDuckingPreference(std::optional<std::int64_t> value) override;

 private:
  bool captureChainOn_;
  std::string exePath_;
  std::map<std::string, std::pair<bool, std::string>> probeTable_;  // id → bluetooth, name
};

// The health access when the build has it, else none.
std::shared_ptr<NativeHealthIo> healthIoFor(const platform::Capabilities& caps, bool captureChainOn,
                                            std::string exePath);

// One playback endpoint of the mixer snapshot, and its sessions.
enum class MixerSessionState { active, inactive, expired };
struct MixerSession {
  std::int64_t pid = 0;
  std::string processName;
  MixerSessionState state = MixerSessionState::active;
  double peak = 0;
  double volume = 0;
  bool muted = false;
  friend bool operator==(const MixerSession&, const MixerSession&) = default;
};
struct MixerEndpoint {
  std::string id;
  std::string name;
  bool consoleDefault = false;
  bool communicationsDefault = false;
  std::vector<MixerSession> sessions;
  std::string format;
  double masterVolume = 0;
  double masterPeak = 0;  // the master volume in dB
  double mixPeak = 0;
  friend bool operator==(const MixerEndpoint&, const MixerEndpoint&) = default;
};

// The default devices (logger "audio-default"), the program in front and the mixer, each with a
// 2 s limit on the app's clock.
class DefaultDevices {
 public:
  using Lookup = std::function<QCoro::Task<std::optional<std::string>>()>;
  DefaultDevices(const platform::Capabilities& caps, std::shared_ptr<PttHook> hook,
                 platform::Clock& clock)
      : caps_(caps), hook_(std::move(hook)), clock_(clock) {}

  QCoro::Task<std::optional<std::string>> defaultInputDevice(Lookup lookup = {});
  QCoro::Task<std::optional<std::string>> defaultOutputDevice(Lookup lookup = {});
  QCoro::Task<std::string> foregroundProcess();
  QCoro::Task<std::vector<MixerEndpoint>> mixerSnapshot();

 private:
  QCoro::Task<std::optional<std::string>> read(std::string what, Lookup lookup, bool input);

  platform::Capabilities caps_;
  std::shared_ptr<PttHook> hook_;
  platform::Clock& clock_;
  bool failureLogged_ = false;
};

}  // namespace orvel::native

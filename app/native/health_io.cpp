#include "app/native/health_io.hpp"

#include <QProcess>
#include <QStandardPaths>
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <limits>

#include "app/log/logging.hpp"
#include "app/native/native_bridge.hpp"

namespace orvel::native {

namespace {

const log::Logger& healthLog() {
  static const log::Logger log("health");
  return log;
}

const log::Logger& defaultLog() {
  static const log::Logger log("audio-default");
  return log;
}

constexpr platform::Millis kLimit{2000};

bool isDeny(const std::optional<std::string>& value) {
  if (!value) return false;
  std::string lower = *value;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return lower == "deny";
}

std::int64_t clampedCount(std::uint64_t value) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(std::min(value, kMax));
}

EndpointHealth healthOf(const EndpointState& e) {
  return EndpointHealth{e.id, e.name, e.muted, e.volume, e.peak, e.bluetooth, e.handsFree, e.note};
}

std::string failureText(const std::exception& error) {
  return error.what();
}

}  // namespace

QCoro::Task<> guardedEndpointWrite(std::function<QCoro::Task<>()> write) {
  bool timedOut = false;
  try {
    co_await write();
  } catch (const NativeError& e) {
    if (std::string(e.what()).find("no answer within") == std::string::npos) throw;
    timedOut = true;
  }
  if (timedOut) throw EndpointTimeout();
}

std::optional<std::string> Consent::deniedToggle() const {
  if (isDeny(thisApp)) return "Orvel in the microphone list";
  if (isDeny(desktopApps)) return "Let desktop apps access your microphone";
  if (isDeny(apps)) return "Microphone access for apps";
  if (isDeny(device)) return "Microphone access";
  return std::nullopt;
}

std::string Consent::text() const {
  const auto show = [](const std::optional<std::string>& v) { return v.value_or("-"); };
  return "consent: this app " + show(thisApp) + ", desktop apps " + show(desktopApps) + ", apps " + show(apps) +
         ", device " + show(device);
}

std::string EndpointHealth::text() const {
  char peakText[32];
  std::snprintf(peakText, sizeof peakText, "%.3f", peak);
  std::string out = name + ": " + (muted ? "muted" : "on") + ", " +
                    std::to_string(static_cast<long long>(std::lround(volume * 100))) + " %, peak " + peakText;
  if (bluetooth) out += ", Bluetooth";
  if (handsFree) out += " hands-free";
  if (!note.empty()) out += ", " + note;
  return out;
}

PageCommand pageCommand(SystemPage page) {
  switch (page) {
    case SystemPage::micPrivacy:
      return {"explorer.exe", "ms-settings:privacy-microphone"};
    case SystemPage::sound:
      return {"explorer.exe", "ms-settings:sound"};
    case SystemPage::soundControlPanel:
      return {"control.exe", "mmsys.cpl,,1"};
  }
  return {"explorer.exe", "ms-settings:sound"};
}

Consent NativeHealthIo::consent() {
  try {
    const MicConsent c = micConsent(exePath_);
    return Consent{c.apps, c.desktopApps, c.thisApp, c.device};
  } catch (const std::exception& error) {
    healthLog().fine("consent not read: " + log::errorTypeName(error));
    return {};
  }
}

QCoro::Task<std::vector<ProbeLevel>> NativeHealthIo::probeStart(bool includeHandsFree, std::vector<std::string> exclude) {
  const auto mics = co_await micProbeStart(std::move(exclude), includeHandsFree);
  probeTable_.clear();
  std::vector<ProbeLevel> out;
  for (const ProbeMic& m : mics) {
    probeTable_[m.id] = {m.bluetooth, m.name};
    out.push_back(ProbeLevel{m.id, m.name, m.bluetooth, -120, 0, 0, true, false});
  }
  co_return out;
}

std::vector<ProbeLevel> NativeHealthIo::probeRead() {
  try {
    std::vector<ProbeLevel> out;
    for (const ProbeReading& r : micProbeRead()) {
      const auto known = probeTable_.find(r.id);
      const bool bluetooth = known != probeTable_.end() && known->second.first;
      const std::string name = known != probeTable_.end() ? known->second.second : std::string();
      out.push_back(ProbeLevel{r.id, name, bluetooth, r.peakDb, r.voiceMs, r.soundMs, r.onlyZeros, r.failed});
    }
    return out;
  } catch (const std::exception& error) {
    healthLog().fine("probe not read: " + log::errorTypeName(error));
    return {};
  }
}

QCoro::Task<> NativeHealthIo::probeStop() {
  try {
    co_await micProbeStop();
  } catch (const std::exception&) {
  }
}

QCoro::Task<std::optional<EndpointHealth>> NativeHealthIo::endpointHealth(std::string id, bool capture) {
  try {
    const EndpointState e = co_await endpointState(std::move(id), capture);
    co_return healthOf(e);
  } catch (const std::exception& error) {
    healthLog().fine("endpoint not read: " + log::errorTypeName(error));
    co_return std::nullopt;
  }
}

QCoro::Task<std::vector<EndpointHealth>> NativeHealthIo::captureEndpoints() {
  std::vector<EndpointHealth> out;
  try {
    for (const EndpointState& e : co_await native::captureEndpoints()) out.push_back(healthOf(e));
  } catch (const std::exception& error) {
    healthLog().fine("microphones not listed: " + log::errorTypeName(error));
    out.clear();
  }
  co_return out;
}

std::optional<std::pair<std::int64_t, std::int64_t>> NativeHealthIo::captureHealth() {
  if (!captureChainOn_) return std::nullopt;
  try {
    const CaptureHealth h = captureChainHealth();
    if (!h.valid) return std::nullopt;
    return std::pair{clampedCount(h.frames), clampedCount(h.silentRun)};
  } catch (const std::exception& error) {
    healthLog().fine("capture health not read: " + log::errorTypeName(error));
    return std::nullopt;
  }
}

Stream<bool> NativeHealthIo::ducks() {
  Stream<bool> out;
  Stream<DuckEvent> events;
  try {
    events = duckWatchStart();
  } catch (const std::exception& error) {
    healthLog().info("duck watch not started: " + log::errorTypeName(error));
    return out;  // open and silent
  }
  events.listen([out](DuckEvent e) mutable { out.push(e.ducked); },
                [](std::exception_ptr error) {
                  healthLog().info("duck watch ended: " + log::errorTypeName(error));
                });
  out.onCancel([events]() mutable {
    events.cancel();
    [](void) -> QCoro::Task<> {
      try {
        co_await duckWatchStop();
      } catch (const std::exception&) {
      }
    }();
  });
  return out;
}

void NativeHealthIo::openPage(SystemPage page) {
  // This desktop's sound settings stand in for every page; the first that is installed opens.
  const std::vector<std::pair<QString, QStringList>> candidates = {
      {QStringLiteral("pavucontrol"), page == SystemPage::sound ? QStringList{QStringLiteral("--tab=3")}
                                                                : QStringList{QStringLiteral("--tab=4")}},
      {QStringLiteral("gnome-control-center"), {QStringLiteral("sound")}},
      {QStringLiteral("systemsettings"), {QStringLiteral("kcm_pulseaudio")}},
  };
  try {
    for (const auto& [program, args] : candidates) {
      if (QStandardPaths::findExecutable(program).isEmpty()) continue;
      if (QProcess::startDetached(program, args)) return;
    }
    throw std::runtime_error("no sound settings program: " + pageCommand(page).argument);
  } catch (const std::exception& error) {
    healthLog().warning("Windows page not opened: " + log::errorTypeName(error));
  }
}

QCoro::Task<std::optional<::orvel::settings::EndpointState>> NativeHealthIo::endpoint(
    std::string id, bool capture) {
  const auto health = co_await endpointHealth(std::move(id), capture);
  if (!health) co_return std::nullopt;
  co_return ::orvel::settings::EndpointState{health->muted, health->volume};
}

QCoro::Task<> NativeHealthIo::setMute(std::string id, bool muted) {
  co_await guardedEndpointWrite([&]() -> QCoro::Task<> { co_await endpointSetMute(id, muted); });
}

QCoro::Task<> NativeHealthIo::setVolume(std::string id, double scalar) {
  co_await guardedEndpointWrite(
      [&]() -> QCoro::Task<> { co_await endpointSetVolume(id, static_cast<float>(scalar)); });
}

std::optional<std::int64_t> NativeHealthIo::duckingPreference() {
  try {
    const auto value = native::duckingPreference();
    if (!value) return std::nullopt;
    return static_cast<std::int64_t>(*value);
  } catch (const std::exception& error) {
    healthLog().fine("ducking preference not read: " + log::errorTypeName(error));
    return std::nullopt;
  }
}

QCoro::Task<> NativeHealthIo::setDuckingPreference(std::optional<std::int64_t> value) {
  std::optional<std::uint32_t> native;
  if (value) native = static_cast<std::uint32_t>(std::clamp<std::int64_t>(*value, 0, 3));
  co_await native::setDuckingPreference(native);
}

std::shared_ptr<NativeHealthIo> healthIoFor(const platform::Capabilities& caps, bool captureChainOn,
                                            std::string exePath) {
  if (!caps.audioHealth) return nullptr;
  return std::make_shared<NativeHealthIo>(captureChainOn, std::move(exePath));
}

// --- default devices, the program in front, the mixer ----------------------------------------

QCoro::Task<std::optional<std::string>> DefaultDevices::read(std::string what, Lookup lookup, bool input) {
  if (!lookup && !caps_.defaultDevices) co_return std::nullopt;
  std::optional<std::string> failure;
  std::optional<std::string> answer;
  try {
    if (!lookup && !hook_->available()) throw StateError("no native library");
    // A replacement query of the caller's own answers in its own time.
    if (lookup) {
      answer = co_await lookup();
    } else if (input) {
      answer = co_await loaded().async<op::AudioDefaultInput>({}, &clock_, kLimit);
    } else {
      answer = co_await loaded().async<op::AudioDefaultOutput>({}, &clock_, kLimit);
    }
    if (!answer) defaultLog().fine("default " + what + ": none");
  } catch (const std::exception& error) {
    failure = failureText(error);
  }
  if (failure) {
    if (!std::exchange(failureLogged_, true)) {
      defaultLog().info("default " + what + " not read: " + *failure +
                        " (libwebrtc picks the device; further failures at fine)");
    } else {
      defaultLog().fine("default " + what + " not read: " + *failure);
    }
    co_return std::nullopt;
  }
  co_return answer;
}

QCoro::Task<std::optional<std::string>> DefaultDevices::defaultInputDevice(Lookup lookup) {
  co_return co_await read("microphone", std::move(lookup), true);
}

QCoro::Task<std::optional<std::string>> DefaultDevices::defaultOutputDevice(Lookup lookup) {
  co_return co_await read("playback device", std::move(lookup), false);
}

QCoro::Task<std::string> DefaultDevices::foregroundProcess() {
  if (!hook_->available()) throw StateError("no native library");
  co_return co_await loaded().async<op::ForegroundProcessName>({}, &clock_, kLimit);
}

QCoro::Task<std::vector<MixerEndpoint>> DefaultDevices::mixerSnapshot() {
  if (!hook_->available()) throw StateError("no native library");
  const auto endpoints = co_await loaded().async<op::AudioSessionsSnapshot>({}, &clock_, kLimit);
  std::vector<MixerEndpoint> out;
  for (const AudioEndpointSnapshot& e : endpoints) {
    MixerEndpoint m{e.id, e.name, e.consoleDefault, e.communicationsDefault, {}, e.format,
                    e.masterVolume, e.masterPeak, e.mixPeak};
    for (const AudioSessionSnapshot& s : e.sessions) {
      const auto index = std::clamp(static_cast<int>(s.state), 0, 2);
      m.sessions.push_back(MixerSession{s.pid, s.processName, static_cast<MixerSessionState>(index), s.peak,
                                        s.volume, s.muted});
    }
    out.push_back(std::move(m));
  }
  co_return out;
}

}  // namespace orvel::native

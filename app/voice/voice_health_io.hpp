#pragma once

// What the health watch and the setup check use of the native audio-health access: consent,
// endpoint states and writes, the microphone probe, the capture counters, the ducking events and
// preference, the system's sound pages, and the default devices. One face, so that a call's
// checks and the setup check run against the library or a scripted stand-in alike.

#include <qcoro/qcorotask.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/native/health_io.hpp"
#include "app/native/native_stream.hpp"
#include "app/settings/windows_change_undo.hpp"

namespace orvel::voice {

class HealthIo : public settings::HealthAccess {
 public:
  // Reads never throw: they answer empty and log quietly. `probeStart` and the endpoint writes
  // throw; a write that does not answer in time throws native::EndpointTimeout.
  virtual native::Consent consent() = 0;
  virtual QCoro::Task<std::vector<native::ProbeLevel>> probeStart(bool includeHandsFree,
                                                                  std::vector<std::string> exclude) = 0;
  virtual std::vector<native::ProbeLevel> probeRead() = 0;
  virtual QCoro::Task<> probeStop() = 0;
  virtual QCoro::Task<std::optional<native::EndpointHealth>> endpointHealth(std::string id, bool capture) = 0;
  virtual QCoro::Task<std::vector<native::EndpointHealth>> captureEndpoints() = 0;
  // (frames, silent run) while a capture chain counts; none otherwise.
  virtual std::optional<std::pair<std::int64_t, std::int64_t>> captureHealth() = 0;
  // Each listen starts a watch; cancelling ends it.
  virtual native::Stream<bool> ducks() = 0;
  virtual void openPage(native::SystemPage page) = 0;
  // The system default microphone and playback device; none when unknown.
  virtual QCoro::Task<std::optional<std::string>> defaultInputDevice() = 0;
  virtual QCoro::Task<std::optional<std::string>> defaultOutputDevice() = 0;
};

// Over the native library.
class NativeVoiceHealth final : public HealthIo {
 public:
  NativeVoiceHealth(std::shared_ptr<native::NativeHealthIo> io, std::shared_ptr<native::DefaultDevices> defaults)
      : io_(std::move(io)), defaults_(std::move(defaults)) {}

  native::Consent consent() override { return io_->consent(); }
  QCoro::Task<std::vector<native::ProbeLevel>> probeStart(bool includeHandsFree,
                                                          std::vector<std::string> exclude) override {
    return io_->probeStart(includeHandsFree, std::move(exclude));
  }
  std::vector<native::ProbeLevel> probeRead() override { return io_->probeRead(); }
  QCoro::Task<> probeStop() override { return io_->probeStop(); }
  QCoro::Task<std::optional<native::EndpointHealth>> endpointHealth(std::string id, bool capture) override {
    return io_->endpointHealth(std::move(id), capture);
  }
  QCoro::Task<std::vector<native::EndpointHealth>> captureEndpoints() override { return io_->captureEndpoints(); }
  std::optional<std::pair<std::int64_t, std::int64_t>> captureHealth() override { return io_->captureHealth(); }
  native::Stream<bool> ducks() override { return io_->ducks(); }
  void openPage(native::SystemPage page) override { io_->openPage(page); }
  QCoro::Task<std::optional<std::string>> defaultInputDevice() override;
  QCoro::Task<std::optional<std::string>> defaultOutputDevice() override;

  QCoro::Task<std::optional<settings::EndpointState>> endpoint(std::string id,
                                                               bool capture) override {
    return io_->endpoint(std::move(id), capture);
  }
  QCoro::Task<> setMute(std::string id, bool muted) override { return io_->setMute(std::move(id), muted); }
  QCoro::Task<> setVolume(std::string id, double scalar) override { return io_->setVolume(std::move(id), scalar); }
  std::optional<std::int64_t> duckingPreference() override { return io_->duckingPreference(); }
  QCoro::Task<> setDuckingPreference(std::optional<std::int64_t> value) override {
    return io_->setDuckingPreference(value);
  }

 private:
  std::shared_ptr<native::NativeHealthIo> io_;
  std::shared_ptr<native::DefaultDevices> defaults_;
};

}  // namespace orvel::voice

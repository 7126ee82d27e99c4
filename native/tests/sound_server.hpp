#pragma once

// A private sound server for a test: PulseAudio with a null sink "speakers" and a 440 Hz sine
// source "sine", on a socket in a temporary folder; PULSE_SERVER points at it while it runs.

#include <filesystem>
#include <memory>
#include <string>

#include "media/x11/testing/child_process.hpp"

namespace orvel::native::testing {

class SoundServer {
 public:
  // Throws std::runtime_error when the server does not come up within a few seconds.
  SoundServer();
  ~SoundServer();
  SoundServer(const SoundServer&) = delete;
  SoundServer& operator=(const SoundServer&) = delete;

 private:
  std::filesystem::path dir_;
  std::unique_ptr<media::x11::testing::ChildProcess> process_;
};

}  // namespace orvel::native::testing

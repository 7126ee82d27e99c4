/*
 * Runs a private PulseAudio as a child process for as long as the object lives. The constructor
 * returns only once the server's socket exists and PULSE_SERVER names it, so clients must connect
 * after that; the destructor undoes this in reverse.
 */
#include "native/tests/sound_server.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <thread>

namespace orvel::native::testing {

namespace fs = std::filesystem;

SoundServer::SoundServer() {
  // Process id and clock reading together keep parallel runs and repeated servers apart.
  dir_ = fs::temp_directory_path() / ("orvel-sound-" + std::to_string(::getpid()) + "-" +
                                      std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
  fs::create_directories(dir_);
  const std::string socket = (dir_ / "native").string();
  media::x11::testing::ChildProcess::Options options;
  options.argv = {"/usr/bin/pulseaudio", "-n", "--log-level=error", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
                  "--load=module-native-protocol-unix socket=" + socket + " auth-anonymous=1",
                  "--load=module-null-sink sink_name=speakers rate=48000",
                  "--load=module-sine-source source_name=sine rate=48000 frequency=440"};
  // With all four pointing into the folder, the server neither reads nor writes the user's own
  // settings.
  for (const char* name : {"HOME", "XDG_RUNTIME_DIR", "XDG_CONFIG_HOME", "XDG_STATE_HOME"})
    options.env[name] = dir_.string();
  options.pipeStdin = false;
  process_ = std::make_unique<media::x11::testing::ChildProcess>(options);
  // Waits at most 200 times 25 ms, which is 5 s.
  for (int i = 0; i < 200 && !fs::exists(socket); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  if (!fs::exists(socket)) throw std::runtime_error("the sound server made no socket (scripts/install-deps)");
  ::setenv("PULSE_SERVER", ("unix:" + socket).c_str(), 1);
}

SoundServer::~SoundServer() {
  ::unsetenv("PULSE_SERVER");
  process_->stop();
  // The overload with an error code does not throw on a failed removal, which matters in a
  // destructor.
  std::error_code ignored;
  fs::remove_all(dir_, ignored);
}

}  // namespace orvel::native::testing

#pragma once

// A PulseAudio server of the test's own, started before anything else in the process and named
// in PULSE_SERVER, so that any sound stream the process opened would show up there. The room
// client must open none: it carries sound through its own sources and frame streams.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace orvel::rtc::test_support {

class PrivateSoundServer {
 public:
  PrivateSoundServer() {
    if (!std::filesystem::exists("/usr/bin/pulseaudio")) return;
    dir_ = std::filesystem::temp_directory_path() / ("orvel-rtc-sound-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    socket_ = (dir_ / "native").string();
    const std::string native = "--load=module-native-protocol-unix socket=" + socket_ + " auth-anonymous=1";
    pid_ = fork();
    if (pid_ == 0) {
      for (const char* name : {"HOME", "XDG_RUNTIME_DIR", "XDG_CONFIG_HOME", "XDG_STATE_HOME"})
        setenv(name, dir_.c_str(), 1);
      execl("/usr/bin/pulseaudio", "pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1",
            "--use-pid-file=no", "--system=no", native.c_str(),
            "--load=module-null-sink sink_name=tests rate=48000", "--log-target=stderr",
            "--log-level=error", static_cast<char*>(nullptr));
      _exit(127);
    }
    for (int i = 0; i < 200 && !std::filesystem::exists(socket_); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    if (std::filesystem::exists(socket_)) setenv("PULSE_SERVER", ("unix:" + socket_).c_str(), 1);
  }
  ~PrivateSoundServer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  PrivateSoundServer(const PrivateSoundServer&) = delete;
  PrivateSoundServer& operator=(const PrivateSoundServer&) = delete;

  bool running() const { return pid_ > 0 && std::filesystem::exists(socket_); }

  // The lines of `pactl list short <what>` against this server.
  std::vector<std::string> list(const std::string& what) const {
    std::vector<std::string> lines;
    const std::string command = "pactl -s unix:" + socket_ + " list short " + what + " 2>/dev/null";
    FILE* p = popen(command.c_str(), "r");
    if (!p) return lines;
    char buf[512];
    while (fgets(buf, sizeof buf, p)) lines.emplace_back(buf);
    pclose(p);
    return lines;
  }

 private:
  std::filesystem::path dir_;
  std::string socket_;
  pid_t pid_ = -1;
};

}  // namespace orvel::rtc::test_support

#pragma once

// The stream helper as a child process: started with its arguments, fed lines on its standard
// input, heard line by line on its standard output, and ended by closing that input (3 s later
// by a kill). Its standard-error lines go to the app's log at FINE. Builds that stream inside the
// app fill the same two interfaces without a process.

#include <qcoro/qcorotask.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/platform/clock.hpp"

namespace orvel::stream {

// An output line longer than this is dropped whole (the helper's own lines never come near it),
// and so is a line for a helper that still has this much of its input unread.
inline constexpr std::size_t kHelperLineLimit = 4 << 20;
inline constexpr std::size_t kHelperInputLimit = 8 << 20;

// One running helper.
class HelperProcess {
 public:
  struct LineListener {
    std::function<void(const std::string& line)> line;
    // The output has ended; no line follows.
    std::function<void()> done;
  };

  virtual ~HelperProcess() = default;

  virtual std::int64_t pid() const = 0;
  // The standard-output lines, to one listener; lines that came before it waits for it.
  virtual void listen(LineListener listener) = 0;
  // The listener is gone: later lines are dropped (the output is still read to its end).
  virtual void cancelLines() = 0;
  // `exited` runs once with the exit code (minus the signal for a killed helper) when the
  // helper has ended; at once when it already has.
  virtual void whenExited(std::function<void(int code)> exited) = 0;
  virtual std::optional<int> exitCode() const = 0;
  // Writes the line and a line end to the helper's input. A failure is logged, never thrown; a
  // line that would queue past the input limit is dropped with a warning.
  virtual void send(const std::string& line) = 0;
  // End of input, at most 3 s for the exit, then a kill; completes once the helper has ended.
  virtual QCoro::Task<> close() = 0;
};

class HelperLauncher {
 public:
  virtual ~HelperLauncher() = default;
  // Fails when the helper cannot be started.
  virtual QCoro::Task<std::shared_ptr<HelperProcess>> start(std::vector<std::string> args) = 0;
  // The helper's first output line (at most 10 s), or none; the helper is closed afterwards.
  virtual QCoro::Task<std::optional<std::string>> runOnce(std::vector<std::string> args) = 0;
  // The app quits: every run still waiting for its line ends now without one.
  virtual void endRuns() {}
};

// The helper could not be started; the text says why.
class HelperStartError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The launcher over the helper executable. The child gets the app's environment with `env` laid
// over it, the app's working folder, and its three standard streams piped.
class ProcessHelperLauncher final : public HelperLauncher {
 public:
  static constexpr platform::Millis kFirstLineLimit{10000};

  ProcessHelperLauncher(std::filesystem::path exe, platform::Clock& clock,
                        std::map<std::string, std::string> env = {})
      : exe_(std::move(exe)), clock_(clock), env_(std::move(env)) {}

  QCoro::Task<std::shared_ptr<HelperProcess>> start(std::vector<std::string> args) override;
  QCoro::Task<std::optional<std::string>> runOnce(std::vector<std::string> args) override;
  void endRuns() override;

  const std::filesystem::path& exe() const { return exe_; }

 private:
  struct Run;

  std::filesystem::path exe_;
  platform::Clock& clock_;
  std::map<std::string, std::string> env_;
  // The runs waiting for their line.
  std::vector<std::weak_ptr<Run>> runs_;
};

// Starts the helper at once (a synchronous spawn); the process is of the launcher's kind.
std::shared_ptr<HelperProcess> spawnHelper(const std::filesystem::path& exe,
                                           const std::vector<std::string>& args,
                                           const std::map<std::string, std::string>& env,
                                           platform::Clock& clock);

// The helper beside the app's executable (by absolute path), when that file exists.
std::optional<std::filesystem::path> helperExe(const std::filesystem::path& exeDir);

// Helper processes of this app whose end has not been seen yet.
int runningHelpers();

// Ends the process without waiting: end of input, 3 s, kill. The process lives until then.
void closeDetached(std::shared_ptr<HelperProcess> process);

}  // namespace orvel::stream

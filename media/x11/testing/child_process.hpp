#pragma once

// A child process for tests, with pipes on its standard input and output. Every wait is bounded,
// and the destructor ends the child if it still runs.

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace orvel::media::x11::testing {

class ChildProcess {
 public:
  struct Options {
    std::vector<std::string> argv;
    // Added to (or replacing in) the test's own environment; an empty optional removes a name.
    std::map<std::string, std::optional<std::string>> env;
    std::string workingDirectory;  // empty: the test's own
    bool pipeStdin = true;
    bool captureStderr = false;  // into stderrText(); otherwise the test's standard error
    int keepFd = -1;             // one more descriptor the child inherits under the same number
  };

  explicit ChildProcess(Options options);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }

  // One line of standard output without its line end; none on timeout or end of output.
  std::optional<std::string> readLine(std::chrono::milliseconds timeout);
  // Everything up to the end of standard output.
  std::optional<std::string> readAll(std::chrono::milliseconds timeout);
  bool writeLine(const std::string& line);
  void closeStdin();
  // The exit status, or none when it has not ended in time. A signal death gives 128 + signal.
  std::optional<int> wait(std::chrono::milliseconds timeout);
  // SIGTERM, a short wait, then SIGKILL.
  void stop();
  // What the child wrote on standard error, once it has ended (with captureStderr).
  std::string stderrText();

 private:
  bool fill(std::chrono::steady_clock::time_point deadline);
  void drainStderr(bool untilEnd);

  pid_t pid_ = -1;
  int stdinFd_ = -1;
  int stdoutFd_ = -1;
  int stderrFd_ = -1;
  std::string buffer_;
  std::string stderr_;
  bool stdoutEnded_ = false;
  std::optional<int> status_;
};

}  // namespace orvel::media::x11::testing

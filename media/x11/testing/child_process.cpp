/*
 * Runs a program with its stdout, and on request its stdin and stderr, connected to pipes, and
 * talks to it under time limits. Stdout gathers in buffer_, from which lines or the whole rest are
 * taken; stderr gathers in stderr_ as a side effect of reading and waiting, so a chatty child does
 * not block on it. The exit code is kept in status_ once wait has reaped the child, and the
 * destructor stops a child not yet reaped. Waiting does not read stdout, so large output has to be
 * read first.
 */
#include "media/x11/testing/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace orvel::media::x11::testing {

namespace {

// Close-on-exec keeps these descriptors out of the started program; the copies dup2 makes on 0, 1
// and 2 do not inherit the flag.
void makePipe(int fds[2]) {
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
}

}  // namespace

ChildProcess::ChildProcess(Options options) {
  if (options.argv.empty()) throw std::invalid_argument("no program");
  int in[2] = {-1, -1}, out[2], err[2] = {-1, -1};
  if (options.pipeStdin) makePipe(in);
  makePipe(out);
  if (options.captureStderr) makePipe(err);

  // Everything the child needs is built before fork: only async-signal-safe calls after it.
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    // Split at the first '=', so "A=b=c" is A with the value "b=c".
    const auto eq = entry.find('=');
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  // Applied over the inherited environment: an entry without a value removes the variable.
  for (const auto& [name, value] : options.env) {
    if (value) {
      env[name] = *value;
    } else {
      env.erase(name);
    }
  }
  std::vector<std::string> envText;
  for (const auto& [name, value] : env) envText.push_back(name + "=" + value);
  // These point into envText and options.argv, which must not change from here until execve.
  std::vector<char*> envp, argv;
  for (auto& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);
  for (auto& a : options.argv) argv.push_back(a.data());
  argv.push_back(nullptr);
  const int devNull = options.pipeStdin ? -1 : ::open("/dev/null", O_RDONLY | O_CLOEXEC);

  const pid_t parent = getpid();
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // A test that dies without unwinding must not leave servers and windows behind.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // Had the parent died before prctl took effect, no signal would ever come; a changed parent id
    // reveals that.
    if (getppid() != parent) _exit(126);
    dup2(options.pipeStdin ? in[0] : devNull, 0);
    dup2(out[1], 1);
    if (options.captureStderr) dup2(err[1], 2);
    if (options.keepFd >= 0) {
      const int flags = fcntl(options.keepFd, F_GETFD);
      // Descriptor flags are per process after fork, so the parent's copy stays close-on-exec.
      fcntl(options.keepFd, F_SETFD, flags & ~FD_CLOEXEC);
    }
    if (!options.workingDirectory.empty() && chdir(options.workingDirectory.c_str()) != 0) {
      _exit(126);
    }
    // No PATH search: argv[0] must be a path. It returns only on failure.
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  // The parent drops the child's ends; while it held the write end of stdout, reading would never
  // reach the end.
  if (devNull >= 0) ::close(devNull);
  if (options.pipeStdin) {
    ::close(in[0]);
    stdinFd_ = in[1];
  }
  ::close(out[1]);
  stdoutFd_ = out[0];
  if (options.captureStderr) {
    ::close(err[1]);
    stderrFd_ = err[0];
  }
}

ChildProcess::~ChildProcess() {
  closeStdin();
  if (!status_) stop();
  if (stdoutFd_ >= 0) ::close(stdoutFd_);
  if (stderrFd_ >= 0) ::close(stderrFd_);
}

// True only when bytes were added to buffer_. False means timeout, failure or end of output, and
// only the end sets stdoutEnded_, by which callers tell them apart.
bool ChildProcess::fill(std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd fds[2] = {{stdoutFd_, POLLIN, 0}, {stderrFd_, POLLIN, 0}};
    const int n = poll(fds, stderrFd_ >= 0 ? 2 : 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    if (stderrFd_ >= 0 && (fds[1].revents & (POLLIN | POLLHUP))) drainStderr(false);
    // A closed pipe may report only POLLHUP; the read then returns 0 and marks the end.
    if (fds[0].revents & (POLLIN | POLLHUP)) {
      char chunk[65536];
      const ssize_t got = ::read(stdoutFd_, chunk, sizeof chunk);
      if (got <= 0) {
        stdoutEnded_ = true;
        return false;
      }
      buffer_.append(chunk, static_cast<std::size_t>(got));
      return true;
    }
  }
}

void ChildProcess::drainStderr(bool untilEnd) {
  if (stderrFd_ < 0) return;
  for (;;) {
    pollfd fd{stderrFd_, POLLIN, 0};
    // With untilEnd the 2000 ms start anew for each chunk; otherwise only what is already there is
    // taken.
    if (poll(&fd, 1, untilEnd ? 2000 : 0) <= 0) return;
    char chunk[4096];
    const ssize_t got = ::read(stderrFd_, chunk, sizeof chunk);
    if (got <= 0) {
      ::close(stderrFd_);
      stderrFd_ = -1;
      return;
    }
    stderr_.append(chunk, static_cast<std::size_t>(got));
  }
}

std::optional<std::string> ChildProcess::readLine(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto end = buffer_.find('\n');
    if (end != std::string::npos) {
      std::string line = buffer_.substr(0, end);
      buffer_.erase(0, end + 1);
      return line;
    }
    // After "a\nb\nc" two calls return "a" and "b" from the buffer. If the output ends there, the
    // third returns none and "c" stays for readAll.
    if (stdoutEnded_ || !fill(deadline)) return std::nullopt;
  }
}

std::optional<std::string> ChildProcess::readAll(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!stdoutEnded_) {
    // On a timeout the buffer is kept, so a later call can carry on.
    if (!fill(deadline) && !stdoutEnded_) return std::nullopt;
  }
  std::string all = std::move(buffer_);
  buffer_.clear();
  return all;
}

bool ChildProcess::writeLine(const std::string& line) {
  if (stdinFd_ < 0) return false;
  const std::string text = line + "\n";
  std::size_t done = 0;
  while (done < text.size()) {
    // A pipe may accept only part of the text, hence the running offset.
    const ssize_t n = ::write(stdinFd_, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

void ChildProcess::closeStdin() {
  if (stdinFd_ >= 0) ::close(stdinFd_);
  stdinFd_ = -1;
}

// Polls every 5 ms instead of blocking, which keeps the deadline and lets stderr be drained
// meanwhile. A zero timeout still checks once.
std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    const pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      // Death by a signal is reported as 128 plus its number, such as 137 for SIGKILL (9).
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      drainStderr(true);
      return status_;
    }
    if (r < 0 && errno != EINTR) return std::nullopt;
    drainStderr(false);
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void ChildProcess::stop() {
  // Once reaped, the pid may belong to another process, so it is not signalled.
  if (status_ || pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  if (!wait(std::chrono::seconds(3))) {
    ::kill(pid_, SIGKILL);
    wait(std::chrono::seconds(5));
  }
}

std::string ChildProcess::stderrText() {
  // After the exit this reads on to the end of the pipe; before it, only what has arrived.
  drainStderr(status_.has_value());
  return stderr_;
}

}  // namespace orvel::media::x11::testing

/*
 * Runs the stream helper as a child process behind three pipes, driven by Qt's event loop.
 * spawnHelper() makes the pipes, starts the child and gives the app's ends to a ProcessHelper,
 * whose watch() must follow once a shared pointer owns it. From then on notifiers move the data:
 * output is cut into lines and delivered, or kept until listen(); input queues until the pipe
 * takes it; reap() records the exit, reads the last output and wakes the waiters. runOnce() lets
 * several events settle one shared outcome. State is kept without locks, so all of it belongs on
 * one thread.
 */
#include "app/stream/helper_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <QTimer>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "app/log/logging.hpp"
#include "app/stream/completion.hpp"
#include "base/utf8.hpp"

extern char** environ;

namespace orvel::stream {

namespace {

const log::Logger& helperLog() {
  static const log::Logger log("stream.helper");
  return log;
}

constexpr platform::Millis kCloseGrace{3000};

// Raised by the ProcessHelper constructor and lowered once for each, by reap() or, if no exit was
// recorded, by the destructor.
int running = 0;

// Output that is not UTF-8 is an error of its line; nothing is ever shown with replacements.
class Utf8Error : public std::runtime_error {
 public:
  Utf8Error() : std::runtime_error("output is not UTF-8") {}
};

// Writing to a helper that has gone must fail with EPIPE, not end the app with SIGPIPE.
ssize_t writeWithoutSigpipe(int fd, const char* data, std::size_t size) {
  sigset_t pipeSignal;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  // A SIGPIPE that was pending before the write is not ours to take, so it is noted here and left
  // alone below.
  sigset_t pendingBefore;
  sigpending(&pendingBefore);
  sigset_t old;
  // While blocked, the signal raised by the write stays pending for this thread instead of being
  // delivered.
  pthread_sigmask(SIG_BLOCK, &pipeSignal, &old);
  const ssize_t written = ::write(fd, data, size);
  const int error = errno;
  if (written < 0 && error == EPIPE && !sigismember(&pendingBefore, SIGPIPE)) {
    // The zero timeout takes the pending signal without waiting. Left in place, it would be
    // delivered as soon as the old mask returns.
    const timespec none{};
    while (sigtimedwait(&pipeSignal, nullptr, &none) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  // Callers read errno after a failed write, and sigtimedwait may have changed it.
  errno = error;
  return written;
}

void setNonBlocking(int fd) {
  // The flags are read first so that O_NONBLOCK is added to them and replaces none.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

int openPidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  // Gives -1 on a kernel without this call, which sends watch() to its polling timer.
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  return -1;
#endif
}

// Splits output bytes into lines ending at LF, CR LF or CR; the end is not part of the line. A
// line that grows past the limit is dropped whole, told once through `over`.
struct LineCutter {
  std::string pending;
  // Kept between calls, since a CR may end one read and its LF begin the next.
  bool afterCr = false;
  // Set while the rest of an oversized line is skipped; the next line end clears it.
  bool tooLong = false;

  template <class Take, class Over>
  void feed(const char* data, std::size_t size, Take&& take, Over&& over) {
    for (std::size_t i = 0; i < size; ++i) {
      const char c = data[i];
      // For the bytes "a", CR, LF, "b", LF: the CR hands on "a", the LF after it is skipped here,
      // and the last LF hands on "b". Without this step an empty line would appear between them.
      if (afterCr) {
        afterCr = false;
        if (c == '\n') continue;
      }
      if (c == '\n' || c == '\r') {
        afterCr = c == '\r';
        // Two line ends in a row hand on an empty string; blank lines are not filtered out.
        if (!std::exchange(tooLong, false)) take(std::exchange(pending, {}));
      } else if (tooLong) {
        continue;
      } else if (pending.size() >= kHelperLineLimit) {
        // A line of exactly 4194304 bytes still passes; one byte more drops it.
        tooLong = true;
        // Swapping with an empty string gives the large buffer back, where clear() could keep its
        // capacity.
        std::string().swap(pending);
        over();
      } else {
        pending.push_back(c);
      }
    }
  }

  template <class Take>
  void finish(Take&& take) {
    // Text left without a line end when the stream ends still counts as a line.
    if (!pending.empty() && !tooLong) take(std::exchange(pending, {}));
  }
};

// Owns the child's pid, the app's ends of the pipes and the process handle. Output end and exit
// are tracked apart, as either may come first. Input closes in two steps: inputClosing_ refuses
// new lines, and input_ becomes -1 once the descriptor is closed.
class ProcessHelper final : public HelperProcess,
                            public std::enable_shared_from_this<ProcessHelper> {
 public:
  ProcessHelper(pid_t pid, int input, int output, int errors, std::string mode,
                platform::Clock& clock)
      : pid_(pid), input_(input), mode_(std::move(mode)), clock_(clock) {
    out_.fd = output;
    err_.fd = errors;
    // drain() and writeInput() loop until the pipe would block; on blocking descriptors they would
    // stall the event loop.
    for (int fd : {input, output, errors}) setNonBlocking(fd);
    ++running;
  }

  ~ProcessHelper() override {
    // Each notifier goes before its descriptor is closed, so none watches a closed or reused
    // number.
    for (Reader* reader : {&out_, &err_}) {
      dropNotifier(reader->notifier);
      if (reader->fd >= 0) ::close(reader->fd);
    }
    dropNotifier(inputNotifier_);
    dropNotifier(exitNotifier_);
    if (exitPoll_) exitPoll_.release()->deleteLater();
    if (input_ >= 0) ::close(input_);
    if (pidfd_ >= 0) ::close(pidfd_);
    if (!exit_) {
      --running;
      // Nobody waits for it any more: it must not outlive its handle as a zombie.
      ::kill(pid_, SIGKILL);
      int status = 0;
      // Retried on EINTR, because a signal may interrupt the wait before the child is collected.
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
    }
  }

  // After construction, once shared: the notifiers call back through the shared handle.
  void watch() {
    // The notifiers are members, so a strong pointer in their callbacks would keep this object
    // alive through itself.
    std::weak_ptr<ProcessHelper> weak = weak_from_this();
    out_.notifier = std::make_unique<QSocketNotifier>(out_.fd, QSocketNotifier::Read);
    QObject::connect(out_.notifier.get(), &QSocketNotifier::activated, [weak] {
      if (auto self = weak.lock()) self->readOutput();
    });
    err_.notifier = std::make_unique<QSocketNotifier>(err_.fd, QSocketNotifier::Read);
    QObject::connect(err_.notifier.get(), &QSocketNotifier::activated, [weak] {
      if (auto self = weak.lock()) self->readErrors();
    });
    inputNotifier_ = std::make_unique<QSocketNotifier>(input_, QSocketNotifier::Write);
    // A pipe with room counts as writable all the time, so this would fire over and over.
    // writeInput() enables it only while the pipe is full.
    inputNotifier_->setEnabled(false);
    QObject::connect(inputNotifier_.get(), &QSocketNotifier::activated, [weak] {
      if (auto self = weak.lock()) self->writeInput();
    });
    pidfd_ = openPidfd(pid_);
    // A process handle turns readable when its process ends, so an ordinary read notifier reports
    // the exit.
    if (pidfd_ >= 0) {
      exitNotifier_ = std::make_unique<QSocketNotifier>(pidfd_, QSocketNotifier::Read);
      QObject::connect(exitNotifier_.get(), &QSocketNotifier::activated, [weak] {
        if (auto self = weak.lock()) self->reap();
      });
    } else {
      // Kernels without process handles: look for the exit a few times a second.
      exitPoll_ = std::make_unique<QTimer>();
      QObject::connect(exitPoll_.get(), &QTimer::timeout, [weak] {
        if (auto self = weak.lock()) self->reap();
      });
      exitPoll_->start(50);
    }
  }

  std::int64_t pid() const override { return pid_; }

  void listen(LineListener listener) override {
    listener_ = std::move(listener);
    listening_ = true;
    auto self = shared_from_this();
    // Emptied before delivery, because a listener that cancels from inside clears early_ and would
    // break the loop. deliver() then drops the remaining lines.
    auto early = std::exchange(early_, {});
    for (const auto& line : early) deliver(line);
    // Output that ended before anyone listened has not been reported yet; readOutput() leaves that
    // to this line.
    if (outputEnded_) endLines();
  }

  void cancelLines() override {
    // Reading goes on all the same, so a helper that still prints does not get stuck on a full
    // pipe.
    cancelled_ = true;
    listener_ = {};
    early_.clear();
  }

  void whenExited(std::function<void(int)> exited) override {
    // After the exit the waiter list is not run again, so a late caller is answered here.
    if (exit_) {
      exited(*exit_);
      return;
    }
    exitWaiters_.push_back(std::move(exited));
  }

  std::optional<int> exitCode() const override { return exit_; }

  void send(const std::string& line) override {
    if (input_ < 0 || inputClosing_) {
      helperLog().fine("stdin write failed: the input is closed");
      return;
    }
    // The 1 is the line end. With an empty queue a line of 8388607 bytes still fits the limit of
    // 8388608, and one byte more is refused.
    if (pendingInput_.size() + line.size() + 1 > kHelperInputLimit) {
      // A helper that stopped reading must not make the app hold all it is sent.
      if (!inputOverflow_)
        helperLog().warning(mode_ + " stdin: " + std::to_string(pendingInput_.size()) +
                            " bytes not taken by the helper; dropping lines for it");
      // Keeps the warning to one for each jam; writeInput() clears it when the queue runs empty.
      inputOverflow_ = true;
      return;
    }
    pendingInput_ += line;
    pendingInput_ += '\n';
    // Tries the pipe at once, so the queue holds only what the pipe did not take.
    writeInput();
  }

  QCoro::Task<> close() override {
    // Lives in the coroutine's frame until the exit, so the process outlasts a caller that lets go
    // of it.
    auto self = shared_from_this();
    closeInput();
    // A repeated close neither restarts the grace period nor kills twice; each call waits on the
    // same completion.
    if (!exit_ && !killTimer_.active() && !killed_) {
      killTimer_ = clock_.start(kCloseGrace, [this] {
        // With exit_ unset the child has not been collected here, so pid_ is still its own.
        if (exit_) return;
        helperLog().warning("helper ignored stdin EOF; killing pid " + std::to_string(pid_));
        killed_ = true;
        ::kill(pid_, SIGKILL);
      });
    }
    co_await exited_.wait();
  }

 private:
  struct Reader {
    int fd = -1;
    std::unique_ptr<QSocketNotifier> notifier;
    LineCutter cutter;
  };

  static void dropNotifier(std::unique_ptr<QSocketNotifier>& notifier) {
    if (!notifier) return;
    // Deletion waits for the event loop, so the notifier is silenced and disconnected now to keep
    // further activations out.
    notifier->setEnabled(false);
    QObject::disconnect(notifier.get(), nullptr, nullptr, nullptr);
    // It may be the one whose signal is running now.
    notifier.release()->deleteLater();
  }

  // Reads what is there; true at the end of the stream.
  template <class Take>
  bool drain(Reader& reader, Take&& take) {
    char buffer[16384];
    // The same handler serves both streams; comparing the address with out_ picks the name and the
    // log level.
    const auto over = [this, &reader] {
      const std::string line = mode_ + (&reader == &out_ ? " stdout" : " stderr") +
                               ": a line over " + std::to_string(kHelperLineLimit) +
                               " bytes was dropped";
      if (&reader == &out_)
        helperLog().warning(line);
      else
        helperLog().fine(line);
    };
    while (reader.fd >= 0) {
      const ssize_t n = ::read(reader.fd, buffer, sizeof buffer);
      if (n > 0) {
        reader.cutter.feed(buffer, static_cast<std::size_t>(n), take, over);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      // The pipe is empty but still open: false keeps the notifier in place for the next bytes.
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
      if (n < 0) {
        const std::system_error error(errno, std::generic_category());
        // A read error ends the stream like a normal end, except that an unfinished line is not
        // handed on.
        return failRead(reader, error);
      }
      reader.cutter.finish(take);
      return true;
    }
    return true;
  }

  bool failRead(Reader& reader, const std::exception& error) {
    if (&reader == &out_) helperLog().fine(mode_ + " stdout: " + log::errorTypeName(error));
    return true;
  }

  void readOutput() {
    // A listener called from here may drop the last outside reference.
    auto self = shared_from_this();
    const bool ended = drain(out_, [this](std::string line) { takeLine(std::move(line)); });
    if (!ended) return;
    dropNotifier(out_.notifier);
    ::close(out_.fd);
    // Tells reap() and the destructor that there is nothing left to read or close.
    out_.fd = -1;
    outputEnded_ = true;
    // Without a listener the end is only remembered, and listen() reports it after the early
    // lines.
    if (listening_) endLines();
  }

  void takeLine(std::string line) {
    // Checked on whole lines, since a single read may stop in the middle of a multi-byte
    // character.
    if (!base::isValidUtf8(line)) {
      helperLog().fine(mode_ + " stdout: " + log::errorTypeName(Utf8Error()));
      return;
    }
    if (cancelled_) return;
    if (!listening_) {
      early_.push_back(std::move(line));
      return;
    }
    deliver(line);
  }

  void deliver(const std::string& line) {
    // Checked for each line, because an earlier line's listener may have cancelled the rest.
    if (cancelled_ || !listener_.line) return;
    // The listener may cancel or close from inside; it stays alive for the call.
    auto take = listener_.line;
    take(line);
  }

  void endLines() {
    // Both readOutput() and listen() can get here, and the end is told once.
    if (linesEnded_) return;
    linesEnded_ = true;
    if (cancelled_) return;
    // The listener is emptied before the call, so its captures are released even if done() keeps
    // this object in use.
    auto done = std::move(listener_.done);
    listener_ = {};
    if (done) done();
  }

  void readErrors() {
    auto self = shared_from_this();
    const bool ended = drain(err_, [this](std::string line) {
      // The helper's own log: kept at FINE, a line that is not UTF-8 left out.
      if (base::isValidUtf8(line)) helperLog().fine(mode_ + ": " + line);
    });
    if (!ended) return;
    dropNotifier(err_.notifier);
    ::close(err_.fd);
    err_.fd = -1;
  }

  void writeInput() {
    while (input_ >= 0 && !pendingInput_.empty()) {
      const ssize_t n = writeWithoutSigpipe(input_, pendingInput_.data(), pendingInput_.size());
      if (n > 0) {
        // A pipe may take only part: if it accepts 2 bytes of "ab" and its line end, the line end
        // stays first in the queue.
        pendingInput_.erase(0, static_cast<std::size_t>(n));
        if (pendingInput_.empty()) inputOverflow_ = false;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        // The rest waits until the pipe has room, and the notifier then calls this method again.
        inputNotifier_->setEnabled(true);
        return;
      }
      const std::system_error error(errno, std::generic_category());
      if (inputClosing_)
        helperLog().fine(mode_ + " stdin: " + log::errorTypeName(error));
      else
        helperLog().fine("stdin write failed: " + log::errorTypeName(error));
      // After any other error the queue is given up, which also lets a close that is waiting for
      // it go ahead.
      pendingInput_.clear();
      break;
    }
    if (inputNotifier_) inputNotifier_->setEnabled(false);
    // Finishes a closeInput() that found lines still queued.
    if (inputClosing_) shutInput();
  }

  void closeInput() {
    if (inputClosing_) return;
    inputClosing_ = true;
    // Lines still on their way go first: the last one is often the stop.
    if (pendingInput_.empty()) shutInput();
  }

  void shutInput() {
    if (input_ < 0) return;
    // The notifier must stop watching before the descriptor it watches is closed.
    dropNotifier(inputNotifier_);
    if (::close(input_) != 0) {
      const std::system_error error(errno, std::generic_category());
      helperLog().fine("stdin close failed: " + log::errorTypeName(error));
    }
    // From now on send() refuses lines and the destructor does not close the number again.
    input_ = -1;
  }

  void reap() {
    if (exit_) return;
    int status = 0;
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    // Zero means the child is still running; the notifier or the timer will bring the next look.
    if (done == 0 || (done < 0 && errno == EINTR)) return;
    auto self = shared_from_this();
    int code = -1;
    if (done == pid_) {
      // An exit with status 3 gives 3, and an end by signal 9 gives -9. If waitpid itself failed,
      // the code stays -1.
      if (WIFEXITED(status)) code = WEXITSTATUS(status);
      if (WIFSIGNALED(status)) code = -WTERMSIG(status);
    }
    // Set before any callback runs, so a whenExited() call made from inside one is answered at
    // once and the destructor neither kills nor waits.
    exit_ = code;
    --running;
    dropNotifier(exitNotifier_);
    if (exitPoll_) {
      exitPoll_->stop();
      exitPoll_.release()->deleteLater();
    }
    killTimer_.cancel();
    // A helper that has gone reads no more input.
    pendingInput_.clear();
    if (!inputClosing_) {
      inputClosing_ = true;
      shutInput();
    }
    // Its last output is read before anyone hears that it ended.
    if (out_.fd >= 0) readOutput();
    // Moved out, so the loop does not run over a member that the callbacks can reach.
    auto waiters = std::exchange(exitWaiters_, {});
    for (auto& waiter : waiters) waiter(code);
    // Comes last, so coroutines waiting in close() resume after the whenExited() callbacks have
    // run.
    exited_.complete();
  }

  pid_t pid_;
  int input_;
  int pidfd_ = -1;
  std::string mode_;
  platform::Clock& clock_;
  Reader out_;
  Reader err_;
  std::unique_ptr<QSocketNotifier> inputNotifier_;
  std::unique_ptr<QSocketNotifier> exitNotifier_;
  std::unique_ptr<QTimer> exitPoll_;
  std::string pendingInput_;
  bool inputOverflow_ = false;  // lines were dropped since the queue last ran empty
  bool inputClosing_ = false;
  LineListener listener_;
  bool listening_ = false;
  bool cancelled_ = false;
  bool outputEnded_ = false;
  bool linesEnded_ = false;
  // Lines that came before listen(), in their order of arrival.
  std::vector<std::string> early_;
  // Empty until reap() has seen the end; several methods use it as the test for a running child.
  std::optional<int> exit_;
  std::vector<std::function<void(int)>> exitWaiters_;
  Completion exited_;
  platform::Timer killTimer_;
  bool killed_ = false;
};

// The first argument stands for the helper in log messages.
std::string modeOf(const std::vector<std::string>& args) {
  return args.empty() ? "helper" : args.front();
}

}  // namespace

std::shared_ptr<HelperProcess> spawnHelper(const std::filesystem::path& exe,
                                           const std::vector<std::string>& args,
                                           const std::map<std::string, std::string>& env,
                                           platform::Clock& clock) {
  int in[2], out[2], err[2];
  // Close-on-exec keeps these ends out of other children. A stray copy of a write end would stop
  // the reader from ever seeing the end of the stream.
  if (::pipe2(in, O_CLOEXEC) != 0) throw HelperStartError(std::strerror(errno));
  if (::pipe2(out, O_CLOEXEC) != 0) {
    // Saved at once, since the closes may overwrite errno.
    const int e = errno;
    ::close(in[0]);
    ::close(in[1]);
    throw HelperStartError(std::strerror(e));
  }
  if (::pipe2(err, O_CLOEXEC) != 0) {
    const int e = errno;
    for (int fd : {in[0], in[1], out[0], out[1]}) ::close(fd);
    throw HelperStartError(std::strerror(e));
  }
  const auto closeAll = [&] {
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) ::close(fd);
  };

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The copies made by dup2 lack the close-on-exec flag, so the child keeps its three standard
  // streams and loses the original pipe ends.
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);

  // The app's own environment, with the launcher's variables laid over it.
  std::vector<std::string> environment;
  for (char** entry = environ; entry && *entry; ++entry) {
    const std::string text = *entry;
    const auto eq = text.find('=');
    // Leaves out what the launcher overrides: with A=1 in the app and A=2 in env, only A=2 is
    // passed on. Entries without "=" are kept as they are.
    if (eq != std::string::npos && env.count(text.substr(0, eq))) continue;
    environment.push_back(text);
  }
  for (const auto& [key, value] : env) environment.push_back(key + "=" + value);
  std::vector<char*> envp;
  // These pointers lead into the strings, so the vector has to be complete first; growing it later
  // could move them.
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);

  std::string program = exe.string();
  // By convention the first argument is the program itself, so args start at the second place.
  std::vector<std::string> argStore{program};
  argStore.insert(argStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& arg : argStore) argv.push_back(arg.data());
  argv.push_back(nullptr);

  pid_t pid = 0;
  const int failed =
      ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns its error number, so errno is not consulted here.
  if (failed != 0) {
    closeAll();
    throw HelperStartError(program + ": " + std::strerror(failed));
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  // With the child's ends closed above, the app holds no write end of the output pipes, and end of
  // file can show once the child side lets go.
  auto process = std::make_shared<ProcessHelper>(pid, in[1], out[0], err[0], modeOf(args), clock);
  // Needs the finished shared pointer, because weak_from_this() is empty during construction.
  process->watch();
  helperLog().fine("started " + exe.filename().string() + " " + modeOf(args) + " pid " +
                   std::to_string(pid));
  return process;
}

QCoro::Task<std::shared_ptr<HelperProcess>> ProcessHelperLauncher::start(
    std::vector<std::string> args) {
  // A HelperStartError thrown here travels through the task to whoever awaits it.
  co_return spawnHelper(exe_, args, env_, clock_);
}

// Shared by runOnce(), its listener and its timer; the launcher holds it weakly, so a finished run
// simply expires.
struct ProcessHelperLauncher::Run {
  std::optional<std::string> line;
  bool late = false;
  bool ended = false;
  Completion settled;
};

QCoro::Task<std::optional<std::string>> ProcessHelperLauncher::runOnce(
    std::vector<std::string> args) {
  const std::string mode = modeOf(args);
  std::shared_ptr<HelperProcess> process;
  try {
    process = spawnHelper(exe_, args, env_, clock_);
  } catch (const std::exception& error) {
    helperLog().warning(std::string("helper run failed: ") + error.what());
    co_return std::nullopt;
  }
  // The first line, the end of the output, the limit or the quit, whichever comes first.
  auto outcome = std::make_shared<Run>();
  // Finished runs are swept out at each new start, which keeps the list from growing.
  std::erase_if(runs_, [](const std::weak_ptr<Run>& run) { return run.expired(); });
  runs_.push_back(outcome);
  process->listen({.line =
                       [outcome](const std::string& line) {
                         // Only the first line counts; more may follow in the same batch.
                         if (outcome->settled.done()) return;
                         // Stored before complete(), which resumes the waiting coroutine on the
                         // spot.
                         outcome->line = line;
                         outcome->settled.complete();
                       },
                   .done = [outcome] { outcome->settled.complete(); }});
  platform::Timer limit = clock_.start(kFirstLineLimit, [outcome] {
    outcome->late = true;
    outcome->settled.complete();
  });
  // Early lines may have settled the outcome inside listen() already, in which case this does not
  // suspend.
  co_await outcome->settled.wait();
  limit.cancel();
  process->cancelLines();
  if (outcome->late && !outcome->line) helperLog().warning(mode + " timed out");
  if (outcome->ended) helperLog().fine(mode + " ended by the quit");
  // The caller gets its answer now and does not wait out the helper's closing.
  closeDetached(process);
  co_return outcome->line;
}

void ProcessHelperLauncher::endRuns() {
  // Each completion resumes its run, which may start or end others: work on a copy.
  for (const auto& weak : std::exchange(runs_, {})) {
    const auto run = weak.lock();
    // A run that is already settled keeps its result and is not marked as ended.
    if (!run || run->settled.done()) continue;
    run->ended = true;
    run->settled.complete();
  }
}

int runningHelpers() {
  return running;
}

std::optional<std::filesystem::path> helperExe(const std::filesystem::path& exeDir) {
  std::error_code error;
  // An absolute path stays valid if the working folder changes later.
  const auto dir = std::filesystem::absolute(exeDir, error);
  if (error) return std::nullopt;
  const auto exe = dir / "orvel-stream";
  // A missing file or a failed lookup gives false here and so no path, not an exception.
  if (!std::filesystem::is_regular_file(exe, error)) return std::nullopt;
  return exe;
}

void closeDetached(std::shared_ptr<HelperProcess> process) {
  if (!process) return;
  // The process is passed as a parameter, which lives in the coroutine's frame; a capture would
  // vanish with the temporary lambda.
  [](std::shared_ptr<HelperProcess> p) -> QCoro::Task<> {
    co_await p->close();
  }(std::move(process));
}

}  // namespace orvel::stream

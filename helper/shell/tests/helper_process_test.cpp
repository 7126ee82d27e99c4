// The real `orvel-stream` binary: command line and exit statuses, the line protocol on its
// standard streams, and its end when the app's process goes away.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::Not;
using Clock = std::chrono::steady_clock;

// The whole of standard output in a live run that ended normally. Tests compare for equality, so a
// stray line before or after it fails them too.
constexpr const char* kEnded =
    "{\"t\":\"state\",\"d\":{\"state\":\"ended\",\"reason\":\"stop\"}}\n";

// A helper killed at the time limit comes back with signal 9 (SIGKILL) and status -1, so checks
// for an exit status of 0, 1 or 2 fail on it.
struct Run {
  int status = -1;  // exit status, or -1 when ended by a signal
  int signal = 0;
  std::string out;
  std::string err;
  Clock::time_point ended;
};

struct Options {
  std::vector<std::string> args;
  // An empty string is not the same as none: it gives the helper a pipe that carries no bytes,
  // which together with keepInputOpen makes an input that is silent but not ended.
  std::optional<std::string> input;  // none: /dev/null
  bool keepInputOpen = false;        // input written, then the pipe stays open
  bool closeOutput = false;          // the reading end of standard output closed at once
  bool stallOutput = false;          // standard output full and never read
  std::map<std::string, std::string> env;
};

// Runs the helper to its end (killing it after 20 s) and collects everything it wrote.
Run runHelper(const Options& options) {
  int in[2], out[2], err[2];
  // O_CLOEXEC leaves the helper only the copies dup2 makes, as those lose the flag. Were it to
  // inherit in[1], it would hold its own input open and never see the end of it.
  EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
  if (options.stallOutput) {
    // Fill the pipe so that the helper's first write waits for a reader that never comes.
    ::fcntl(out[1], F_SETFL, O_NONBLOCK);
    const std::string block(4096, 'x');
    // Non-blocking mode lets this loop end with an error once the pipe is full; a pipe of 65536
    // bytes takes 16 blocks. The mode belongs to the open pipe and is shared across fork, so it is
    // cleared afterwards, or the helper's write would fail at once instead of waiting.
    while (::write(out[1], block.data(), block.size()) > 0) {
    }
    ::fcntl(out[1], F_SETFL, 0);
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (options.input) {
      ::dup2(in[0], 0);
    } else {
      const int null = ::open("/dev/null", O_RDONLY);
      ::dup2(null, 0);
    }
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::unsetenv("ORVEL_STREAM_LOG");
    // Set after the unsetenv, so a log filter in the tester's own environment cannot change the
    // output, while a test can still pass one.
    for (const auto& [name, value] : options.env) ::setenv(name.c_str(), value.c_str(), 1);
    std::vector<char*> argv{const_cast<char*>(ORVEL_STREAM_BINARY)};
    for (const auto& a : options.args) argv.push_back(const_cast<char*>(a.c_str()));
    // execv needs the closing null pointer. It returns only when it fails, and _exit then ends the
    // child without running the test program's exit handlers.
    argv.push_back(nullptr);
    ::execv(ORVEL_STREAM_BINARY, argv.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  // The helper's copy of out[0] goes away at exec, so after this close the pipe has no reader and
  // writing to it is an error.
  if (options.closeOutput) ::close(out[0]);
  if (options.input) {
    std::size_t done = 0;
    const auto& text = *options.input;
    // A pipe may take fewer bytes than offered, so the rest is offered again from where the last
    // write stopped.
    while (done < text.size()) {
      const auto n = ::write(in[1], text.data() + done, text.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
  }
  // Closing the last write end is what gives the helper its end of input.
  if (!options.keepInputOpen) ::close(in[1]);

  Run run;
  std::vector<pollfd> fds;
  // A closed output has no descriptor left to poll, and a stalled one must not be read, as that
  // would make room and let the helper's write through.
  if (!options.closeOutput && !options.stallOutput) fds.push_back({out[0], POLLIN, 0});
  fds.push_back({err[0], POLLIN, 0});
  const auto deadline = Clock::now() + 20s;
  // Ends when the polled streams have reached their end or the time is up. Each poll waits at most
  // 100 ms, so a silent helper cannot hold up the check of the deadline.
  while (!fds.empty() && Clock::now() < deadline) {
    if (::poll(fds.data(), fds.size(), 100) <= 0) continue;
    for (auto it = fds.begin(); it != fds.end();) {
      if (it->revents == 0) {
        ++it;
        continue;
      }
      char buffer[65536];
      // A hang-up also sets revents. Any data still in the pipe is read first; only then does read
      // return 0 and the stream leave the list.
      const auto n = ::read(it->fd, buffer, sizeof buffer);
      if (n > 0) {
        (it->fd == err[0] ? run.err : run.out).append(buffer, static_cast<std::size_t>(n));
        ++it;
      } else {
        // erase returns the element after the removed one, so the iterator must not be advanced
        // here as well.
        it = fds.erase(it);
      }
    }
  }
  int status = 0;
  // A stream still listed means that the deadline passed. The kill comes before waitpid, while the
  // pid is sure to belong to the helper.
  if (!fds.empty()) ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  run.ended = Clock::now();
  if (WIFEXITED(status)) run.status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) run.signal = WTERMSIG(status);
  // Held until the helper has been reaped, so an end of input cannot be what ended it.
  if (options.keepInputOpen) ::close(in[1]);
  if (!options.closeOutput) ::close(out[0]);
  ::close(err[0]);
  return run;
}

TEST(HelperProcess, CommandLineErrorsEndWithStatusTwoAndNoOutput) {
  // 4294967296 is 2^32, one more than a 32-bit app pid can hold; 4294967295 still parses and is
  // used in a later test. The other cases cover a missing or unwanted option, an unknown command
  // and a surplus argument.
  const std::vector<std::vector<std::string>> cases{
      {},
      {"live", "--app-pid", "-1"},
      {"live", "--app-pid", "4294967296"},
      {"live", "--app-pid", "abc"},
      {"watch", "--app-pid", "4294967296"},
      {"live", "--app-pid", "0x10"},
      {"sources"},
      {"live"},
      {"probe", "--app-pid", "5"},
      {"stream"},
      {"live", "--app-pid", "1", "extra"},
  };
  for (const auto& args : cases) {
    const auto run = runHelper({.args = args});
    const std::string shown = args.empty() ? "(none)" : testing::PrintToString(args);
    EXPECT_EQ(run.status, 2) << shown;
    EXPECT_EQ(run.out, "") << shown;
    EXPECT_THAT(run.err, HasSubstr("Usage")) << shown;
  }
  // No arguments at all: the full help, on standard error.
  EXPECT_THAT(runHelper({}).err, HasSubstr("Show a stream, driven by `ToWatch` lines on stdin"));
  // The usage after an error names the program before the subcommand, as --help does.
  const std::vector<std::pair<std::vector<std::string>, std::string>> usages{
      {{"live", "--app-pid", "abc"}, "Usage: orvel-stream live [OPTIONS]"},
      {{"watch"}, "Usage: orvel-stream watch [OPTIONS]"},
      {{"sources", "--app-pid", "-1"}, "Usage: orvel-stream sources [OPTIONS]"},
      {{"live", "--help"}, "Usage: orvel-stream live [OPTIONS]"},
      {{"help", "watch"}, "Usage: orvel-stream watch [OPTIONS]"},
  };
  for (const auto& [args, usage] : usages) {
    const auto run = runHelper({.args = args});
    // Errors print the usage on standard error and help prints it on standard output, so the two
    // are searched together.
    EXPECT_THAT(run.err + run.out, HasSubstr(usage)) << testing::PrintToString(args);
  }
}

TEST(HelperProcess, VersionAndHelpGoToStandardOutput) {
  for (const char* flag : {"--version", "-V"}) {
    const auto run = runHelper({.args = {flag}});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "orvel-stream 0.188.0\n");
  }
  for (const auto& args :
       std::vector<std::vector<std::string>>{{"--help"}, {"help"}, {"help", "live"}}) {
    const auto run = runHelper({.args = args});
    EXPECT_EQ(run.status, 0);
    EXPECT_THAT(run.out, HasSubstr("Usage"));
    // Empty standard error also shows that the start-up banner is not logged when the parser
    // answers by itself.
    EXPECT_EQ(run.err, "");
  }
  EXPECT_THAT(runHelper({.args = {"help", "live"}}).out,
              HasSubstr("The app's process: the helper exits when it is gone"));
}

TEST(HelperProcess, LiveWithClosedInputEndsWithStop) {
  // Without an input the helper reads /dev/null and meets the end of input at once. A live run
  // reports that as "stop", whereas a watch run reports "eof".
  const auto run = runHelper({.args = {"live", "--app-pid", "0"}});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, kEnded);
  // Logs on standard error only, banner first, without colour codes.
  EXPECT_THAT(run.err, HasSubstr("INFO orvel_stream: orvel-stream 0.188.0 libopus="));
  EXPECT_THAT(run.err, HasSubstr("orvel_stream::app_pid: no app pid; not watching one"));
  // The two checks above make sure that both texts are present, so this compares real positions
  // and not npos.
  EXPECT_LT(run.err.find("orvel-stream 0.188.0"), run.err.find("no app pid"));
  EXPECT_EQ(run.err.find('\x1b'), std::string::npos);
}

TEST(HelperProcess, RefusedLinesAreLoggedWithoutTheirText) {
  const std::string token = "SECRET-ROOM-TOKEN-4711";
  // One line for each kind of refusal: text that is not JSON, valid JSON with fields missing, and
  // JSON that breaks off. The blank line is no message, and the line after the stop would add
  // output or a log entry if it were handled.
  const std::string input =
      "garbage-line-text\n"
      "{\"t\":\"start\",\"d\":{\"url\":\"wss://m\",\"token\":\"" +
      token +
      "\",\"source\":\"w:1\",\"codec\":\"h264\"}}\n"  // missing quality and game_audio
      "{\"t\":\"start\",\"d\":{\"url\":\"wss://m\",\"token\":\"" +
      token +
      "\"\n"  // cut short
      "   \t\n"
      "{\"t\":\"stop\"}\n"
      "{\"t\":\"never read\"}\n";
  const auto run = runHelper({.args = {"live", "--app-pid", "0"}, .input = input});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, kEnded);
  // "garbage-line-text" has 17 characters, so the logged size leaves out the LF.
  EXPECT_THAT(run.err, HasSubstr("ipc: skipped a line that is not a message bytes=17 "
                                 "category=Syntax line=1 column=1"));
  EXPECT_THAT(run.err, HasSubstr("category=Data line=1 column="));
  EXPECT_THAT(run.err, HasSubstr("category=Eof line=1 column="));
  // The log may give the size, category and position of a refused line, but no part of its
  // content, since a start line carries a room token.
  for (const auto& secret : {token, std::string("garbage-line-text"), std::string("wss://m")}) {
    EXPECT_THAT(run.err, Not(HasSubstr(secret)));
    EXPECT_THAT(run.out, Not(HasSubstr(secret)));
  }
}

TEST(HelperProcess, EndsSoonAfterTheAppsProcessIsGone) {
  // The "app": a child of this test that lives 300 ms and is not reaped until the helper ends,
  // so the helper sees a zombie.
  int exitPipe[2];
  // Tells when the app ends without reaping it: the child holds the last write end, which the
  // kernel closes when the child exits.
  ASSERT_EQ(::pipe2(exitPipe, O_CLOEXEC), 0);
  const pid_t app = ::fork();
  ASSERT_GE(app, 0);
  if (app == 0) {
    ::usleep(300'000);
    ::_exit(0);  // closes its end of the pipe
  }
  ::close(exitPipe[1]);
  std::optional<Clock::time_point> appEnded;
  // Runs on its own thread because runHelper blocks until the helper has ended.
  std::thread waiter([&] {
    char byte;
    // Nobody writes to the pipe, so read blocks until the app's end is closed and then returns 0.
    while (::read(exitPipe[0], &byte, 1) > 0) {
    }
    appEnded = Clock::now();
  });
  // Standard input stays open: only the app's end can end the helper.
  const auto run = runHelper(
      {.args = {"live", "--app-pid", std::to_string(app)}, .input = "", .keepInputOpen = true});
  // The join must come before appEnded is read, as the thread writes it without a lock.
  waiter.join();
  ::close(exitPipe[0]);
  ::waitpid(app, nullptr, 0);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, kEnded);
  EXPECT_THAT(run.err, HasSubstr("the app's process is gone pid=" + std::to_string(app)));
  ASSERT_TRUE(appEnded.has_value());
  // Both times come from the steady clock, so a change of the system time does not distort the
  // difference.
  const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(run.ended - *appEnded);
  std::printf("helper ended %lld ms after the app\n", static_cast<long long>(after.count()));
  EXPECT_LT(after, 3000ms);  // one poll period and the grace, with room for a loaded machine
}

TEST(HelperProcess, AnAppPidThatIsNoProcessEndsTheHelperAtOnce) {
  // The pid is the largest value the option accepts, yet no process has it. Input is held open, so
  // only the pid check can bring about the end.
  const auto run =
      runHelper({.args = {"live", "--app-pid", "4294967295"}, .input = "", .keepInputOpen = true});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, kEnded);
  EXPECT_THAT(run.err, HasSubstr("the app's process is gone pid=4294967295"));
}

TEST(HelperProcess, LastLineNotTakenEndsWithStatusOne) {
  // Input ends at once, so the helper wants to write its closing line, finds the pipe full and has
  // to give up by itself. Had it waited for ever, the 20 s kill would show as status -1.
  const auto run = runHelper({.args = {"live", "--app-pid", "0"}, .stallOutput = true});
  EXPECT_EQ(run.status, 1);
  EXPECT_THAT(run.err, HasSubstr("Error: stdout did not take the last line\n"));
}

TEST(HelperProcess, ClosedStandardOutputIsNoCrash) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"live", "--app-pid", "0"}, {"watch", "--app-pid", "0"}, {"probe"}}) {
    const auto run = runHelper({.args = args, .closeOutput = true});
    // A helper ended by SIGPIPE would show that signal here. Losing its reader does not count as a
    // failure, so the status stays 0.
    EXPECT_EQ(run.signal, 0) << args[0];
    EXPECT_EQ(run.status, 0) << args[0];
    EXPECT_THAT(run.err, HasSubstr("ipc: output closed; dropping lines")) << args[0];
  }
}

TEST(HelperProcess, LongLineIsReadWhole) {
  const std::string pad(20000, 'p');
  const std::string input =
      "{\"t\":\"game_audio\",\"d\":{\"on\":true,\"pad\":\"" + pad + "\"}}\n" + "{\"t\":\"stop\"}\n";
  // The debug directive is needed to see the kind of an accepted message. That entry, and no
  // skipped line, shows that the 20000 characters of padding arrived in one piece and that the
  // unknown "pad" key was tolerated.
  const auto run = runHelper({.args = {"live", "--app-pid", "0"},
                              .input = input,
                              .env = {{"ORVEL_STREAM_LOG", "info,orvel_stream::live=debug"}}});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, kEnded);
  EXPECT_THAT(run.err, HasSubstr("kind=game_audio"));
  EXPECT_THAT(run.err, Not(HasSubstr("skipped a line")));
}

TEST(HelperProcess, LogFilterFromTheEnvironment) {
  // Unparsable: the default filter, so the banner is there.
  auto run = runHelper({.args = {"live", "--app-pid", "0"}, .env = {{"ORVEL_STREAM_LOG", "=!!"}}});
  EXPECT_THAT(run.err, HasSubstr("orvel-stream 0.188.0"));
  // The banner is an INFO event, so the "error" level leaves standard error empty. The protocol
  // line on standard output does not pass through the filter.
  run = runHelper({.args = {"live", "--app-pid", "0"}, .env = {{"ORVEL_STREAM_LOG", "error"}}});
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.out, kEnded);
}

TEST(HelperProcess, WatchClosesWithTheReasonOfItsInput) {
  const std::string hello =
      "{\"t\":\"hello\",\"d\":{\"url\":\"wss://m\",\"token\":\"tok-secret\",\"streamer\":\"s\","
      "\"title\":\"t\",\"fullscreen\":false,\"show_stats\":true,\"volume\":1}}\n";
  // Only an explicit stop gives "stop"; running out of input gives "eof", with or without a hello
  // before it. The prefs line ahead of any hello does not count as a reason to close.
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {std::nullopt, "eof"},
      {"{\"t\":\"stop\"}\n", "stop"},
      {"{\"t\":\"prefs\",\"d\":{\"show_stats\":true,\"volume\":1}}\n", "eof"},
      {hello + "{\"t\":\"show\"}\n{\"t\":\"stop\"}\n", "stop"},
      {hello, "eof"},
  };
  for (const auto& [input, reason] : cases) {
    const auto run = runHelper({.args = {"watch", "--app-pid", "0"}, .input = input});
    EXPECT_EQ(run.status, 0) << reason;
    EXPECT_EQ(run.out, "{\"t\":\"closed\",\"d\":{\"reason\":\"" + reason + "\"}}\n");
    EXPECT_THAT(run.err, Not(HasSubstr("tok-secret")));
  }
}

TEST(HelperProcess, ProbeAnswersOneLine) {
  const auto run = runHelper({.args = {"probe"}});
  EXPECT_EQ(run.status, 0);
  // Must stop the test on empty output: find would give npos and size() - 1 would wrap to the same
  // value, so the next check would pass.
  ASSERT_FALSE(run.out.empty());
  EXPECT_EQ(run.out.find('\n'), run.out.size() - 1);
  // rfind from position 0 can match only at the start, which makes it a prefix test.
  EXPECT_EQ(run.out.rfind("{\"encoders\":[", 0), 0u);
}

}  // namespace

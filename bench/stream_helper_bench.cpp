// The stream helper: reading the app's lines, writing its own, and how long after the app's
// process ends the helper has ended too.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "helper/lines/line_reader.hpp"
#include "helper/lines/line_writer.hpp"

namespace {

using namespace orvel;
using Clock = std::chrono::steady_clock;

void parseStartLine(benchmark::State& state) {
  const std::string line =
      R"({"t":"start","d":{"url":"wss://media.example.com/rtc","token":")" + std::string(400, 't') +
      R"(","source":"w:12345678","quality":{"max_height":1080,"fps":60,"max_kbps":8000},)"
      R"("codec":"h264","game_audio":true,"encoder":"auto"}})";
  for (auto _ : state) benchmark::DoNotOptimize(orvel::helper::lines::parseToLive(line));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * line.size()));
}
BENCHMARK(parseStartLine);

void writeNetLine(benchmark::State& state) {
  const proto::FromWatch net = proto::FromWatchNet{.packets = 123456,
                                                   .lost = 12,
                                                   .nacks = 3,
                                                   .plis = 1,
                                                   .jitterMs = 4.25,
                                                   .afterGap = 0,
                                                   .windowLagMs = 7,
                                                   .windowHandleMs = 2,
                                                   .bufferMs = 38.5,
                                                   .network = "wifi",
                                                   .relay = "udp",
                                                   .route = "host",
                                                   .rttMs = 21.75};
  for (auto _ : state) benchmark::DoNotOptimize(orvel::helper::lines::writeFromWatch(net));
}
BENCHMARK(writeNetLine);

// From the end of the "app" (a child that exits at once) to the end of `orvel-stream live
// --app-pid <it>`, whose standard input stays open so that only the app's end can end it.
void helperEndAfterAppEnd(benchmark::State& state) {
  for (auto _ : state) {
    int appPipe[2], input[2];
    if (::pipe2(appPipe, O_CLOEXEC) != 0 || ::pipe2(input, O_CLOEXEC) != 0) {
      state.SkipWithError("pipe");
      return;
    }
    const pid_t app = ::fork();
    if (app == 0) {
      ::close(appPipe[1]);
      char byte;
      ::read(appPipe[0], &byte, 1);  // lives until told to go
      ::_exit(0);
    }
    const pid_t helper = ::fork();
    if (helper == 0) {
      ::dup2(input[0], 0);
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      ::dup2(null, 2);
      const std::string pid = std::to_string(app);
      ::execl(ORVEL_STREAM_BINARY, ORVEL_STREAM_BINARY, "live", "--app-pid", pid.c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::usleep(100'000);  // the helper is up and watching
    const auto appEnd = Clock::now();
    ::close(appPipe[1]);
    siginfo_t info{};
    ::waitid(P_PID, static_cast<id_t>(helper), &info, WEXITED);
    const auto helperEnd = Clock::now();
    ::waitpid(app, nullptr, 0);
    ::close(appPipe[0]);
    ::close(input[0]);
    ::close(input[1]);
    state.SetIterationTime(std::chrono::duration<double>(helperEnd - appEnd).count());
  }
}
BENCHMARK(helperEndAfterAppEnd)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

}  // namespace

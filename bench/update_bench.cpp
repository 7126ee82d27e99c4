// The updater: a 32 MiB download through TLS on loopback with its streamed SHA-256, the
// changed-file test of two 32 MiB files, unpacking an archive of 200 files (20 MiB), the event
// loop's longest stall while a 122-file update (about 70 MB) is unpacked and swapped in, and a
// 122-file swap killed with SIGKILL at random moments.

#include <benchmark/benchmark.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTimer>
#include <random>

#include "app/net/tests/stand_in.hpp"
#include "app/platform/qt_clock.hpp"
#include "app/testing/run_task.hpp"
#include "app/update/tests/https_stand_in.hpp"
#include "app/update/tests/update_fixtures.hpp"
#include "app/update/updater.hpp"
#include "app/update/zip_unpack.hpp"

namespace {

using namespace orvel;
namespace fs = std::filesystem;

std::string noise(std::size_t n, unsigned seed) {
  std::string out(n, '\0');
  std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (auto& c : out) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x);
  }
  return out;
}

void BM_Download(benchmark::State& state) {
  update::testing::HttpsStandIn server;
  platform::QtClock clock;
  QTemporaryDir dir;
  const std::string file = noise(32u * 1024 * 1024, 1);
  server.serve("ok", file);
  update::Updater updater(server.access(), clock, dir.path().toStdString(), "Orvel", nullptr, 1);
  for (auto _ : state) {
    const auto manifest =
        net::testing::finish(update::fetchManifest(server.access(), clock, server.url()));
    const auto got = net::testing::finish(
        updater.download(*manifest, fs::path(dir.path().toStdString()) / ".update", nullptr), 60000);
    benchmark::DoNotOptimize(got);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(file.size()));
}
BENCHMARK(BM_Download)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SameBytes(benchmark::State& state) {
  QTemporaryDir dir;
  const fs::path a = fs::path(dir.path().toStdString()) / "a";
  const fs::path b = fs::path(dir.path().toStdString()) / "b";
  const std::string bytes = noise(32u * 1024 * 1024, 2);
  update::testing::writeFile(a, bytes);
  update::testing::writeFile(b, bytes);
  for (auto _ : state) benchmark::DoNotOptimize(update::sameBytes(a, b));
  state.SetBytesProcessed(state.iterations() * 2 * static_cast<std::int64_t>(bytes.size()));
}
BENCHMARK(BM_SameBytes)->Unit(benchmark::kMillisecond);

void BM_Unpack(benchmark::State& state) {
  QTemporaryDir dir;
  const fs::path root(dir.path().toStdString());
  std::vector<update::testing::ZipEntry> entries;
  for (unsigned i = 0; i < 200; ++i)
    entries.push_back({"lib/part" + std::to_string(i) + ".bin", noise(100 * 1024, i), 0644});
  update::testing::writeZip(root / "u.zip", entries);
  for (auto _ : state) update::unpackInto(root / "u.zip", root / "out");
  state.SetItemsProcessed(state.iterations() * 200);
}
BENCHMARK(BM_Unpack)->Unit(benchmark::kMillisecond);

// 122 files as a build has them: the runner, the helper, two libraries and 118 data files, each
// `scale` times its usual size; version `v` differs from the others in every byte.
std::map<std::string, std::string> build122(unsigned v, double scale) {
  const auto sized = [scale](std::size_t n) { return static_cast<std::size_t>(n * scale) + 16; };
  std::map<std::string, std::string> tree{
      {"Orvel", update::testing::native(noise(sized(24u << 20), v * 1000 + 1))},
      {"orvel-stream", update::testing::native(noise(sized(8u << 20), v * 1000 + 2))},
      {"liborvel_app_native.so", update::testing::native(noise(sized(4u << 20), v * 1000 + 3))},
      {"liborvel-x264.so", update::testing::native(noise(sized(2u << 20), v * 1000 + 4))}};
  for (unsigned i = 0; i < 118; ++i)
    tree["data/part" + std::to_string(i / 20) + "/f" + std::to_string(i) + ".bin"] =
        noise(sized((64u + (i * 37) % 448) << 10), v * 1000 + 10 + i);
  return tree;
}

// Runs `task` on the event loop with a 1 ms timer ticking beside it; the longest gap between two
// ticks, in ms.
double longestStall(QCoro::Task<>&& task) {
  orvel::testing::app();
  QElapsedTimer since;
  double longest = 0;
  QTimer tick;
  tick.setTimerType(Qt::PreciseTimer);
  QObject::connect(&tick, &QTimer::timeout, [&] {
    longest = std::max(longest, since.nsecsElapsed() / 1e6);
    since.restart();
  });
  since.start();
  tick.start(1);
  net::testing::finish(std::move(task), 120000);
  longest = std::max(longest, since.nsecsElapsed() / 1e6);
  return longest;
}

// range(0): the swap as the install runs it, on the unpack's worker; range(1): the swap on the
// event loop after the unpack, as it used to be.
void BM_SwapStall(benchmark::State& state) {
  const bool onWorker = state.range(0) == 0;
  QTemporaryDir dir;
  const fs::path root(dir.path().toStdString());
  const auto one = build122(1, 1.0);
  const auto two = build122(2, 1.0);
  update::testing::writeZip(root / "2.0.0.zip", update::testing::entriesOf(two));
  platform::QtClock clock;
  QNetworkAccessManager http;
  double worst = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path install = root / "install";
    fs::remove_all(install);
    update::testing::writeTree(install, one);
    fs::create_directories(install / ".update");
    fs::copy_file(root / "2.0.0.zip", install / ".update" / "2.0.0.zip");
    update::Updater updater(http, clock, install, "Orvel", nullptr, 1);
    state.ResumeTiming();
    const fs::path archive = install / ".update" / "2.0.0.zip";
    double stall = 0;
    if (onWorker) {
      stall = longestStall(updater.unpackAndSwap(archive, [](double) {}));
    } else {
      stall = longestStall([](update::Updater& u, fs::path a) -> QCoro::Task<> {
        const fs::path tree = co_await u.unpack(a, a.parent_path());
        u.swap(tree);
      }(updater, archive));
    }
    worst = std::max(worst, stall);
  }
  state.counters["longest_stall_ms"] = worst;
}
BENCHMARK(BM_SwapStall)->Arg(0)->Arg(1)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// The swap child swaps a 122-file update and is killed at a random moment of it; the clean-up of
// the next start (and of the start it restarts into) must always end in a whole version, the
// runner present all along. Counts the kills that left a swap unfinished and the runs that did
// not end whole (which must stay 0).
void BM_SwapSurvivesKills(benchmark::State& state) {
  QTemporaryDir dir;
  const fs::path root(dir.path().toStdString());
  const fs::path install = root / "install";
  const fs::path unpacked = install / ".update" / "2.0.0";
  const auto one = build122(1, 1.0 / 256);
  const auto two = build122(2, 1.0 / 256);
  const auto stage = [&] {
    fs::remove_all(install);
    update::testing::writeTree(install, one);
    update::testing::writeTree(unpacked, two);
  };
  const auto runChild = [&](int killAfterUs) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::execl(ORVEL_SWAP_CHILD, ORVEL_SWAP_CHILD, install.c_str(), unpacked.c_str(), "-1", nullptr);
      ::_exit(127);
    }
    if (killAfterUs >= 0) {
      ::usleep(static_cast<useconds_t>(killAfterUs));
      ::kill(pid, SIGKILL);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFSIGNALED(status);
  };
  // One whole swap sets the range of the kill moments.
  stage();
  QElapsedTimer whole;
  whole.start();
  runChild(-1);
  const int swapUs = static_cast<int>(whole.nsecsElapsed() / 1000);
  std::mt19937 random(122);
  std::uniform_int_distribution<int> moment(0, swapUs + swapUs / 5);
  platform::QtClock clock;
  QNetworkAccessManager http;
  int runs = 0, unfinished = 0, broken = 0;
  for (auto _ : state) {
    stage();
    runChild(moment(random));
    ++runs;
    if (!fs::is_regular_file(install / "Orvel")) ++broken;
    std::error_code error;
    const bool journal = fs::exists(install / ".update" / "swap.json", error);
    if (journal) {
      const auto text = update::testing::readFile(install / ".update" / "swap.json");
      if (text.find("\"done\":false") != std::string::npos) ++unfinished;
    }
    for (int start = 0; start < 2; ++start) {
      update::Updater next(http, clock, install, "Orvel", nullptr, 1);
      bool restarted = false;
      net::testing::finish(next.cleanup(install, [&restarted]() -> QCoro::Task<> {
        restarted = true;
        co_return;
      }));
      if (!restarted) break;
    }
    const auto after = update::testing::treeOf(install);
    if (after != one && after != two) ++broken;
  }
  state.counters["swap_ms"] = swapUs / 1000.0;
  state.counters["runs"] = runs;
  state.counters["killed_unfinished"] = unfinished;
  state.counters["not_whole"] = broken;
}
BENCHMARK(BM_SwapSurvivesKills)->Iterations(100)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

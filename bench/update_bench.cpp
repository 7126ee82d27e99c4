// The updater: a 32 MiB download through TLS on loopback with its streamed SHA-256, the
// changed-file test of two 32 MiB files, and unpacking an archive of 200 files (20 MiB).

#include <benchmark/benchmark.h>

#include <QTemporaryDir>

#include "app/net/tests/stand_in.hpp"
#include "app/platform/qt_clock.hpp"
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

}  // namespace

// Detailed logs: appending FINE lines to the store (batched writes), preparing one 8 MiB upload
// chunk (records, gzip level 6, Base64), and the 8 MiB tail a problem report reads.

#include <benchmark/benchmark.h>

#include <QByteArray>
#include <QTemporaryDir>

#include "app/diag/detailed_logs.hpp"
#include "app/platform/fake_clock.hpp"

namespace {

using namespace orvel;
using namespace std::chrono_literals;

// The same index gives the same line: time starts at a fixed second and advances one second per
// index, so runs work on identical text.
std::string lineAt(int i) {
  return diag::isoUtc(std::chrono::system_clock::time_point(std::chrono::seconds(1797500000 + i))) +
         " FINE voice.capture: frame " + std::to_string(i) +
         " level -31.5 dB, gate open, queue 3, jitter 4 ms";
}

void BM_StoreAppend(benchmark::State& state) {
  QTemporaryDir dir;
  platform::FakeClock clock;
  diag::FileDetailedLogStore store(dir.path().toStdString(), clock,
                                   [] { return std::chrono::system_clock::now(); });
  const std::string line = lineAt(1);
  for (auto _ : state) {
    store.append(line);
    // Keeps the store near 64 MiB at most, however many iterations the library chooses.
    if (store.length() > 64 * 1024 * 1024) store.clear();
  }
  store.flush();
  state.SetItemsProcessed(state.iterations());
  // The extra byte stands for the line break, which the string itself lacks.
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(line.size() + 1));
}
BENCHMARK(BM_StoreAppend);

std::string eightMiB() {
  std::string text;
  for (int i = 0; text.size() < 8u * 1024 * 1024; ++i) text += lineAt(i) + "\n";
  text.resize(8u * 1024 * 1024);
  // The cut to exactly 8 MiB can split a line, so the text is trimmed back to its last line break:
  // "a\nb\nc" would keep "a\nb\n". The result ends on a whole line.
  return text.substr(0, text.rfind('\n') + 1);
}

void BM_ChunkPrepare(benchmark::State& state) {
  const std::string text = eightMiB();
  std::size_t packed = 0;
  for (auto _ : state) {
    const auto records = diag::recordsOf(text);
    benchmark::DoNotOptimize(records.size());
    packed = diag::gzipText(QByteArray::fromStdString(text)).toBase64().size();
  }
  // Throughput is counted in raw log bytes, not in packed ones.
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
  state.counters["base64_bytes"] = static_cast<double>(packed);
}
BENCHMARK(BM_ChunkPrepare)->Unit(benchmark::kMillisecond);

void BM_ReadTail(benchmark::State& state) {
  QTemporaryDir dir;
  platform::FakeClock clock;
  diag::FileDetailedLogStore store(dir.path().toStdString(), clock,
                                   [] { return std::chrono::system_clock::now(); });
  const std::string text = eightMiB();
  // One text can fall just short of 8 MiB after trimming; two make the store longer than the tail.
  for (int i = 0; i < 2; ++i) store.append(text);
  store.flush();
  for (auto _ : state) benchmark::DoNotOptimize(store.readTail().size());
  state.SetBytesProcessed(state.iterations() * diag::DetailedLogStore::kTail);
}
BENCHMARK(BM_ReadTail)->Unit(benchmark::kMillisecond);

}  // namespace

namespace {

// Times the splitting into records alone, which shows its share of BM_ChunkPrepare on the same
// text.
void BM_RecordsOf(benchmark::State& state) {
  const std::string text = eightMiB();
  for (auto _ : state) benchmark::DoNotOptimize(orvel::diag::recordsOf(text).size());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_RecordsOf)->Unit(benchmark::kMillisecond);

}  // namespace

// Packetising and depacketising one 100 kB AV1 unit (a sequence header and one large frame OBU,
// as a keyframe arrives) at the payload size the room client sends with; and the trailer added to
// and removed from such a unit.

#include <benchmark/benchmark.h>

#include <vector>

#include "rtc/bridge/av1_rtp.hpp"
#include "rtc/bridge/packet_trailer.hpp"

namespace {

using namespace orvel::rtc::bridge;

constexpr std::size_t kUnitBytes = 100'000;
constexpr std::size_t kPayload = 1180;

std::vector<std::uint8_t> unit100k() {
  std::vector<std::uint8_t> u{0x0A, 0x0B};
  for (int i = 0; i < 11; ++i) u.push_back(static_cast<std::uint8_t>(i * 7));
  const std::size_t body = kUnitBytes - u.size() - 4;
  u.push_back(0x32);
  writeLeb128(body, u);
  for (std::size_t i = 0; i < body; ++i) u.push_back(static_cast<std::uint8_t>(i * 31 + 7));
  return u;
}

void BM_Av1Packetize100k(benchmark::State& state) {
  const auto unit = unit100k();
  Av1Payloads out;
  for (auto _ : state) {
    out.data.clear();
    out.packets.clear();
    benchmark::DoNotOptimize(packetizeAv1(unit, true, kPayload, out));
  }
  state.counters["packets"] = static_cast<double>(out.count());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * unit.size()));
}
BENCHMARK(BM_Av1Packetize100k)->Unit(benchmark::kMicrosecond);

void BM_Av1Depacketize100k(benchmark::State& state) {
  const auto unit = unit100k();
  const auto payloads = packetizeAv1(unit, true, kPayload);
  std::vector<Bytes> parts;
  for (std::size_t i = 0; i < payloads->count(); ++i) parts.push_back(payloads->packet(i));
  for (auto _ : state) {
    auto back = depacketizeAv1(parts);
    benchmark::DoNotOptimize(back);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * unit.size()));
}
BENCHMARK(BM_Av1Depacketize100k)->Unit(benchmark::kMicrosecond);

void BM_TrailerAv1RoundTrip100k(benchmark::State& state) {
  const auto unit = unit100k();
  const FrameMetadata values{123456789, 42, {}};
  for (auto _ : state) {
    auto sent = embedTrailer(unit, values, true);
    benchmark::DoNotOptimize(stripTrailer(sent, true));
  }
}
BENCHMARK(BM_TrailerAv1RoundTrip100k)->Unit(benchmark::kMicrosecond);

}  // namespace

// The AV1 payload reader on arbitrary packets, as a remote sender could send them: the input is
// cut into packets at bytes chosen by its first byte, and every unit read back must walk and
// survive another trip through the packetiser. The size readers of received units take the same
// bytes.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "rtc/bridge/av1_rtp.hpp"
#include "rtc/bridge/h264_sps.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvel::rtc::bridge;
  if (size < 2) return 0;
  const std::size_t cut = 1 + data[0] % 64;
  std::vector<Bytes> packets;
  for (std::size_t pos = 1; pos < size; pos += cut)
    packets.emplace_back(data + pos, std::min(cut, size - pos));
  const auto unit = depacketizeAv1(packets);
  if (unit) {
    if (parseObus(unit->unit).empty()) __builtin_trap();
    const auto again = packetizeAv1(unit->unit, unit->new_sequence, 3 + data[0] % 200);
    if (!again) __builtin_trap();
    std::vector<Bytes> parts;
    for (std::size_t i = 0; i < again->count(); ++i) parts.push_back(again->packet(i));
    const auto back = depacketizeAv1(parts);
    if (!back || back->unit != unit->unit) __builtin_trap();
  }
  std::vector<std::uint8_t> copy(data, data + size);
  normalizeAv1Unit(copy);
  (void)av1MaxFrameSize(copy);
  (void)h264SpsSize(Bytes(data, size));
  return 0;
}

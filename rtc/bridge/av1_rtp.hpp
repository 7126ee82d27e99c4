#pragma once

// AV1 over RTP: a unit's OBUs in the payloads of one picture's packets, each payload starting
// with the aggregation header (Z: the first element continues an OBU, Y: the last one goes on in
// the next packet, W: the element count when the last element has no length, N: the first packet
// of a new coded video sequence). OBUs travel without their size fields; temporal delimiters,
// tile lists and padding are not sent.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "rtc/bridge/av1_unit.hpp"

namespace orvel::rtc::bridge {

inline constexpr std::uint8_t kAv1AggregationZ = 0x80;
inline constexpr std::uint8_t kAv1AggregationY = 0x40;
inline constexpr std::uint8_t kAv1AggregationN = 0x08;

// The payloads of one unit, in one buffer.
struct Av1Payloads {
  std::vector<std::uint8_t> data;
  std::vector<std::pair<std::size_t, std::size_t>> packets;  // offset, size in `data`
  std::size_t count() const { return packets.size(); }
  Bytes packet(std::size_t i) const { return Bytes(data).subspan(packets[i].first, packets[i].second); }
};

// Splits a unit (OBUs with or without size fields) into payloads of at most `maxPayload` bytes.
// N is set when the unit is a keyframe that carries a sequence header. Nothing when the unit
// holds no OBU or `maxPayload` is too small to carry one byte of OBU.
std::optional<Av1Payloads> packetizeAv1(Bytes unit, bool keyframe, std::size_t maxPayload);
// Appends to `out` instead; false where the above gives nothing.
bool packetizeAv1(Bytes unit, bool keyframe, std::size_t maxPayload, Av1Payloads& out);

// The unit carried by one picture's payloads, every packet present and in order: its OBUs with
// size fields. Nothing when the payloads break the format (a fragment without its start or end,
// an element running past its packet).
struct Av1Depacketized {
  std::vector<std::uint8_t> unit;
  bool new_sequence = false;  // N on the first packet: a keyframe
};
std::optional<Av1Depacketized> depacketizeAv1(std::span<const Bytes> payloads);

}  // namespace orvel::rtc::bridge

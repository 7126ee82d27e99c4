#pragma once

// Access units as the encoders give them and the peers send them: H.264 Annex-B NAL units and
// AV1 OBUs in the low-overhead form. Only headers (and an AV1 frame's first payload byte) are
// read; every read is bounds-checked because the bytes may come from a remote peer.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace orvel::media {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// NAL units without their start codes, as views into `bytes`.
std::vector<ByteView> splitAnnexbNals(ByteView bytes);
// 4-byte start codes only, access unit delimiters left out.
Bytes h264NormalizeAccessUnit(ByteView bytes);
bool h264HasIdr(ByteView bytes);

// One OBU found by the walk: its type and where header, size field and payload lie.
struct Obu {
  std::uint8_t type{};
  ByteView whole;    // header, extension byte, size field and payload
  ByteView payload;  // after the size field
};

// Calls `visit` for each well-formed OBU in order until it returns false or the walk stops at
// the first OBU without a size field, a bad size or one that runs past the end.
template <class Visit>
void walkObus(ByteView bytes, Visit&& visit);

std::optional<Bytes> av1SequenceHeader(ByteView bytes);
bool av1IsKeyframe(ByteView bytes);
Bytes av1InsertSequenceHeader(ByteView access_unit, ByteView sequence_header);

namespace detail {
// Reads the OBU at the start of `bytes`; none when the walk has to stop there.
std::optional<Obu> readObu(ByteView bytes);
}  // namespace detail

template <class Visit>
void walkObus(ByteView bytes, Visit&& visit) {
  while (!bytes.empty()) {
    const auto obu = detail::readObu(bytes);
    if (!obu) return;
    if (!visit(*obu)) return;
    bytes = bytes.subspan(obu->whole.size());
  }
}

}  // namespace orvel::media

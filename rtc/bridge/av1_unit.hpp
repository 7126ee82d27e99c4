#pragma once

// AV1 access units as encoders and files hand them over (IVF headers, Annex B, temporal
// delimiters, tile lists, padding, a sequence header in some keyframes only) turned into the plain
// OBU sequence the packetiser carries, the newest sequence header kept for keyframes without one,
// and the maximum frame size a sequence header declares.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace orvel::rtc::bridge {

using Bytes = std::span<const std::uint8_t>;

inline constexpr std::uint32_t kObuSequenceHeader = 1;
inline constexpr std::uint32_t kObuTemporalDelimiter = 2;
inline constexpr std::uint32_t kObuFrameHeader = 3;
inline constexpr std::uint32_t kObuMetadata = 5;
inline constexpr std::uint32_t kObuFrame = 6;
inline constexpr std::uint32_t kObuTileList = 8;
inline constexpr std::uint32_t kObuPadding = 15;

struct ObuEntry {
  std::uint64_t offset = 0;  // of the header byte
  std::uint64_t size = 0;    // header, extension, size field and payload
  std::uint32_t type = 0;
  bool has_size_field = false;
  bool operator==(const ObuEntry&) const = default;
};

// A LEB128 value at the start of `bytes`: its value and length. None when it runs out of input or
// is longer than `maxBytes`.
struct Leb128 {
  std::uint64_t value = 0;
  std::size_t length = 0;
};
std::optional<Leb128> readLeb128(Bytes bytes, std::size_t maxBytes = 9);
void writeLeb128(std::uint64_t value, std::vector<std::uint8_t>& out);
std::size_t leb128Size(std::uint64_t value);

// The OBUs in order, without temporal delimiters, tile lists and padding; empty for empty or
// malformed input.
std::vector<ObuEntry> parseObus(Bytes unit);
// IVF headers stripped, one Annex B temporal unit turned into its OBUs, skipped OBUs dropped.
// Whether the last step rewrote the unit.
bool normalizeAv1Unit(std::vector<std::uint8_t>& unit);
// The first sequence-header OBU copied into `out`; false (and `out` untouched) when there is none.
bool extractSequenceHeader(Bytes unit, std::vector<std::uint8_t>& out);
// Puts `header` in front of a unit that has no sequence header.
void insertSequenceHeader(std::vector<std::uint8_t>& unit, Bytes header);
bool canPacketizeAv1(Bytes unit);

struct FrameSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const FrameSize&) const = default;
};
std::optional<FrameSize> av1MaxFrameSize(Bytes unit);

// What the pass-through sender makes of each AV1 unit: normalised, its sequence header cached, or
// the cached one put in front of a keyframe that lacks it.
class Av1SequenceHeaderCache {
 public:
  // The unit ready to packetise; empty when it holds nothing that can be.
  std::vector<std::uint8_t> prepare(Bytes unit, bool keyframe);
  void clear() { header_.clear(); }
  const std::vector<std::uint8_t>& header() const { return header_; }

 private:
  std::vector<std::uint8_t> header_;
};

}  // namespace orvel::rtc::bridge

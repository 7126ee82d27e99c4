/*
 * Finds the first sequence parameter set in an Annex B unit, undoes its byte escaping and reads it
 * bit by bit up to the cropping fields. The fields have variable length, so even the ones of no
 * interest must be read in order to reach the size.
 */
#include "rtc/bridge/h264_sps.hpp"

#include <vector>

#include "rtc/bridge/bit_reader.hpp"

namespace orvel::rtc::bridge {
namespace {

constexpr std::uint32_t kNalSps = 7;
constexpr std::uint32_t kMaxMacroblocks = 1024;  // 16384 pixels a side

// The first SPS's payload after its header byte, without emulation prevention bytes.
std::optional<std::vector<std::uint8_t>> firstSps(Bytes unit) {
  // The bound leaves room for the header byte after the start code. A four-byte start code matches
  // too, one position later, by its last three bytes.
  for (std::size_t i = 0; i + 3 < unit.size(); ++i) {
    if (unit[i] != 0 || unit[i + 1] != 0 || unit[i + 2] != 1) continue;
    const std::size_t start = i + 3;
    if ((unit[start] & 0x1F) != kNalSps) continue;
    std::vector<std::uint8_t> out;
    int zeros = 0;
    for (std::size_t j = start + 1; j < unit.size(); ++j) {
      // The next start code ends it.
      if (zeros >= 2 && unit[j] <= 1) break;
      // After two zeros a 3 is only an escape: 00 00 03 01 stands for 00 00 01.
      if (zeros >= 2 && unit[j] == 3) {
        zeros = 0;
        continue;
      }
      zeros = unit[j] == 0 ? zeros + 1 : 0;
      out.push_back(unit[j]);
    }
    return out;
  }
  return std::nullopt;
}

bool hasChromaFormat(std::uint32_t profile) {
  switch (profile) {
    case 100: case 110: case 122: case 244: case 44: case 83: case 86: case 118: case 128: case 138: case 139:
    case 134: case 135:
      return true;
    default:
      return false;
  }
}

// Entries are coded as differences from the one before. Once next becomes 0, as with a first
// difference of -8, the rest of the list takes no more bits.
void skipScalingList(BitReader& r, int size) {
  std::int32_t last = 8;
  std::int32_t next = 8;
  for (int j = 0; j < size && r.ok(); ++j) {
    if (next != 0) next = (last + r.se() + 256) % 256;
    last = next == 0 ? last : next;
  }
}

}  // namespace

std::optional<FrameSize> h264SpsSize(Bytes unit) {
  const auto payload = firstSps(unit);
  if (!payload) return std::nullopt;
  BitReader r(*payload);
  const std::uint32_t profile = r.bits(8);
  r.bits(16);  // constraint flags, level
  r.ue();      // seq_parameter_set_id
  // Profiles that do not carry the chroma field mean 4:2:0, which is value 1.
  std::uint32_t chroma = 1;
  bool separatePlanes = false;
  if (hasChromaFormat(profile)) {
    chroma = r.ue();
    if (chroma > 3) return std::nullopt;
    if (chroma == 3) separatePlanes = r.bits(1) != 0;
    r.ue();     // bit depth luma
    r.ue();     // bit depth chroma
    r.bits(1);  // transform bypass
    if (r.bits(1)) {
      // The first six lists have 16 entries and the others 64; 4:4:4 has four more of the large
      // ones.
      for (int i = 0; i < (chroma != 3 ? 8 : 12) && r.ok(); ++i) {
        if (r.bits(1)) skipScalingList(r, i < 6 ? 16 : 64);
      }
    }
  }
  r.ue();  // log2_max_frame_num
  const std::uint32_t pocType = r.ue();
  if (pocType == 0) {
    r.ue();
  } else if (pocType == 1) {
    r.bits(1);
    r.se();
    r.se();
    const std::uint32_t cycle = r.ue();
    if (cycle > 255) return std::nullopt;
    for (std::uint32_t i = 0; i < cycle && r.ok(); ++i) r.se();
  } else if (pocType > 2) {
    return std::nullopt;
  }
  r.ue();     // max_num_ref_frames
  r.bits(1);  // gaps allowed
  const std::uint32_t widthMbs = r.ue() + 1;
  const std::uint32_t heightUnits = r.ue() + 1;
  const std::uint32_t frameMbsOnly = r.bits(1);
  if (!frameMbsOnly) r.bits(1);
  r.bits(1);  // direct_8x8_inference
  std::uint32_t crop[4] = {0, 0, 0, 0};
  if (r.bits(1)) {
    for (auto& c : crop) c = r.ue();
  }
  // Reading errors are checked here, before any field is used for the size.
  if (!r.ok() || widthMbs > kMaxMacroblocks || heightUnits > kMaxMacroblocks) return std::nullopt;
  const std::uint32_t arrayType = separatePlanes ? 0 : chroma;
  const std::uint32_t unitX = arrayType == 0 ? 1 : (arrayType == 3 ? 1 : 2);
  // Cropping counts in chroma samples, and in field lines when interlaced. For 4:2:0 frames, 68
  // units give 1088 lines, and a bottom crop of 4 times 2 leaves 1080.
  const std::uint32_t unitY = (arrayType == 1 ? 2 : 1) * (2 - frameMbsOnly);
  const std::uint64_t width = std::uint64_t{widthMbs} * 16;
  const std::uint64_t height = std::uint64_t{heightUnits} * 16 * (2 - frameMbsOnly);
  const std::uint64_t cropX = std::uint64_t{unitX} * (std::uint64_t{crop[0]} + crop[1]);
  const std::uint64_t cropY = std::uint64_t{unitY} * (std::uint64_t{crop[2]} + crop[3]);
  // Keeps the subtraction below from wrapping, and also turns away a size of zero.
  if (cropX >= width || cropY >= height) return std::nullopt;
  return FrameSize{static_cast<std::uint32_t>(width - cropX), static_cast<std::uint32_t>(height - cropY)};
}

}  // namespace orvel::rtc::bridge

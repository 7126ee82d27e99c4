/*
 * Cuts H.264 access units at their start codes and walks AV1 units OBU by OBU, to find keyframes
 * and headers and to build changed copies. The H.264 functions rest on splitAnnexbNals, which
 * yields no empty unit, so they read a unit's first byte unchecked. The AV1 ones rest on readObu;
 * where it gives nothing the walk ends and later OBUs stay unseen. Split units are views, so the
 * input must outlive them.
 */
#include "media/access_unit.hpp"

namespace orvel::media {

std::vector<ByteView> splitAnnexbNals(ByteView bytes) {
  std::vector<std::size_t> starts;  // positions of the 00 00 01 of each start code
  // Written as a sum because `size - 3` would wrap for inputs shorter than three bytes.
  for (std::size_t i = 0; i + 3 <= bytes.size();) {
    if (bytes[i] == 0 && bytes[i + 1] == 0 && bytes[i + 2] == 1) {
      starts.push_back(i);
      i += 3;
    } else {
      ++i;
    }
  }
  std::vector<ByteView> units;
  units.reserve(starts.size());
  for (std::size_t k = 0; k < starts.size(); ++k) {
    // In 00 00 00 01 67 00 00 00 01 65 the starts are 1 and 6; the first unit is cut back from
    // bytes 4..5 to byte 4 alone, the 67.
    const std::size_t begin = starts[k] + 3;
    std::size_t end = bytes.size();
    if (k + 1 < starts.size()) {
      end = starts[k + 1];
      // Zeros before the next start code (the first byte of a 4-byte one) are not ours.
      while (end > begin && bytes[end - 1] == 0) --end;
    }
    if (end > begin) units.push_back(bytes.subspan(begin, end - begin));
  }
  return units;
}

Bytes h264NormalizeAccessUnit(ByteView bytes) {
  Bytes out;
  out.reserve(bytes.size() + 16);
  for (const auto unit : splitAnnexbNals(bytes)) {
    // The low five bits of the first byte are the NAL type; 9 is the access unit delimiter.
    if ((unit[0] & 0x1F) == 9) continue;
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), unit.begin(), unit.end());
  }
  return out;
}

bool h264HasIdr(ByteView bytes) {
  for (const auto unit : splitAnnexbNals(bytes)) {
    // Type 5 is a slice of an IDR picture, as in 0x65 & 0x1F = 5.
    if ((unit[0] & 0x1F) == 5) return true;
  }
  return false;
}

namespace detail {

std::optional<Obu> readObu(ByteView bytes) {
  if (bytes.empty()) return std::nullopt;
  const std::uint8_t header = bytes[0];
  // Bit 0x02 says that a size field follows; bit 0x04, below, that an extension byte comes before
  // it.
  if ((header & 0x02) == 0) return std::nullopt;
  const std::size_t headerSize = (header & 0x04) ? 2 : 1;
  if (bytes.size() < headerSize) return std::nullopt;
  std::uint64_t size = 0;
  std::size_t pos = headerSize;
  bool ended = false;
  // The size is LEB128: seven bits a byte, lowest first, the top bit meaning more follow. AC 02
  // gives 44 + (2 << 7) = 300. A field still unfinished after eight bytes is refused.
  for (int i = 0; i < 8; ++i) {
    if (pos >= bytes.size()) return std::nullopt;
    const std::uint8_t b = bytes[pos++];
    size |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
    if ((b & 0x80) == 0) {
      ended = true;
      break;
    }
  }
  if (!ended) return std::nullopt;
  // Compare without adding, so a huge size cannot wrap.
  if (size > bytes.size() - pos) return std::nullopt;
  const std::size_t payloadSize = static_cast<std::size_t>(size);
  return Obu{.type = static_cast<std::uint8_t>((header >> 3) & 0x0F),
             .whole = bytes.first(pos + payloadSize),
             .payload = bytes.subspan(pos, payloadSize)};
}

}  // namespace detail

std::optional<Bytes> av1SequenceHeader(ByteView bytes) {
  std::optional<Bytes> found;
  walkObus(bytes, [&](const Obu& obu) {
    if (obu.type != 1) return true;
    found.emplace(obu.whole.begin(), obu.whole.end());
    return false;
  });
  return found;
}

bool av1IsKeyframe(ByteView bytes) {
  bool key = false;
  walkObus(bytes, [&](const Obu& obu) {
    // Types 6 and 3 are a frame and a lone frame header. A first byte below 32 has its top three
    // bits clear: not a repeat of an existing frame, and frame type 0, a key frame. 0x10 passes,
    // 0x30 does not.
    if ((obu.type == 6 || obu.type == 3) && !obu.payload.empty() && obu.payload[0] < 32) {
      key = true;
      return false;
    }
    return true;
  });
  return key;
}

Bytes av1InsertSequenceHeader(ByteView access_unit, ByteView sequence_header) {
  std::size_t n = 0;
  // A temporal delimiter (type 2) has to stay first in its unit, so the header goes right behind
  // it, or at the front when there is none.
  if (const auto first = detail::readObu(access_unit); first && first->type == 2) {
    n = first->whole.size();
  }
  Bytes out;
  out.reserve(access_unit.size() + sequence_header.size());
  out.insert(out.end(), access_unit.begin(), access_unit.begin() + n);
  out.insert(out.end(), sequence_header.begin(), sequence_header.end());
  out.insert(out.end(), access_unit.begin() + n, access_unit.end());
  return out;
}

}  // namespace orvel::media

/*
 * Reads and repairs AV1 units so that they can be packetized: it recognises IVF and Annex B
 * wrapping, lists OBUs, and handles sequence headers. parseObus is the base of nearly everything
 * here; it yields offsets into the unit, and an empty list means either broken data or nothing
 * worth sending. The cache's prepare() ties the steps together: copy, normalize, remember or
 * insert the sequence header, then check. Normalizing has to come first, because the later steps
 * read the unit as a plain OBU sequence. Only the cached header lasts from one call to the next.
 */
#include "rtc/bridge/av1_unit.hpp"

#include <cstring>

#include "rtc/bridge/bit_reader.hpp"

namespace orvel::rtc::bridge {
namespace {

constexpr std::uint8_t kExtensionBit = 0x04;
constexpr std::uint8_t kSizeFieldBit = 0x02;

std::uint32_t obuType(std::uint8_t header) { return (header >> 3) & 0x0F; }

bool skipped(std::uint32_t type) {
  return type == kObuTemporalDelimiter || type == kObuTileList || type == kObuPadding;
}

// Removes a 12-byte IVF frame header when its size field says exactly the rest of the unit.
void stripIvfFrameHeader(std::vector<std::uint8_t>& unit) {
  if (unit.size() <= 11) return;
  // Little-endian size: a unit starting 0x64 0 0 0 says 100 and must be 112 bytes long to match.
  const std::uint64_t frameSize = std::uint64_t{unit[0]} | std::uint64_t{unit[1]} << 8 |
                                  std::uint64_t{unit[2]} << 16 | std::uint64_t{unit[3]} << 24;
  if (frameSize == 0 || unit.size() != frameSize + 12) return;
  // The size could match by chance, so the header goes only if what follows it reads as OBUs.
  if (parseObus(Bytes(unit).subspan(12)).empty()) return;
  unit.erase(unit.begin(), unit.begin() + 12);
}

// One Annex B temporal unit as a low-overhead OBU sequence. OBUs that come without a size field
// get one: joined without it, every OBU but the last would swallow the ones after it.
std::optional<std::vector<std::uint8_t>> annexbToObus(Bytes unit) {
  const auto tu = readLeb128(unit);
  // The outer size must cover the unit exactly, which tells Annex B from a plain sequence. One
  // that opens with the temporal delimiter 0x12 0x00 is refused here or, if it is 19 bytes long,
  // by the zero frame size below.
  if (!tu || tu->value == 0 || tu->value + tu->length != unit.size()) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(unit.size() + 16);
  std::size_t pos = tu->length;
  while (pos < unit.size()) {
    const auto fu = readLeb128(unit.subspan(pos));
    if (!fu || fu->value == 0 || fu->value > unit.size() - pos - fu->length) return std::nullopt;
    pos += fu->length;
    const std::size_t frameEnd = pos + fu->value;
    while (pos < frameEnd) {
      const auto ol = readLeb128(unit.subspan(pos, frameEnd - pos));
      // Refusing zero lengths also guarantees that obu[0] below exists.
      if (!ol || ol->value == 0 || ol->value > frameEnd - pos - ol->length) return std::nullopt;
      pos += ol->length;
      const Bytes obu = unit.subspan(pos, ol->value);
      const std::uint8_t h = obu[0];
      const std::size_t headerBytes = (h & kExtensionBit) ? 2 : 1;
      if (obu.size() < headerBytes) return std::nullopt;
      if (h & kSizeFieldBit) {
        const auto inner = readLeb128(obu.subspan(headerBytes));
        // An OBU with its own size field is stated twice; both lengths must agree before it is
        // copied as it stands.
        if (!inner || headerBytes + inner->length + inner->value != obu.size()) return std::nullopt;
        out.insert(out.end(), obu.begin(), obu.end());
      } else {
        // The unit 05 04 03 30 AA BB holds one frame of 4 bytes with one OBU of 3, and comes out
        // as 32 02 AA BB.
        out.push_back(static_cast<std::uint8_t>(h | kSizeFieldBit));
        if (headerBytes == 2) out.push_back(obu[1]);
        writeLeb128(obu.size() - headerBytes, out);
        out.insert(out.end(), obu.begin() + static_cast<std::ptrdiff_t>(headerBytes), obu.end());
      }
      pos += ol->value;
    }
  }
  if (out.empty() || parseObus(out).empty()) return std::nullopt;
  return out;
}


}  // namespace

// Seven bits a byte, lowest first: 0xAC 0x02 is 44 + 2 * 128 = 300, length 2. Gives nothing when
// the bytes run out or the last one allowed still has its top bit set. Longer forms than needed
// are accepted, so callers advance by `length`, not by leb128Size of the value.
std::optional<Leb128> readLeb128(Bytes bytes, std::size_t maxBytes) {
  Leb128 r;
  for (std::size_t i = 0; i < maxBytes; ++i) {
    if (i >= bytes.size()) return std::nullopt;
    r.value |= std::uint64_t{bytes[i] & 0x7Fu} << (7 * i);
    if (!(bytes[i] & 0x80)) {
      r.length = i + 1;
      return r;
    }
  }
  return std::nullopt;
}

void writeLeb128(std::uint64_t value, std::vector<std::uint8_t>& out) {
  // Runs at least once, so that 0 is written as one zero byte.
  do {
    std::uint8_t b = value & 0x7F;
    value >>= 7;
    if (value) b |= 0x80;
    out.push_back(b);
  } while (value);
}

// The bytes writeLeb128 would write: 1 for 0 to 127, 2 from 128 on.
std::size_t leb128Size(std::uint64_t value) {
  std::size_t n = 1;
  while (value >>= 7) ++n;
  return n;
}

// An entry spans header, size field and payload. Skipped types are walked over but not listed, so
// the entries may leave gaps. One broken OBU empties the whole list; callers never get a partial
// one.
std::vector<ObuEntry> parseObus(Bytes unit) {
  std::vector<ObuEntry> entries;
  std::size_t pos = 0;
  while (pos < unit.size()) {
    const std::uint8_t h = unit[pos];
    std::size_t payload = pos + 1;
    if (h & kExtensionBit) {
      if (payload >= unit.size()) return {};
      ++payload;
    }
    // Without a size field an OBU runs to the end of the unit, so such an OBU is always the last.
    std::size_t end = unit.size();
    const bool sized = h & kSizeFieldBit;
    if (sized) {
      const auto size = readLeb128(unit.subspan(payload));
      if (!size || size->value > unit.size() - payload - size->length) return {};
      end = payload + size->length + size->value;
    }
    const auto type = obuType(h);
    if (!skipped(type)) entries.push_back({pos, end - pos, type, sized});
    pos = end;
  }
  return entries;
}

// Unwraps from the outside in: the 32-byte IVF file header, the frame header, then Annex B, whose
// outer size matches only once the others are gone. Last, the OBU types that parseObus skips are
// cut out.
bool normalizeAv1Unit(std::vector<std::uint8_t>& unit) {
  if (unit.size() > 11) {
    if (unit.size() > 31 && std::memcmp(unit.data(), "DKIF", 4) == 0) {
      if (unit.size() == 32) {
        unit.clear();
      } else {
        unit.erase(unit.begin(), unit.begin() + 32);
        stripIvfFrameHeader(unit);
      }
    } else {
      stripIvfFrameHeader(unit);
    }
  }
  if (auto obus = annexbToObus(unit)) unit = std::move(*obus);
  const auto entries = parseObus(unit);
  if (entries.empty()) return false;
  std::uint64_t covered = 0;
  bool contiguous = true;
  for (const auto& e : entries) {
    // A skipped OBU in front or between shows as a jump in the offsets, one at the end as
    // `covered` short of the unit. For 12 00 32 02 AA BB the first entry starts at 2, not 0.
    if (e.offset != covered) contiguous = false;
    covered = e.offset + e.size;
  }
  if (contiguous && covered == unit.size()) return false;
  std::vector<std::uint8_t> kept;
  // An OBU without a size field was last before and stays last, so joining the pieces cannot make
  // it swallow another.
  kept.reserve(unit.size());
  for (const auto& e : entries)
    kept.insert(kept.end(), unit.begin() + static_cast<std::ptrdiff_t>(e.offset),
                unit.begin() + static_cast<std::ptrdiff_t>(e.offset + e.size));
  unit = std::move(kept);
  return true;
}

// Takes the first sequence header, replacing what `out` held. Without one `out` keeps its old
// content, which the cache relies on.
bool extractSequenceHeader(Bytes unit, std::vector<std::uint8_t>& out) {
  for (const auto& e : parseObus(unit)) {
    if (e.type != kObuSequenceHeader) continue;
    out.assign(unit.begin() + static_cast<std::ptrdiff_t>(e.offset),
               unit.begin() + static_cast<std::ptrdiff_t>(e.offset + e.size));
    return true;
  }
  return false;
}

// A unit that already has a sequence header is left alone, and so is any unit while there is no
// header to insert. The header goes in front because a decoder needs it before the frames.
void insertSequenceHeader(std::vector<std::uint8_t>& unit, Bytes header) {
  if (unit.empty() || header.empty()) return;
  for (const auto& e : parseObus(unit)) {
    if (e.type == kObuSequenceHeader) return;
  }
  unit.insert(unit.begin(), header.begin(), header.end());
}

bool canPacketizeAv1(Bytes unit) { return !unit.empty() && !parseObus(unit).empty(); }

// Walks the sequence header bit by bit, as the fields before the size vary in length and presence.
// The result is the largest frame size of the sequence; a single frame may be smaller. Only the
// first sequence header is tried.
std::optional<FrameSize> av1MaxFrameSize(Bytes unit) {
  for (const auto& e : parseObus(unit)) {
    if (e.type != kObuSequenceHeader) continue;
    Bytes obu = unit.subspan(e.offset, e.size);
    std::size_t at = (obu[0] & kExtensionBit) ? 2 : 1;
    if (at > obu.size()) return std::nullopt;
    if (e.has_size_field) {
      const auto size = readLeb128(obu.subspan(at));
      if (!size) return std::nullopt;
      at += size->length;
    }
    BitReader r(obu.subspan(at));
    r.bits(3);  // seq_profile
    r.bits(1);  // still_picture
    if (r.flag()) {
      r.bits(5);  // seq_level_idx
    } else {
      bool decoderModel = false;
      int bufferDelayLength = 0;
      if (r.flag()) {  // timing_info_present_flag
        r.bits(32);
        r.bits(32);
        if (r.flag()) r.ue();  // equal_picture_interval
        decoderModel = r.flag();
        if (decoderModel) {
          // Kept for the loop below, where it gives the width of two fields of an operating point.
          bufferDelayLength = static_cast<int>(r.bits(5)) + 1;
          r.bits(32);
          r.bits(5);
          r.bits(5);
        }
      }
      const bool displayDelay = r.flag();
      const auto points = r.bits(5) + 1;
      // The count comes from the data, so ok() ends the loop early once reading has failed.
      for (std::uint64_t i = 0; i < points && r.ok(); ++i) {
        r.bits(12);
        // The tier bit is present only for levels above 7; reading it otherwise would shift all
        // that follows.
        if (r.bits(5) > 7) r.bits(1);
        if (decoderModel && r.flag()) {
          r.bits(bufferDelayLength);
          r.bits(bufferDelayLength);
          r.bits(1);
        }
        if (displayDelay && r.flag()) r.bits(4);
      }
    }
    // The size fields state their own width, and all are stored less one: for a width of 1920 the
    // 4 bits may hold 10, giving 11 bits that hold 1919.
    const int widthBits = static_cast<int>(r.bits(4)) + 1;
    const int heightBits = static_cast<int>(r.bits(4)) + 1;
    const auto w = r.bits(widthBits) + 1;
    const auto h = r.bits(heightBits) + 1;
    // One check covers the reads above, so no size is returned from a header that ended early.
    if (!r.ok()) return std::nullopt;
    return FrameSize{static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h)};
  }
  return std::nullopt;
}

// Returns an empty vector when the unit holds nothing to send; the caller's bytes are not changed.
std::vector<std::uint8_t> Av1SequenceHeaderCache::prepare(Bytes unit, bool keyframe) {
  std::vector<std::uint8_t> out(unit.begin(), unit.end());
  normalizeAv1Unit(out);
  // Extraction runs for every unit, so header_ follows the latest sequence header even outside
  // keyframes. Only a keyframe without one gets the stored copy, and nothing is added before a
  // first header has been seen.
  if (!extractSequenceHeader(out, header_) && keyframe) insertSequenceHeader(out, header_);
  if (!canPacketizeAv1(out)) out.clear();
  return out;
}

}  // namespace orvel::rtc::bridge

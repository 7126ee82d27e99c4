/*
 * Turns the OBUs of an AV1 unit into RTP payloads and joins such payloads back into a unit. Going
 * out, parseObus finds the OBUs, each becomes a small header plus a view of its body, and one loop
 * writes them into a single buffer, cutting an OBU where a packet is full. Coming in, the packets
 * are walked in order, cut OBUs are gathered in a fragment buffer, and a completed OBU gets its
 * size field back before it joins the unit. The two directions share no state, only the OBU and
 * LEB128 routines.
 */
#include "rtc/bridge/av1_rtp.hpp"

#include <algorithm>
#include <cstring>

namespace orvel::rtc::bridge {
namespace {

constexpr std::uint8_t kExtensionBit = 0x04;
constexpr std::uint8_t kSizeFieldBit = 0x02;

// One OBU as it travels: its header without the size flag, then its payload.
struct Element {
  std::uint8_t head[2];
  std::size_t headSize;
  // A view into the caller's unit; the bytes are copied only when a packet is written.
  Bytes body;
  std::size_t size() const { return headSize + body.size(); }
  // Copies `n` bytes from `from` on.
  void copy(std::size_t from, std::size_t n, std::uint8_t* out) const {
    // `from` counts over header and body as one run, so a cut may fall between two header bytes.
    // With headSize 2, from 1 and n 5, this writes head[1] and then body bytes 0 to 3.
    while (n > 0 && from < headSize) {
      *out++ = head[from++];
      --n;
    }
    if (n > 0) std::memcpy(out, body.data() + (from - headSize), n);
  }
};

}  // namespace

bool packetizeAv1(Bytes unit, bool keyframe, std::size_t maxPayload, Av1Payloads& out) {
  // One aggregation header, a length byte and one byte of OBU at the least.
  if (maxPayload < 3) return false;
  const auto obus = parseObus(unit);
  if (obus.empty()) return false;
  std::vector<Element> elements;
  elements.reserve(obus.size());
  bool sequenceHeader = false;
  std::size_t total = 0;
  for (const auto& e : obus) {
    Bytes obu = unit.subspan(e.offset, e.size);
    Element el{};
    el.headSize = (obu[0] & kExtensionBit) ? 2 : 1;
    // The size flag goes because the size field itself is skipped below; the length byte(s) in the
    // packet take its place.
    el.head[0] = static_cast<std::uint8_t>(obu[0] & ~kSizeFieldBit);
    if (el.headSize == 2) el.head[1] = obu[1];
    std::size_t at = el.headSize;
    // Dereferenced without a check: parseObus has already read this field and returns no entries
    // at all when one is unreadable.
    if (e.has_size_field) at += readLeb128(obu.subspan(at))->length;
    el.body = obu.subspan(at);
    if (e.type == kObuSequenceHeader) sequenceHeader = true;
    total += el.size();
    elements.push_back(el);
  }
  // Every element carries its length (W = 0), so packets need no count of their own.
  const std::size_t estimate = total + (total / (maxPayload - 2) + 2) * 4 + elements.size() * 3;
  // Both false returns lie above, so a refused unit leaves `out` untouched. Payloads already in
  // `out` stay, and new offsets count from the start of `data`, not from `base`.
  const std::size_t base = out.data.size();
  out.data.resize(base + estimate);
  std::size_t pos = base;
  std::size_t packetStart = 0;
  bool open = false;
  auto grow = [&](std::size_t need) {
    if (pos + need > out.data.size()) out.data.resize(std::max(out.data.size() * 2, pos + need));
  };
  auto openPacket = [&](std::uint8_t aggregation) {
    // Makes room for a full packet at once, so the writes below need no check of their own. The
    // buffer may move here, which is why packetStart is an index and not a pointer.
    grow(maxPayload);
    packetStart = pos;
    out.data[pos++] = aggregation;
    open = true;
  };
  auto closePacket = [&] {
    out.packets.emplace_back(packetStart, pos - packetStart);
    open = false;
  };
  bool first = true;
  for (const auto& el : elements) {
    std::size_t done = 0;
    while (done < el.size()) {
      if (!open) {
        std::uint8_t agg = 0;
        if (done > 0) agg |= kAv1AggregationZ;
        if (first && keyframe && sequenceHeader) agg |= kAv1AggregationN;
        first = false;
        openPacket(agg);
      }
      const std::size_t space = maxPayload - (pos - packetStart);
      const std::size_t left = el.size() - done;
      // The length is sized for the most that could fit, before the chunk is known. With
      // maxPayload 1200 and 3000 bytes left, a new packet has space 1199, the length takes 2 bytes
      // and the chunk is 1197, filling the packet exactly.
      std::size_t chunk = std::min(left, space > 1 ? space - leb128Size(std::min(left, space)) : 0);
      if (space < 2 || chunk == 0) {
        // Reached only between elements, with `done` at 0, as a cut element closes its own packet
        // below; so Y stays clear. A new packet has at least 2 bytes of space, so the loop moves
        // on.
        closePacket();
        continue;
      }
      std::uint64_t v = chunk;
      do {
        std::uint8_t b = v & 0x7F;
        v >>= 7;
        if (v) b |= 0x80;
        out.data[pos++] = b;
      } while (v);
      el.copy(done, chunk, out.data.data() + pos);
      pos += chunk;
      done += chunk;
      if (done < el.size()) {
        // Whether the element goes on is known only after its chunk is written, so Y is added to
        // the header byte already in the buffer.
        out.data[packetStart] |= kAv1AggregationY;
        closePacket();
      }
    }
  }
  if (open) closePacket();
  // Cuts off the unused part of the estimate; `data` then ends with the last packet.
  out.data.resize(pos);
  return true;
}

std::optional<Av1Payloads> packetizeAv1(Bytes unit, bool keyframe, std::size_t maxPayload) {
  Av1Payloads out;
  if (!packetizeAv1(unit, keyframe, maxPayload, out)) return std::nullopt;
  return out;
}

std::optional<Av1Depacketized> depacketizeAv1(std::span<const Bytes> payloads) {
  if (payloads.empty()) return std::nullopt;
  Av1Depacketized result;
  std::size_t total = 0;
  for (const auto& p : payloads) total += p.size();
  result.unit.reserve(total + total / 64 + 16);
  std::vector<std::uint8_t> fragment;  // an OBU that goes on in the next packet
  if (payloads.size() > 1) fragment.reserve(total);
  // The Y bit of the packet before; false at the start, so a first packet with Z set is refused.
  bool pending = false;
  // Writes one whole OBU with its size field, leaving out what is not carried on.
  auto finish = [&](Bytes obu) -> bool {
    if (obu.empty()) return true;
    const std::uint8_t h = obu[0];
    const std::size_t headSize = (h & kExtensionBit) ? 2 : 1;
    if (obu.size() < headSize) return false;
    Bytes body = obu.subspan(headSize);
    if (h & kSizeFieldBit) {
      // A sender that kept the size field: its payload is what the field says.
      const auto size = readLeb128(body);
      // The length read is never more than body.size(), so the subtraction cannot wrap.
      if (!size || size->value > body.size() - size->length) return false;
      body = body.subspan(size->length, size->value);
    }
    const std::uint32_t type = (h >> 3) & 0x0F;
    // Dropping one of these is no failure: true lets the remaining elements be read.
    if (type == kObuTemporalDelimiter || type == kObuTileList || type == kObuPadding) return true;
    // A header byte 0x30 goes out as 0x32, followed by the extension byte if there is one, the
    // body size and the body.
    result.unit.push_back(static_cast<std::uint8_t>(h | kSizeFieldBit));
    if (headSize == 2) result.unit.push_back(obu[1]);
    writeLeb128(body.size(), result.unit);
    result.unit.insert(result.unit.end(), body.begin(), body.end());
    return true;
  };
  for (std::size_t i = 0; i < payloads.size(); ++i) {
    const Bytes p = payloads[i];
    if (p.empty()) return std::nullopt;
    const std::uint8_t agg = p[0];
    const bool z = agg & kAv1AggregationZ;
    const bool y = agg & kAv1AggregationY;
    const unsigned w = (agg >> 4) & 0x03;
    if (i == 0) result.new_sequence = agg & kAv1AggregationN;
    // A continuation must follow a packet that said it goes on, and the other way round.
    if (z != pending) return std::nullopt;
    std::size_t pos = 1;
    unsigned index = 0;
    while (pos < p.size()) {
      std::size_t len;
      // With W = 2, element 0 has a length and element 1 takes the rest of the packet; with W = 0
      // each element has a length.
      if (w == 0 || index + 1 < w) {
        const auto l = readLeb128(p.subspan(pos), 8);
        if (!l || l->value > p.size() - pos - l->length) return std::nullopt;
        pos += l->length;
        len = l->value;
      } else {
        len = p.size() - pos;
      }
      const Bytes element = p.subspan(pos, len);
      pos += len;
      const bool last = pos >= p.size() || (w != 0 && index + 1 == w);
      // Z speaks only of the first element and Y only of the last. One that is both, the middle of
      // a long OBU, is appended to the fragment without finishing it.
      const bool continues = index == 0 && z;
      const bool goesOn = last && y;
      if (continues || goesOn) {
        if (!continues) fragment.clear();
        fragment.insert(fragment.end(), element.begin(), element.end());
        if (!goesOn) {
          if (!finish(fragment)) return std::nullopt;
          fragment.clear();
        }
      } else if (!finish(element)) {
        return std::nullopt;
      }
      ++index;
      if (w != 0 && index == w) {
        if (pos != p.size()) return std::nullopt;
        break;
      }
    }
    // A packet whose only element continues and goes on again keeps the fragment open.
    pending = y;
    // Y needs an element to refer to, so a packet of just the aggregation byte cannot set it.
    if (y && index == 0) return std::nullopt;
  }
  if (pending) return std::nullopt;
  // Also refuses a picture that held nothing but dropped OBU types.
  if (parseObus(result.unit).empty()) return std::nullopt;
  return result;
}

}  // namespace orvel::rtc::bridge

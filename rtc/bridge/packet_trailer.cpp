/*
 * Carries a user timestamp, a frame id and user data inside the encoded payload, and reports
 * timing as frames pass. On the way out, storeFrameMetadata files the values under the capture
 * time, and transformSend looks them up and embeds them. On the way in, transformReceive strips
 * them off again. A trailer is a row of tag, length and value records, then its total length and a
 * magic; all but the magic is stored with its bits inverted. AV1 payloads carry it in a metadata
 * OBU, others at the very end.
 */
#include "rtc/bridge/packet_trailer.hpp"

#include <chrono>
#include <cstring>
#include <string>

#include "base/log.hpp"

namespace orvel::rtc::bridge {
namespace {

constexpr std::string_view kTarget = "orvel_rtc::bridge";
constexpr std::uint8_t kTagUserTimestamp = 1;
constexpr std::uint8_t kTagFrameId = 2;
constexpr std::uint8_t kTagUserData = 3;
constexpr std::uint8_t kForbiddenBit = 0x80;
constexpr std::uint8_t kExtensionBit = 0x04;
constexpr std::uint8_t kSizeFieldBit = 0x02;

// Highest byte first, each with its bits flipped: 4 in one byte becomes FB, and 1 in four bytes
// becomes FF FF FF FE.
void putInverted(std::vector<std::uint8_t>& out, std::uint64_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(~(value >> (8 * i))));
}

std::uint64_t readInverted(std::span<const std::uint8_t> bytes) {
  std::uint64_t v = 0;
  for (auto b : bytes) v = (v << 8) | static_cast<std::uint8_t>(~b);
  return v;
}

// Five bytes are the least a trailer can have, the total length and the magic, so callers may read
// the byte at size - 5 after this.
bool endsWithMagic(std::span<const std::uint8_t> b) {
  return b.size() >= 5 && std::memcmp(b.data() + b.size() - 4, kTrailerMagic, 4) == 0;
}

// A LEB128 of at most 8 bytes inside `bytes`.
std::optional<std::pair<std::uint64_t, std::size_t>> leb128(std::span<const std::uint8_t> bytes) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < 8 && i < bytes.size(); ++i) {
    v |= std::uint64_t{bytes[i] & 0x7Fu} << (7 * i);
    if (!(bytes[i] & 0x80)) return std::make_pair(v, i + 1);
  }
  return std::nullopt;
}

// One OBU of a walk over a payload: where it starts, where its payload starts, where it ends.
struct ObuSpan {
  std::size_t start, payload, end;
  std::uint32_t type;
};

// The next OBU at `pos`, by the header rules both walks share; none ends the walk.
std::optional<ObuSpan> nextObu(std::span<const std::uint8_t> p, std::size_t pos) {
  const std::uint8_t h = p[pos];
  if (h & kForbiddenBit) return std::nullopt;
  std::size_t at = pos + 1;
  if (h & kExtensionBit) {
    if (at >= p.size()) return std::nullopt;
    ++at;
  }
  // An OBU without a size field runs to the end of the payload.
  std::size_t end = p.size();
  if (h & kSizeFieldBit) {
    const auto size = leb128(p.subspan(at));
    // Compared with the bytes that remain instead of added to the position, so a huge declared
    // size cannot wrap around.
    if (!size || size->first > p.size() - at - size->second) return std::nullopt;
    at += size->second;
    end = at + size->first;
  }
  return ObuSpan{pos, at, end, static_cast<std::uint32_t>((h >> 3) & 0x0F)};
}

}  // namespace

// Wall clock time, unlike the monotonic capture times; it goes into the reports to observers.
std::int64_t systemTimeUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A zero timestamp or frame id counts as absent and is left out. User data that does not fit is
// dropped with a warning, while the other values are still written.
std::vector<std::uint8_t> buildTrailerPayload(std::uint64_t user_timestamp, std::uint32_t frame_id,
                                              std::span<const std::uint8_t> user_data) {
  // The total length byte and the four magic bytes. A timestamp adds 2 + 8 bytes, a frame id 2 +
  // 4.
  std::size_t fixed = 5;
  if (user_timestamp != 0) fixed += 10;
  if (frame_id != 0) fixed += 6;
  // The total must fit one byte, and the user data needs two more for its tag and length. With
  // both other values present, fixed is 21 and 232 bytes remain, for a total of exactly 255.
  const std::size_t budget = 253 - fixed;
  bool withData = !user_data.empty() && user_data.size() <= budget;
  if (!user_data.empty() && !withData) {
    base::logEvent(base::LogLevel::warn, kTarget,
                   "BuildTrailerPayload dropping user_data: " + std::to_string(user_data.size()) +
                       " bytes exceeds remaining trailer budget (" + std::to_string(budget) +
                       " bytes)");
  }
  if (user_timestamp == 0 && frame_id == 0 && !withData) return {};
  const std::size_t total = fixed + (withData ? 2 + user_data.size() : 0);
  std::vector<std::uint8_t> out;
  out.reserve(total);
  if (user_timestamp != 0) {
    putInverted(out, kTagUserTimestamp, 1);
    putInverted(out, 8, 1);
    putInverted(out, user_timestamp, 8);
  }
  if (frame_id != 0) {
    putInverted(out, kTagFrameId, 1);
    putInverted(out, 4, 1);
    putInverted(out, frame_id, 4);
  }
  if (withData) {
    putInverted(out, kTagUserData, 1);
    putInverted(out, user_data.size(), 1);
    for (auto b : user_data) out.push_back(static_cast<std::uint8_t>(~b));
  }
  // The total counts this byte and the magic too, so a reader at the end of a payload knows how
  // far back the trailer starts.
  putInverted(out, total, 1);
  out.insert(out.end(), std::begin(kTrailerMagic), std::end(kTrailerMagic));
  return out;
}

// Returns a new payload, or a plain copy when there is nothing to carry.
std::vector<std::uint8_t> embedTrailer(std::span<const std::uint8_t> payload,
                                       const FrameMetadata& values, bool av1) {
  const auto trailer = buildTrailerPayload(values.user_timestamp, values.frame_id, values.user_data);
  std::vector<std::uint8_t> out;
  if (trailer.empty()) return {payload.begin(), payload.end()};
  if (!av1) {
    out.reserve(payload.size() + trailer.size());
    out.assign(payload.begin(), payload.end());
    out.insert(out.end(), trailer.begin(), trailer.end());
    return out;
  }
  // After the leading temporal delimiters and sequence headers, so that a decoder meets the
  // sequence header first.
  std::size_t insertAt = 0;
  std::size_t pos = 0;
  while (pos < payload.size()) {
    const auto obu = nextObu(payload, pos);
    // A payload that cannot be walked gets the metadata in front, where no doubtful boundary
    // matters.
    if (!obu) {
      insertAt = 0;
      break;
    }
    if (obu->type == 2) {
      pos = obu->end;
      continue;
    }
    if (obu->type == 1) {
      // A sequence header without a size field runs to the end of the unit: anything after it
      // would become part of it, so the metadata goes in front of it instead.
      if (!(payload[pos] & kSizeFieldBit)) break;
      insertAt = obu->end;
      pos = obu->end;
      continue;
    }
    break;
  }
  std::vector<std::uint8_t> obu;
  // Type 5, metadata, with a size field: 5 shifted left by 3, plus 2.
  obu.push_back(0x2A);
  // Counts the metadata type byte and the trailer. For the largest trailer, 1 + 255 = 256 is
  // written as 80 02; for one of 21 bytes, 22 is the single byte 16.
  std::uint64_t size = 1 + trailer.size();
  do {
    std::uint8_t b = size & 0x7F;
    size >>= 7;
    if (size) b |= 0x80;
    obu.push_back(b);
  } while (size);
  obu.push_back(kAv1TrailerMetadataType);
  obu.insert(obu.end(), trailer.begin(), trailer.end());
  out.reserve(payload.size() + obu.size());
  out.assign(payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(insertAt));
  out.insert(out.end(), obu.begin(), obu.end());
  out.insert(out.end(), payload.begin() + static_cast<std::ptrdiff_t>(insertAt), payload.end());
  return out;
}

// The span must be exactly the trailer, since its length byte has to equal the span's size.
// Records with an unknown tag or an unexpected length are stepped over, and a repeated tag takes
// the last value. At least one known record is needed for a result.
std::optional<FrameMetadata> parseTrailer(std::span<const std::uint8_t> t) {
  const std::size_t n = t.size();
  if (!endsWithMagic(t) || static_cast<std::uint8_t>(~t[n - 5]) != n) return std::nullopt;
  const auto area = t.first(n - 5);
  if (area.size() < 2) return std::nullopt;
  FrameMetadata m;
  bool read = false;
  std::size_t pos = 0;
  while (area.size() - pos >= 2) {
    const std::uint8_t tag = static_cast<std::uint8_t>(~area[pos]);
    const std::size_t len = static_cast<std::uint8_t>(~area[pos + 1]);
    // A record that runs past the area ends the reading, but what was read before it still counts.
    if (pos + 2 + len > area.size()) break;
    const auto value = area.subspan(pos + 2, len);
    if (tag == kTagUserTimestamp && len == 8) {
      m.user_timestamp = readInverted(value);
      read = true;
    } else if (tag == kTagFrameId && len == 4) {
      m.frame_id = static_cast<std::uint32_t>(readInverted(value));
      read = true;
    } else if (tag == kTagUserData) {
      m.user_data.clear();
      for (auto b : value) m.user_data.push_back(static_cast<std::uint8_t>(~b));
      read = true;
    }
    pos += 2 + len;
  }
  if (!read) return std::nullopt;
  return m;
}

// Removes the trailer only when it parsed; otherwise the payload stays as it was. The values
// returned hold their own copy of the user data, so shortening the payload does not touch them.
std::optional<FrameMetadata> stripTrailer(std::vector<std::uint8_t>& payload, bool av1) {
  const std::span<const std::uint8_t> p(payload);
  if (!av1) {
    if (!endsWithMagic(p)) return std::nullopt;
    const std::size_t total = static_cast<std::uint8_t>(~p[p.size() - 5]);
    // The length comes from the payload itself and must be checked before last() uses it.
    if (total < 5 || total > p.size()) return std::nullopt;
    auto values = parseTrailer(p.last(total));
    if (values) payload.resize(payload.size() - total);
    return values;
  }
  std::size_t pos = 0;
  while (pos < p.size()) {
    const auto obu = nextObu(p, pos);
    if (!obu) return std::nullopt;
    if (obu->type == 5) {
      const auto content = p.subspan(obu->payload, obu->end - obu->payload);
      if (const auto type = leb128(content); type && type->first == kAv1TrailerMetadataType) {
        // The trailer has to fill the rest of the OBU, because parseTrailer takes no surplus
        // bytes. Other metadata is passed over and the walk goes on.
        if (auto values = parseTrailer(content.subspan(type->second))) {
          // The whole OBU goes, header and size included, which undoes what embedTrailer inserted.
          payload.erase(payload.begin() + static_cast<std::ptrdiff_t>(obu->start),
                        payload.begin() + static_cast<std::ptrdiff_t>(obu->end));
          return values;
        }
      }
    }
    pos = obu->end;
  }
  return std::nullopt;
}

std::shared_ptr<PacketTrailerHandler> PacketTrailerHandler::create(Direction direction) {
  return std::shared_ptr<PacketTrailerHandler>(new PacketTrailerHandler(direction));
}

void PacketTrailerHandler::setPublishTimingObserver(Observer observer) {
  std::lock_guard lock(publishLock_);
  // Held by shared pointer so that notifyPublishTiming can take a reference under the lock and
  // call it after letting go. An observer may therefore set or clear observers itself.
  publish_ = std::make_shared<Observer>(std::move(observer));
  publishSet_ = true;
}

void PacketTrailerHandler::clearPublishTimingObserver() {
  std::lock_guard lock(publishLock_);
  // A call already under way keeps its own reference and may still finish after this returns.
  publish_.reset();
  publishSet_ = false;
}

void PacketTrailerHandler::setSubscribeTimingObserver(Observer observer) {
  std::lock_guard lock(subscribeLock_);
  subscribe_ = std::make_shared<Observer>(std::move(observer));
  subscribeSet_ = true;
}

void PacketTrailerHandler::clearSubscribeTimingObserver() {
  std::lock_guard lock(subscribeLock_);
  subscribe_.reset();
  subscribeSet_ = false;
}

void PacketTrailerHandler::storeFrameMetadata(std::int64_t capture_us, std::uint64_t user_timestamp,
                                              std::uint32_t frame_id,
                                              std::span<const std::uint8_t> user_data) {
  // Cut to whole milliseconds, as in lookup: 1234567 becomes 1234000. Units within the same
  // millisecond share one entry, and the later one overwrites it.
  const std::int64_t key = capture_us / 1000 * 1000;
  std::lock_guard lock(metadataLock_);
  // Makes room by dropping the oldest keys first, so entries whose frame was not sent do not pile
  // up.
  while (metadata_.size() >= kMetadataLimit && !order_.empty()) {
    metadata_.erase(order_.front());
    order_.pop_front();
  }
  // A key enters order_ only once, which keeps the queue and the map in step.
  if (!metadata_.count(key)) order_.push_back(key);
  metadata_[key] = FrameMetadata{user_timestamp, frame_id, {user_data.begin(), user_data.end()}};
}

// Leaves the entry in place, so a second lookup for the same picture finds it again. An unknown
// time gives zeros and no user data.
FrameMetadata PacketTrailerHandler::lookup(std::int64_t capture_us) const {
  std::lock_guard lock(metadataLock_);
  auto it = metadata_.find(capture_us / 1000 * 1000);
  return it == metadata_.end() ? FrameMetadata{} : it->second;
}

std::size_t PacketTrailerHandler::storedCount() const {
  std::lock_guard lock(metadataLock_);
  return metadata_.size();
}

void PacketTrailerHandler::notifyPublishTiming(std::uint32_t stage, std::uint64_t user_timestamp,
                                               std::uint32_t frame_id) {
  // Spares the lock when no observer is set.
  if (!publishSet_) return;
  std::shared_ptr<Observer> observer;
  {
    std::lock_guard lock(publishLock_);
    observer = publish_;
  }
  if (observer && *observer) (*observer)({stage, systemTimeUs(), user_timestamp, frame_id});
}

// Reports stage 1 before embedding and stage 2 after it; stage 0 came from the source's deliver.
// Without a capture time the values stay zero, the payload is left unchanged and both stages are
// still reported.
void PacketTrailerHandler::transformSend(std::vector<std::uint8_t>& payload,
                                         std::optional<std::int64_t> capture_us, bool av1,
                                         std::uint32_t ssrc, std::uint32_t rtp_ts) {
  FrameMetadata values;
  if (!capture_us) {
    base::logEvent(base::LogLevel::warn, kTarget,
                   "PacketTrailerTransformer::TransformSend CaptureTime() not available ssrc=" +
                       std::to_string(ssrc) + " rtp_ts=" + std::to_string(rtp_ts));
  } else {
    values = lookup(*capture_us);
  }
  notifyPublishTiming(1, values.user_timestamp, values.frame_id);
  if (enabled() && (values.user_timestamp || values.frame_id || !values.user_data.empty()))
    payload = embedTrailer(payload, values, av1);
  notifyPublishTiming(2, values.user_timestamp, values.frame_id);
}

FrameMetadata PacketTrailerHandler::transformReceive(std::vector<std::uint8_t>& payload, bool av1) {
  FrameMetadata values;
  // When disabled, a trailer stays in the payload and the values returned are empty.
  if (enabled()) {
    if (auto read = stripTrailer(payload, av1)) values = std::move(*read);
  }
  if (subscribeSet_) {
    std::shared_ptr<Observer> observer;
    {
      std::lock_guard lock(subscribeLock_);
      observer = subscribe_;
    }
    // Both receive stages are reported here, one after the other, once stripping is done and
    // outside the lock.
    if (observer && *observer) {
      (*observer)({0, systemTimeUs(), values.user_timestamp, values.frame_id});
      (*observer)({1, systemTimeUs(), values.user_timestamp, values.frame_id});
    }
  }
  return values;
}

}  // namespace orvel::rtc::bridge

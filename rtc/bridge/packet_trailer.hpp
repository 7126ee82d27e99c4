#pragma once

// The per-frame values a publisher may attach to a picture (user timestamp, frame id, user data)
// as they travel inside the encoded payload: the "LKTS" trailer appended to the unit, or for AV1
// carried in a metadata OBU. Other clients of the room service read and write the same bytes.
//
// On webrtcbin the handler sits where the engine has no frame transformer: the sender runs
// `transformSend` on each unit before it is payloaded, the receiver `transformReceive` on each
// unit after it is depayloaded.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

namespace orvel::rtc::bridge {

struct FrameMetadata {
  std::uint64_t user_timestamp = 0;  // 0: none
  std::uint32_t frame_id = 0;        // 0: none
  std::vector<std::uint8_t> user_data;
  bool operator==(const FrameMetadata&) const = default;
};

struct TimingEvent {
  std::uint32_t stage = 0;
  std::int64_t time_us = 0;  // system clock, microseconds since 1970
  std::uint64_t user_timestamp = 0;
  std::uint32_t frame_id = 0;
  bool operator==(const TimingEvent&) const = default;
};

inline constexpr std::uint8_t kTrailerMagic[4] = {'L', 'K', 'T', 'S'};
inline constexpr std::uint8_t kAv1TrailerMetadataType = 31;

// The trailer bytes for the values, empty when none is due. User data over the budget the other
// values leave is dropped with a warning.
std::vector<std::uint8_t> buildTrailerPayload(std::uint64_t user_timestamp, std::uint32_t frame_id,
                                              std::span<const std::uint8_t> user_data);
// The payload with the trailer added (appended, or in a metadata OBU for AV1).
std::vector<std::uint8_t> embedTrailer(std::span<const std::uint8_t> payload,
                                       const FrameMetadata& values, bool av1);
// The values of exactly one trailer's bytes.
std::optional<FrameMetadata> parseTrailer(std::span<const std::uint8_t> trailer);
// Removes a trailer that can be read and returns its values; leaves anything else unchanged.
std::optional<FrameMetadata> stripTrailer(std::vector<std::uint8_t>& payload, bool av1);

class PacketTrailerHandler {
 public:
  enum class Direction { send, receive };
  using Observer = std::function<void(const TimingEvent&)>;
  static constexpr std::size_t kMetadataLimit = 300;

  static std::shared_ptr<PacketTrailerHandler> create(Direction direction);

  Direction direction() const { return direction_; }
  void setEnabled(bool enabled) { enabled_.store(enabled); }
  bool enabled() const { return enabled_.load(); }
  void setPublishTimingObserver(Observer observer);
  void clearPublishTimingObserver();
  void setSubscribeTimingObserver(Observer observer);
  void clearSubscribeTimingObserver();

  // The video source registers a picture's values by its capture time; only the whole
  // milliseconds count, as the sent unit carries no finer time.
  void storeFrameMetadata(std::int64_t capture_us, std::uint64_t user_timestamp,
                          std::uint32_t frame_id, std::span<const std::uint8_t> user_data);
  void notifyPublishTiming(std::uint32_t stage, std::uint64_t user_timestamp,
                           std::uint32_t frame_id);
  // The values stored for a capture time (in whole milliseconds); empty when none.
  FrameMetadata lookup(std::int64_t capture_us) const;
  std::size_t storedCount() const;

  // A sent unit before it is payloaded: the trailer of the values stored for its capture time
  // (none known: nothing added). `ssrc` and `rtp_ts` only name the unit in a warning.
  void transformSend(std::vector<std::uint8_t>& payload, std::optional<std::int64_t> capture_us,
                     bool av1, std::uint32_t ssrc, std::uint32_t rtp_ts);
  // A received unit after it is depayloaded: the trailer removed and its values returned (zero
  // and empty when there was none).
  FrameMetadata transformReceive(std::vector<std::uint8_t>& payload, bool av1);

 private:
  explicit PacketTrailerHandler(Direction direction) : direction_(direction) {}

  const Direction direction_;
  std::atomic<bool> enabled_{true};
  mutable std::mutex metadataLock_;
  std::unordered_map<std::int64_t, FrameMetadata> metadata_;
  std::deque<std::int64_t> order_;
  std::mutex publishLock_;
  std::atomic<bool> publishSet_{false};
  std::shared_ptr<Observer> publish_;
  std::mutex subscribeLock_;
  std::atomic<bool> subscribeSet_{false};
  std::shared_ptr<Observer> subscribe_;
};

// Microseconds since 1970 on the system clock.
std::int64_t systemTimeUs();

}  // namespace orvel::rtc::bridge

#pragma once

// Whether a received unit came whole: none of its packets is missing and the packet before it
// ended the unit before (a packet lost at a unit boundary may have been either unit's). Fed with
// every RTP packet of one stream in sequence order, as the jitter buffer lets them out.

#include <cstdint>

namespace orvel::rtc {

class UnitContinuity {
 public:
  // One packet; `payload_size` 0 is a padding-only packet, which takes a sequence number but
  // belongs to no unit.
  void onPacket(std::uint16_t seq, std::uint32_t rtp_ts, bool marker, std::size_t payload_size);
  // The unit of the last packet with payload: its time and whether it is whole so far.
  std::uint32_t unitTs() const { return unitTs_; }
  bool unitWhole() const { return unitWhole_; }

 private:
  bool haveSeq_ = false;
  std::uint16_t lastSeq_ = 0;
  bool lastEnded_ = false;  // the last packet with payload ended its unit
  bool haveUnit_ = false;
  std::uint32_t unitTs_ = 0;
  bool unitWhole_ = true;
};

}  // namespace orvel::rtc

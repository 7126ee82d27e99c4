#include "rtc/unit_continuity.hpp"

namespace orvel::rtc {

void UnitContinuity::onPacket(std::uint16_t seq, std::uint32_t rtp_ts, bool marker,
                              std::size_t payload_size) {
  const bool next = !haveSeq_ || seq == static_cast<std::uint16_t>(lastSeq_ + 1);
  haveSeq_ = true;
  lastSeq_ = seq;
  if (payload_size == 0) {
    // Padding between units keeps the unit before it ended; a packet missing before the padding
    // may have been anyone's.
    if (!next) {
      lastEnded_ = false;
      unitWhole_ = false;
    }
    return;
  }
  if (!haveUnit_ || rtp_ts != unitTs_) {
    unitWhole_ = !haveUnit_ ? next : next && lastEnded_;
    unitTs_ = rtp_ts;
    haveUnit_ = true;
  } else {
    unitWhole_ = unitWhole_ && next;
  }
  lastEnded_ = marker;
}

}  // namespace orvel::rtc

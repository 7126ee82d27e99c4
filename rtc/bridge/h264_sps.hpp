#pragma once

// The picture size an H.264 key unit declares in its sequence parameter set: the depayloader
// gives units without one, and the watch needs it before the first picture is decoded. Only the
// fields on the way to the size are read; anything cut short or out of range gives no size.

#include <optional>

#include "rtc/bridge/av1_unit.hpp"

namespace orvel::rtc::bridge {

// The cropped size of the first SPS of an Annex B unit.
std::optional<FrameSize> h264SpsSize(Bytes unit);

}  // namespace orvel::rtc::bridge

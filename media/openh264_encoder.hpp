#pragma once

// H.264 on the CPU with OpenH264: the encoder of last resort. Set up for moving pictures (its
// camera usage), with keyframes only at its interval and on request; a bitrate change goes to
// the running encoder, which keeps its pictures, and only a new picture size initialises it
// again.

#include <memory>

#include "media/encoder.hpp"

namespace orvel::media {

Result<std::unique_ptr<Encoder>> openOpenh264Encoder(const EncodeSettings& settings);

}  // namespace orvel::media

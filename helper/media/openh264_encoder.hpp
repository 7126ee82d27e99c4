#pragma once

// H.264 on the CPU with OpenH264: the encoder of last resort.

#include <functional>
#include <memory>

#include "helper/media/encoder.hpp"

namespace orvel::helper::media {

// One created OpenH264 encoder with this system's settings at a bitrate; opaque outside.
class OpenH264Session;
struct OpenH264SessionDeleter {
  void operator()(OpenH264Session* session) const;
};
using OpenH264SessionPtr = std::unique_ptr<OpenH264Session, OpenH264SessionDeleter>;

// Creates an encoder at the given bitrate (bps); tests put a failing one in its place.
using OpenH264Create = std::function<Result<OpenH264SessionPtr>(std::uint32_t bitrate)>;
Result<OpenH264SessionPtr> createOpenh264Session(std::uint32_t bitrate);

Result<std::unique_ptr<Encoder>> openOpenh264Encoder(const EncodeSettings& settings,
                                                       OpenH264Create create = {});

}  // namespace orvel::helper::media

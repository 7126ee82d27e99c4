#pragma once

// Hardware video encoders. The platform's media layer here is VA-API: its start-up opens the
// render nodes once per process, and the encoder list names what each can encode. Our hardware
// road takes BGRA pictures only, which VA-API encoders do not, so listed encoders are never
// chosen and H.264 is encoded on the CPU. The retirement of a dropped hardware encoder (drain
// for at most 1 s, shut down 500 ms later on a thread of its own) is kept for any transform.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "media/encoder.hpp"

namespace orvel::media {

// The once-per-process start of the platform media layer; later calls get the kept outcome.
Status vaapiStartup();
// The hardware encoders of this PC, H.264 ones first, then AV1; enumerated anew on each call.
Result<std::vector<EncoderInfo>> vaapiEncoders();
// The adapter of the first listed device whose PCI vendor id is the number after "VEN_".
std::optional<AdapterId> adapterForVendor(
    std::string_view vendor_id, const std::vector<std::pair<std::uint32_t, AdapterId>>& adapters);

Result<std::unique_ptr<Encoder>> openVaapiEncoder(EncoderChoice choice,
                                                 const std::vector<EncoderInfo>& list,
                                                 const EncodeSettings& settings);

// What retirement needs of a hardware transform.
class HardwareTransform {
 public:
  virtual ~HardwareTransform() = default;
  virtual void endOfStream() = 0;  // failures ignored
  virtual bool commandDrain() = 0;  // false: the drain could not be asked
  // Takes pending events without waiting; false when the pump failed.
  virtual bool pump() = 0;
  virtual bool drained() const = 0;
  virtual void endStreaming() = 0;  // failures ignored
  // Runs on the retire thread.
  virtual void shutdown() = 0;
};

// Drains on the calling thread, then hands the transform to an "orvel-mft-retire" thread.
void retireHardwareEncoder(std::unique_ptr<HardwareTransform> transform);
// Hardware encoders handed to a retire thread and not shut down yet.
std::uint32_t retiringEncoders();
// True when every retire thread finished within `limit`.
bool waitEncodersRetired(std::chrono::milliseconds limit);

}  // namespace orvel::media

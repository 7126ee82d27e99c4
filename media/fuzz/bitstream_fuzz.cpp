// The NAL unit and OBU walks on arbitrary bytes, as a remote peer could send them.

#include <cstddef>
#include <cstdint>

#include "media/access_unit.hpp"
#include "media/av1_size.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvel::media;
  const ByteView bytes(data, size);
  const auto normalised = h264NormalizeAccessUnit(bytes);
  (void)h264HasIdr(normalised);
  (void)av1IsKeyframe(bytes);
  (void)av1FrameSize(bytes);
  (void)av1SequenceSize(bytes);
  if (const auto header = av1SequenceHeader(bytes)) {
    const auto joined = av1InsertSequenceHeader(bytes, *header);
    (void)av1IsKeyframe(joined);
  }
  walkObus(bytes, [](const Obu& obu) {
    (void)parseAv1SequenceHeader(obu.payload);
    return true;
  });
  return 0;
}

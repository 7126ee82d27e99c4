// The NAL unit and OBU walks on arbitrary bytes, as a remote peer could send them.

#include <cstddef>
#include <cstdint>

#include "stream/access_unit.hpp"
#include "stream/av1_size.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvel::client;
  const ByteView bytes(data, size);
  const auto normalised = h264_normalize_access_unit(bytes);
  (void)h264_has_idr(normalised);
  (void)av1_is_keyframe(bytes);
  (void)av1_frame_size(bytes);
  (void)av1_sequence_size(bytes);
  if (const auto header = av1_sequence_header(bytes)) {
    const auto joined = av1_insert_sequence_header(bytes, *header);
    (void)av1_is_keyframe(joined);
  }
  walk_obus(bytes, [](const Obu& obu) {
    (void)parse_av1_sequence_header(obu.payload);
    return true;
  });
  return 0;
}

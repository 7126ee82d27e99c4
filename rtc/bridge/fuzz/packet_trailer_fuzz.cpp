// The trailer reader on arbitrary payloads, plain and AV1, as a remote publisher could send
// them: whatever it strips must leave a payload that ends before the trailer did.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "rtc/bridge/packet_trailer.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvel::rtc::bridge;
  for (bool av1 : {false, true}) {
    std::vector<std::uint8_t> payload(data, data + size);
    const auto values = stripTrailer(payload, av1);
    if (values && payload.size() >= size) __builtin_trap();
    if (!values && payload.size() != size) __builtin_trap();
    // What was read writes back and reads again the same, when it fits a trailer of ours.
    if (values && (values->user_timestamp || values->frame_id) && values->user_data.size() <= 232) {
      auto again = embedTrailer(payload, *values, av1);
      if (stripTrailer(again, av1) != values) __builtin_trap();
    }
  }
  (void)parseTrailer({data, size});
  return 0;
}
